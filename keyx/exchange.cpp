// SPDX-License-Identifier: LGPL-2.1-or-later
// The session key exchange. EncryptKey asks the daemon's session for its
// public key; the reply handler keeps the key's description in the caller's
// key_info, draws a fresh symmetric key of 16 decimal digits, encrypts it
// under the daemon's SM2 key and hands it over with SetSymmetricKey. Tokens
// are later sent SM4-encrypted under that key (set_token.cpp).
//
// The symmetric key is a secret: no log line carries it, and every copy of
// it is wiped before its memory goes back.
//
// The two calls themselves are the session's, as every call on it is
// (bus/session/key_exchange.cpp): this file draws the key, loads the
// daemon's public key and encrypts under it.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <vorlix/gm.h>
#include <vorlix/keyx.h>

#include "bus/session/key_exchange.hpp"
#include "common/secret.hpp"
#include "core/log.hpp"
#include "gm/openssl.hpp"

extern "C" int call_encryptKey_cb(sd_bus_message *reply, void *userdata, sd_bus_error *error);

namespace vorlix {
namespace {

using gm::c_bytes;
using gm::crypto_bytes;
using gm::wiped_value;

constexpr std::size_t key_digits = 16;
// Stands in for the key in the debug line that reports it.
constexpr char key_mask[] = "****************";
static_assert(sizeof key_mask - 1 == key_digits);

// Random bytes of this value and above are passed over: the 250 values
// below it hold each digit 25 times, so the digits kept are uniform.
constexpr unsigned char digit_bound = 250;

// The reply to EncryptKey names the daemon's public key: a fresh symmetric
// key goes to the daemon under it.
int on_public_key(sd_bus_message *reply, auth_ctx *ctx, const sd_bus_error *error)
{
    if (read_encrypt_key_reply(ctx, reply, error) != 0)
        return -1;
    key_info *key = ctx->key;

    // The daemon's key is now the one in this reply: a text that does not
    // load leaves no key, rather than the earlier exchange's.
    gm::free_pkey(key->sm2_key);
    key->sm2_key = nullptr;
    gen_sm2_pubkey(ctx->pamh, &key->sm2_key, key->pubkey_pem);

    // The new key stays in the context until the next exchange or the
    // teardown, also when it cannot be sent or the daemon does not take it:
    // the caller may go on or try again, and whatever a key that the daemon
    // lacks encrypts, the daemon cannot read.
    unsigned char *cipher_raw = nullptr;
    int cipher_len = 0;
    int encrypted = encrypt_symmtric_key(ctx, &cipher_raw, &cipher_len);
    crypto_bytes cipher(cipher_raw, cipher_len > 0 ? static_cast<std::size_t>(cipher_len) : 0);
    if (encrypted < 0)
        return -1;
    return dbus_method_set_symmetric_key(ctx, ctx->session_path, cipher.get(), cipher_len) == 0 ? 0 : -1;
}

}  // namespace
}  // namespace vorlix

using namespace vorlix;

extern "C" int dbus_method_encryptKey(pam_handle_t *pamh, sd_bus *bus, const char *path, int alg_type,
                                      size_t count, const void *bytes, auth_ctx *ctx)
{
    if (!ctx || !ctx->key)
        return -1;
    return send_encrypt_key(pamh, bus, path, alg_type, count, bytes, call_encryptKey_cb, ctx);
}

// The reply handler of EncryptKey; the module's own, not exported.
extern "C" int call_encryptKey_cb(sd_bus_message *reply, void *userdata, sd_bus_error *error)
{
    auto *ctx = static_cast<auth_ctx *>(userdata);
    if (!ctx)
        return -1;
    return on_public_key(reply, ctx, error);
}

extern "C" int gen_sm2_pubkey(pam_handle_t *pamh, EVP_PKEY **key_out, const char *pem)
{
    if (!key_out || !pem) {
        pam_syslog(pamh, LOG_ERR, "invalid params.");
        return -1;
    }
    if (sm2_public_key_create_by_string(pem, key_out) != 0) {
        pam_syslog(pamh, LOG_ERR, "failed to create SM2 public key");
        return -1;
    }
    return 0;
}

// A fresh key: 16 decimal digits and a NUL, from malloc; null when memory is
// short or the random source (the crypto library's) fails or is missing.
extern "C" char *gen_symmetric_key(auth_ctx *)
{
    const gm::crypto_library *lib = gm::crypto();
    if (!lib)
        return nullptr;
    c_bytes key(std::malloc(key_digits + 1), key_digits + 1);
    if (!key)
        return nullptr;
    wiped_value<unsigned char[32]> pool;
    std::size_t filled = 0;
    while (filled < key_digits) {
        if (lib->RAND_bytes(pool.value, sizeof pool.value) != 1)
            return nullptr;
        for (unsigned char byte : pool.value) {
            if (byte >= digit_bound)
                continue;
            key.get()[filled++] = static_cast<unsigned char>('0' + byte % 10);
            if (filled == key_digits)
                break;
        }
    }
    key.get()[key_digits] = 0;
    return reinterpret_cast<char *>(key.release());
}

extern "C" char *gen_symmetric_key_16(void)
{
    return gen_symmetric_key(nullptr);
}

extern "C" int sm2_encrypt_data(auth_ctx *ctx, const char *text, unsigned char **cipher_out)
{
    pam_handle_t *pamh = ctx ? ctx->pamh : nullptr;
    if (!ctx || !ctx->key || !ctx->key->sm2_key) {
        debug_log(pamh, "[DEBUG] pubkey is null ptr, abort");
        return -1;
    }
    unsigned char *raw = nullptr;
    std::size_t size = 0;
    if (!text || !cipher_out ||
        sm2_encrypt(ctx->key->sm2_key, reinterpret_cast<const unsigned char *>(text), std::strlen(text), &raw,
                    &size) != 0) {
        pam_syslog(pamh, LOG_ERR, "sm2_encrypt failed");
        return -1;
    }
    crypto_bytes cipher(raw, size);
    if (size > INT_MAX) {
        pam_syslog(pamh, LOG_ERR, "sm2_encrypt failed");
        return -1;
    }
    *cipher_out = cipher.release();
    return static_cast<int>(size);
}

extern "C" int encrypt_symmtric_key(auth_ctx *ctx, unsigned char **cipher_out, int *cipher_len)
{
    if (!ctx || !cipher_out || !cipher_len) {
        if (cipher_len)
            *cipher_len = -1;
        return -1;
    }
    // A key that cannot be drawn leaves the one the session has.
    char *fresh = gen_symmetric_key(ctx);
    if (!fresh) {
        pam_syslog(ctx->pamh, LOG_ERR, "cannot draw a symmetric key");
        *cipher_len = -1;
        return -1;
    }
    free_secret(ctx->symmetric_key);
    ctx->symmetric_key = fresh;
    // Published log text, kept as it is: administrators' filters match it.
    debug_log(ctx->pamh, "symmetrict key: %s", key_mask);
    *cipher_len = sm2_encrypt_data(ctx, ctx->symmetric_key, cipher_out);
    return *cipher_len;
}
