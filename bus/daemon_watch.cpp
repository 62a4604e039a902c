#include "bus/daemon_watch.hpp"

#include <cerrno>
#include <cstring>

#include <security/pam_modules.h>

#include "bus/call.hpp"
#include "bus/names.hpp"
#include "core/context.hpp"

namespace vorlix {
namespace {

constexpr const char *bus_driver = "org.freedesktop.DBus";

// Only the bus itself speaks of name owners: a signal of the same shape
// from any peer (a unicast one reaches the handler too) is ignored.
int on_name_owner_changed(sd_bus_message *signal, void *userdata, sd_bus_error *)
{
    auto *ctx = static_cast<auth_ctx *>(userdata);
    const char *sender = sd_bus_message_get_sender(signal);
    if (!sender || std::strcmp(sender, bus_driver) != 0)
        return 0;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0 ||
        std::strcmp(name, daemon_name) != 0 || std::strcmp(new_owner, module_state(ctx).daemon_unique_name) == 0)
        return 0;
    pam_syslog(ctx->pamh, LOG_ERR, "the authentication daemon %s left the bus", module_state(ctx).daemon_unique_name);
    decide(ctx, PAM_ABORT);
    return 0;
}

}  // namespace

int watch_daemon(auth_ctx *ctx)
{
    int status = sd_bus_add_match(ctx->bus, nullptr,
                                  "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                  "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                  "arg0='org.vorlix.tavu.Authenticate1'",
                                  on_name_owner_changed, ctx);
    if (status < 0)
        return status;
    // The daemon may have gone before the watch began.
    message_ptr reply;
    status = call_method(ctx, {bus_driver, "/org/freedesktop/DBus", bus_driver}, "GetNameOwner", reply, "s",
                         daemon_name);
    const char *owner = nullptr;
    if (status >= 0)
        status = sd_bus_message_read(reply.get(), "s", &owner);
    if (status >= 0 && std::strcmp(owner, module_state(ctx).daemon_unique_name) != 0) {
        pam_syslog(ctx->pamh, LOG_ERR, "the authentication daemon %s left the bus", module_state(ctx).daemon_unique_name);
        status = -ESRCH;
    }
    return status;
}

}  // namespace vorlix
