#include "bus/daemon_watch.hpp"

#include <cstring>

#include <security/pam_modules.h>

#include "bus/call.hpp"
#include "bus/names.hpp"
#include "bus/subscription.hpp"
#include "core/context.hpp"

namespace vorlix {
namespace {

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
    pam_syslog(ctx->pamh, LOG_ERR, "the authentication daemon %s left the bus", module_state(ctx).daemon_unique_name);
    decide(ctx, PAM_ABORT);
    return 0;
}

// The watch goes out without waiting: its replies arrive while the attempt
// runs, and a failure then ends the attempt as one found before it would.
int on_watch_installed(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    if (sd_bus_message_is_method_error(reply, nullptr))
        subscription_failed(static_cast<auth_ctx *>(userdata));
    return 0;
}

// The daemon may have gone before the watch began.
int on_name_owner(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    auto *ctx = static_cast<auth_ctx *>(userdata);
    bus_error error;
    if (const int status = reply_failure(reply, error); status < 0) {
        log_call_failed(ctx->pamh, {bus_driver.interface, "GetNameOwner", call_kind::method}, status, error);
        subscription_failed(ctx);
        return 0;
    }
    const char *owner = nullptr;
    if (sd_bus_message_read(reply, "s", &owner) < 0) {
        subscription_failed(ctx);
        return 0;
    }
    if (std::strcmp(owner, module_state(ctx).daemon_unique_name) != 0) {
        pam_syslog(ctx->pamh, LOG_ERR, "the authentication daemon %s left the bus", module_state(ctx).daemon_unique_name);
        subscription_failed(ctx);
    }
    return 0;
}

}  // namespace

int watch_daemon(auth_ctx *ctx)
{
    int status = request::match(ctx->bus,
                                "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                "arg0='org.vorlix.tavu.Authenticate1'",
                                on_name_owner_changed, ctx)
                     .send(on_watch_installed, ctx, default_time_out);
    if (status < 0)
        return status;
    return request(ctx->bus, bus_driver, "GetNameOwner", "s", daemon_name).send(on_name_owner, ctx, default_time_out);
}

}  // namespace vorlix
