// The session call of the encrypted token delivery: SetToken(i type, ay
// ciphertext). The ciphertext never reaches a log line.
#include <cstdint>
#include <cstring>

#include <vorlix/bus.h>

#include "bus/handles.hpp"
#include "bus/names.hpp"
#include "bus/session/calls.hpp"
#include "core/log.hpp"

namespace vorlix {
namespace {

// The daemon answers when it has checked the token; that may take long.
constexpr uint64_t no_time_out = UINT64_MAX;

}  // namespace

int send_token_cipher(auth_ctx *ctx, const char *path, int auth_type, const unsigned char *cipher,
                      std::size_t size)
{
    pam_handle_t *pamh = ctx->pamh;
    message_ptr call;
    int status = new_session_call(ctx->bus, path, "SetToken", call);
    if (status < 0) {
        pam_syslog(pamh, LOG_ERR, "Failed to create bus_message obj");
        return 0;
    }
    status = sd_bus_message_append(call.get(), "i", static_cast<int32_t>(auth_type));
    if (status >= 0)
        status = sd_bus_message_append_array(call.get(), 'y', cipher, size);
    if (status < 0) {
        pam_syslog(pamh, LOG_ERR, "Failed to append the SetToken arguments: %s", std::strerror(-status));
        return 0;
    }

    debug_log(pamh, "[DEBUG] start SetToken with path: %s", path);
    // Nothing has been asked of the bus before the send, and an asynchronous
    // send reports a status code only: the error record stays empty.
    bus_error error;
    status = sd_bus_call_async(ctx->bus, nullptr, call.get(), call_setToken_cb, nullptr, no_time_out);
    if (status < 0)
        pam_syslog(pamh, LOG_ERR, "Failed to call 'SetToken': %s, %s", error.name(), error.message());
    else
        debug_log(pamh, "[DEBUG] call SetToken finished");
    return status >= 0 ? 1 : 0;
}

}  // namespace vorlix

// The daemon's verdict comes as Status signals; the reply itself carries
// nothing the caller needs.
extern "C" int call_setToken_cb(sd_bus_message *, void *, sd_bus_error *)
{
    return 0;
}
