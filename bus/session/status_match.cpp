// The matches on the session's Status signal: the exported one, whose
// signals go straight to the caller's handler, and the attempt's own, whose
// signals wait in the event loop's queue. Both name the daemon by the
// unique name that answered for the session: any peer may send a Status
// signal to the module's connection, and a match on the well-known name
// would let it through.
#include <cerrno>

#include <vorlix/bus.h>

#include "bus/session/calls.hpp"
#include "bus/subscription.hpp"
#include "core/context.hpp"
#include "core/event_loop.hpp"

namespace vorlix {
namespace {

int on_subscribed(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    if (sd_bus_message_is_method_error(reply, nullptr))
        subscription_failed(static_cast<auth_ctx *>(userdata));
    return 0;
}

}  // namespace

int subscribe_status(auth_ctx *ctx, sd_bus_message_handler_t handler)
{
    if (!module_state(ctx).daemon_unique_name[0])
        return -ENXIO;
    set_queued_signal_handler(ctx, handler);
    return sd_bus_match_signal_async(ctx->bus, nullptr, module_state(ctx).daemon_unique_name, ctx->session_path,
                                     session_interface, "Status", queue_signal, on_subscribed, ctx);
}

}  // namespace vorlix

using namespace vorlix;

extern "C" int listen_dbus_signal(auth_ctx *ctx, sd_bus_message_handler_t handler)
{
    if (!module_state(ctx).daemon_unique_name[0])
        return -ENXIO;
    return sd_bus_match_signal(ctx->bus, nullptr, module_state(ctx).daemon_unique_name, ctx->session_path,
                               session_interface, "Status", handler, ctx);
}
