// What both subscriptions of an attempt (the session's Status signal, the
// watch on the daemon's name) do when the bus refuses one.
#pragma once

#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>

#include <vorlix/context.h>

#include "core/context.hpp"

namespace vorlix {

inline void subscription_failed(auth_ctx *ctx)
{
    pam_syslog(ctx->pamh, LOG_ERR, "add match error!");
    decide(ctx, PAM_ABORT);
}

}  // namespace vorlix
