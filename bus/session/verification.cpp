// Start and End of a verification, and GetResult, which asks a session for
// its result.
#include <vorlix/bus.h>

#include "bus/session/calls.hpp"
#include "core/context.hpp"
#include "core/event_loop.hpp"

namespace vorlix {
namespace {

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
        // An asynchronous send reports a status code only: the line names
        // that code and what it means.
        bus_error error;
        sd_bus_error_set_errno(error.get(), status);
        pam_syslog(ctx->pamh, LOG_ERR, "Failed to call 'GetResult' error: %s, %s", error.name(), error.message());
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
