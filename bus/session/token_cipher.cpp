// SPDX-License-Identifier: LGPL-2.1-or-later
// The session call of the encrypted token delivery: SetToken(i type, ay
// ciphertext). The ciphertext never reaches a log line.
#include <cstdint>
#include <cstring>

#include <vorlix/bus.h>

#include "bus/session/object.hpp"
#include "bus/session/token_cipher.hpp"
#include "core/log.hpp"

namespace vorlix {

int send_token_cipher(auth_ctx *ctx, const char *path, int auth_type, const unsigned char *cipher,
                      std::size_t size)
{
    pam_handle_t *pamh = ctx->pamh;
    request set_token(ctx->bus, session_object(path), "SetToken");
    if (!set_token.created()) {
        pam_syslog(pamh, LOG_ERR, "Failed to create bus_message obj");
        return 0;
    }
    set_token.append("i", static_cast<int32_t>(auth_type)).append_bytes(cipher, size);
    if (set_token.status() < 0) {
        pam_syslog(pamh, LOG_ERR, "Failed to append the SetToken arguments: %s", std::strerror(-set_token.status()));
        return 0;
    }

    debug_log(pamh, "[DEBUG] start SetToken with path: %s", path);
    // The daemon answers when it has checked the token; that may take long.
    if (set_token.send_or_log(pamh, call_setToken_cb, nullptr, no_time_out) < 0)
        return 0;
    debug_log(pamh, "[DEBUG] call SetToken finished");
    return 1;
}

}  // namespace vorlix

// The daemon's verdict comes as Status signals; the reply itself carries
// nothing the caller needs.
extern "C" int call_setToken_cb(sd_bus_message *, void *, sd_bus_error *)
{
    return 0;
}
