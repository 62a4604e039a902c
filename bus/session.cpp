// Calls on the daemon's per-attempt session object: Start, End, GetResult,
// and the subscription to its Status signal.
#include <cerrno>

#include <security/pam_modules.h>

#include <vorlix/bus.h>

#include "bus/call.hpp"
#include "bus/names.hpp"
#include "bus/subscription.hpp"
#include "core/context.hpp"
#include "core/event_loop.hpp"

namespace vorlix {
namespace {

bus_object session_object(const char *path)
{
    return {daemon_name, path, session_interface};
}

// get_result_value holds 2 whenever no reply value was read for the
// current GetResult call.
constexpr int32_t no_result_value = 2;

void finish_get_result(auth_ctx *ctx)
{
    atomic_field(ctx->result_pending).store(0, std::memory_order_release);
    notify_loop(ctx);
}

}  // namespace
}  // namespace vorlix

using namespace vorlix;

extern "C" int dbus_method_start(auth_ctx *ctx, const char *path, int auth_type, int timeout)
{
    debug_log(ctx->pamh, "[DEBUG] start auth for %s", path);
    message_ptr reply;
    int status = call_method(ctx, session_object(path), "Start", reply, "ii", auth_type, timeout);
    int32_t opened = 0;
    if (status >= 0)
        status = read_reply(ctx, reply.get(), "Authenticate", "i", &opened);
    if (status >= 0 && opened == 0)
        debug_log(ctx->pamh, "Unable to open all the authentication methods requested by the caller");
    return method_result(status);
}

extern "C" int dbus_method_end(auth_ctx *ctx, const char *path, int auth_type)
{
    message_ptr reply;
    return method_result(call_method(ctx, session_object(path), "End", reply, "i", auth_type));
}

extern "C" int dbus_method_getResult(auth_ctx *ctx, const char *path, int *)
{
    debug_log(ctx->pamh, "try get result with path: %s", path);
    // Raised before the request can be answered, so that a reply handled
    // before the send returns cannot leave it raised.
    atomic_field(ctx->get_result_value).store(no_result_value, std::memory_order_relaxed);
    atomic_field(ctx->result_pending).store(1, std::memory_order_release);
    int status = sd_bus_call_method_async(ctx->bus, nullptr, daemon_name, path, session_interface, "GetResult",
                                          call_getResult_cb, ctx, nullptr);
    if (status < 0) {
        // An asynchronous send reports a status code only.
        pam_syslog(ctx->pamh, LOG_ERR, "Failed to call 'GetResult' error: %s, %s", "", "");
        finish_get_result(ctx);
        return 1;
    }
    debug_log(ctx->pamh, "[DEBUG] wait auth result");
    return 0;
}

extern "C" int call_getResult_cb(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    auto *ctx = static_cast<auth_ctx *>(userdata);
    if (!ctx)
        return -1;
    int result = -1;
    if (ctx->pamh) {
        debug_log(ctx->pamh, "read 'getResult' cb");
        if (!reply) {
            debug_log(ctx->pamh, "rep is null");
        } else {
            int32_t value = 0;
            // An error reply, the time-out's included, has no "i" to read.
            result = sd_bus_message_read(reply, "i", &value);
            if (result < 0) {
                debug_log(ctx->pamh, "get result error:");
            } else {
                atomic_field(ctx->get_result_value).store(value, std::memory_order_relaxed);
                debug_log(ctx->pamh, "get 'getResult' value: %d", value);
            }
        }
    }
    finish_get_result(ctx);
    return result;
}

// The match names the daemon by the unique name that answered for the
// session: any peer may send a Status signal to the module's connection,
// and a match on the well-known name would let it through.
extern "C" int listen_dbus_signal(auth_ctx *ctx, sd_bus_message_handler_t handler)
{
    if (!module_state(ctx).daemon_unique_name[0])
        return -ENXIO;
    return sd_bus_match_signal(ctx->bus, nullptr, module_state(ctx).daemon_unique_name, ctx->session_path, session_interface, "Status",
                               handler, ctx);
}

namespace vorlix {
namespace {

int on_subscribed(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    if (sd_bus_message_is_method_error(reply, nullptr))
        subscription_failed(static_cast<auth_ctx *>(userdata));
    return 0;
}

}  // namespace

void subscription_failed(auth_ctx *ctx)
{
    pam_syslog(ctx->pamh, LOG_ERR, "add match error!");
    decide(ctx, PAM_ABORT);
}

int subscribe_status(auth_ctx *ctx, sd_bus_message_handler_t handler)
{
    if (!module_state(ctx).daemon_unique_name[0])
        return -ENXIO;
    handle_signals_with(ctx, handler);
    return sd_bus_match_signal_async(ctx->bus, nullptr, module_state(ctx).daemon_unique_name, ctx->session_path,
                                     session_interface, "Status", queue_signal, on_subscribed, ctx);
}

}  // namespace vorlix
