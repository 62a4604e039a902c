// SPDX-License-Identifier: LGPL-2.1-or-later
// Start and End of a verification, and GetResult, which asks a session for
// its result.
#include <vorlix/bus.h>

#include "bus/session/object.hpp"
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
    int status = request(ctx->bus, session_object(path), "Start", "ii", auth_type, timeout).wait_or_log(ctx, reply);
    int32_t opened = 0;
    // "Authenticate" for Start's reply: a published log text, kept as it is;
    // administrators' filters match it.
    if (status >= 0)
        status = read_reply(ctx, reply.get(), "Authenticate", "i", &opened);
    if (status >= 0 && opened == 0)
        debug_log(ctx->pamh, "Unable to open all the authentication methods requested by the caller");
    return method_result(status);
}

extern "C" int dbus_method_end(auth_ctx *ctx, const char *path, int auth_type)
{
    message_ptr reply;
    return method_result(request(ctx->bus, session_object(path), "End", "i", auth_type).wait_or_log(ctx, reply));
}

extern "C" int dbus_method_getResult(auth_ctx *ctx, const char *path, int *)
{
    debug_log(ctx->pamh, "try get result with path: %s", path);
    // Raised before the request can be answered, so that a reply handled
    // before the send returns cannot leave it raised.
    atomic_field(ctx->get_result_value).store(no_result_value, std::memory_order_relaxed);
    atomic_field(ctx->result_pending).store(1, std::memory_order_release);
    if (request(ctx->bus, session_object(path), "GetResult").send_or_log(ctx->pamh, call_getResult_cb, ctx,
                                                                         default_time_out) < 0) {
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
