// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon is known by the unique bus name that answered for the session,
// so that nobody else on the bus can speak for it later.
#pragma once

#include <systemd/sd-bus.h>

#include <cstring>

#include <vorlix/context.h>

#include "common/text.hpp"
#include "core/context.hpp"

namespace vorlix {

// Keeps the sender of the reply that gave the session path.
inline void remember_daemon(auth_ctx *ctx, sd_bus_message *reply)
{
    const char *sender = sd_bus_message_get_sender(reply);
    copy_cut(module_state(ctx).daemon_unique_name, sender ? sender : "");
}

// Whether message comes from the daemon that answered for the session.
inline bool from_daemon(const auth_ctx *ctx, sd_bus_message *message)
{
    const char *sender = sd_bus_message_get_sender(message);
    return module_state(ctx).daemon_unique_name[0] && sender && std::strcmp(sender, module_state(ctx).daemon_unique_name) == 0;
}

}  // namespace vorlix
