// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bus/daemon_watch.hpp"

#include <cstring>

#include <security/pam_modules.h>

#include "bus/call.hpp"
#include "bus/names.hpp"
#include "core/context.hpp"
#include "core/event_loop.hpp"

namespace vorlix {
namespace {

void log_daemon_left(auth_ctx *ctx)
{
    pam_syslog(ctx->pamh, LOG_ERR, "the authentication daemon %s left the bus", module_state(ctx).daemon_unique_name);
}

}  // namespace

void add_daemon_watch(call_batch &batch, auth_ctx *ctx)
{
    batch.add(request::match(ctx->bus,
                             "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                             "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                             "arg0='org.vorlix.tavu.Authenticate1'",
                             queue_bus_signal, ctx));
    batch.add(bus_driver, "GetNameOwner", "s", daemon_name);
}

bool take_daemon_watch(auth_ctx *ctx, call_batch &batch)
{
    bus_error error;
    message_ptr reply;
    if (batch.take(error, reply) < 0)
        return false;
    if (batch.take_or_log(reply) < 0)
        return false;
    const char *owner = nullptr;
    if (sd_bus_message_read(reply.get(), "s", &owner) < 0)
        return false;
    if (std::strcmp(owner, module_state(ctx).daemon_unique_name) != 0) {
        log_daemon_left(ctx);
        return false;
    }
    return true;
}

bool is_name_owner_change(sd_bus_message *signal)
{
    return sd_bus_message_is_signal(signal, bus_driver.interface, "NameOwnerChanged") > 0;
}

// Only the bus itself speaks of name owners: a signal of the same shape
// from any peer (a unicast one reaches the handler too) is ignored.
int on_name_owner_changed(sd_bus_message *signal, void *userdata, sd_bus_error *)
{
    auto *ctx = static_cast<auth_ctx *>(userdata);
    const char *sender = sd_bus_message_get_sender(signal);
    if (!sender || std::strcmp(sender, bus_driver.destination) != 0)
        return 0;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0 ||
        std::strcmp(name, daemon_name) != 0 || std::strcmp(new_owner, module_state(ctx).daemon_unique_name) == 0)
        return 0;
    log_daemon_left(ctx);
    decide(ctx, PAM_ABORT);
    return 0;
}

}  // namespace vorlix
