// SPDX-License-Identifier: LGPL-2.1-or-later
// Hands a typed secret to the daemon SM4-encrypted under the session's
// symmetric key (see exchange.cpp); bus/session/ sends the ciphertext.
// Neither the token nor its ciphertext reaches a log line.
#include <climits>
#include <cstring>

#include <vorlix/bus.h>
#include <vorlix/keyx.h>

#include "bus/session/token_cipher.hpp"
#include "core/log.hpp"
#include "gm/openssl.hpp"

using namespace vorlix;

// Declared with the bus calls (vorlix/bus.h), where callers look for it; it
// lives here because the encryption is the key exchange's.
extern "C" int dbus_method_setToken(auth_ctx *ctx, const char *path, int auth_type, const char *token)
{
    if (!ctx)
        return 0;
    pam_handle_t *pamh = ctx->pamh;
    const std::size_t token_len = token ? std::strlen(token) : 0;

    // "aes" for SM4 in both lines: published log texts, kept as they are;
    // administrators' filters match them.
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
    return send_token_cipher(ctx, path, auth_type, cipher.get(), cipher.size());
}

