// Hands a typed secret to the daemon SM4-encrypted under the session's
// symmetric key (see keyx/exchange.cpp): SetToken(i type, ay ciphertext).
// Neither the token nor its ciphertext reaches a log line.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <vorlix/bus.h>
#include <vorlix/keyx.h>

#include "bus/handles.hpp"
#include "bus/names.hpp"
#include "common/guard.hpp"
#include "core/log.hpp"
#include "pkg/gm/openssl.hpp"

namespace vorlix {
namespace {

// The daemon answers when it has checked the token; that may take long.
constexpr uint64_t no_time_out = UINT64_MAX;

int send_encrypted_token(auth_ctx *ctx, const char *path, int auth_type, const char *token)
{
    pam_handle_t *pamh = ctx->pamh;
    const std::size_t token_len = token ? std::strlen(token) : 0;

    debug_log(pamh, "Call aes encrypt.");
    unsigned char *raw_cipher = nullptr;
    int cipher_len = 0;
    int encrypted = token_len > INT_MAX ? -1
                                        : sm4_encrypt(ctx, reinterpret_cast<const unsigned char *>(token),
                                                      static_cast<int>(token_len), ctx->symmetric_key,
                                                      &raw_cipher, &cipher_len);
    // The SM4 helper's buffer comes from calloc; it is wiped before it is freed.
    gm::c_bytes cipher(raw_cipher, cipher_len > 0 ? static_cast<std::size_t>(cipher_len) : 0);
    debug_log(pamh, "End aes encrypt.");
    if (encrypted != 0 || !cipher) {
        pam_syslog(pamh, LOG_ERR, "Failed to call encrypt");
        return 0;
    }

    sd_bus_message *raw = nullptr;
    int status = sd_bus_message_new_method_call(ctx->bus, &raw, daemon_name, path, session_interface, "SetToken");
    message_ptr call(raw);
    if (status < 0) {
        pam_syslog(pamh, LOG_ERR, "Failed to create bus_message obj");
        return 0;
    }
    status = sd_bus_message_append(call.get(), "i", static_cast<int32_t>(auth_type));
    if (status >= 0)
        status = sd_bus_message_append_array(call.get(), 'y', cipher.get(), cipher.size());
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

}  // namespace
}  // namespace vorlix

extern "C" int dbus_method_setToken(auth_ctx *ctx, const char *path, int auth_type, const char *token)
{
    if (!ctx)
        return 0;
    return vorlix::guarded(0, [&] { return vorlix::send_encrypted_token(ctx, path, auth_type, token); });
}

// The daemon's verdict comes as Status signals; the reply itself carries
// nothing the caller needs.
extern "C" int call_setToken_cb(sd_bus_message *, void *, sd_bus_error *)
{
    return 0;
}
