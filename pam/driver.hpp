// SPDX-License-Identifier: LGPL-2.1-or-later
// The second phase of pam_sm_authenticate: one attempt with the daemon.
#pragma once

#include <string>

#include <vorlix/context.h>

#include "pam/options.hpp"

namespace vorlix {

// What the entry hands to the driver once the caller is admitted.
struct call_info {
    std::string program;  // the real path of the calling executable
    std::string user;     // as pam_get_user gave it
    module_options options;
};

// Runs the attempt and leaves its PAM result in ctx->result. The caller
// tears the context down afterwards.
void run_authentication(auth_ctx *ctx, const call_info &call);

}  // namespace vorlix
