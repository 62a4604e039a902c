// SPDX-License-Identifier: LGPL-2.1-or-later
// The token helpers: the daemon's RSA public key from PEM, RSA encryption of
// a text under it, AES-CBC with a fixed zero IV, and SM4-ECB of a token
// under the session's symmetric key.
//
// The RSA and AES calls are the crypto library's low-level interface, which
// OpenSSL 3 deprecates. They stay: the context hands the RSA key around as
// an RSA *, and the peer expects exactly the AES output built here. Like
// every call of the crypto library, they go through the library loaded on
// first use (gm/crypto_library.hpp).
#include <climits>
#include <cstdlib>
#include <cstring>

#include <vorlix/gm.h>
#include <vorlix/keyx.h>

#include "core/log.hpp"
#include "gm/openssl.hpp"

namespace {

using vorlix::debug_log;
using vorlix::gm::bio;
using vorlix::gm::c_bytes;
using vorlix::gm::crypto;
using vorlix::gm::crypto_library;
using vorlix::gm::refuse_pass_phrase;
using vorlix::gm::wiped_value;

constexpr char spki_header[] = "-----BEGIN PUBLIC KEY-----";
constexpr char pkcs1_header[] = "-----BEGIN RSA PUBLIC KEY-----";
constexpr int aes_block = 16;

template <std::size_t N>
bool starts_with(const char *text, const char (&prefix)[N])
{
    return std::strncmp(text, prefix, N - 1) == 0;
}

void release_rsa(RSA *key) noexcept
{
    vorlix::gm::release_through_library<&crypto_library::RSA_free>(key);
}

using rsa_key = vorlix::handle<RSA, release_rsa>;

constexpr std::size_t sm4_key_size = 16;

// The SM4 key is the first 16 bytes of the key text; a shorter text is no
// key (the cipher would read past its end).
const unsigned char *sm4_key_of(const char *key)
{
    if (!key || strnlen(key, sm4_key_size) < sm4_key_size)
        return nullptr;
    return reinterpret_cast<const unsigned char *>(key);
}

}  // namespace

// Reads an RSA public key in either PEM form. The slot changes only when a
// key was read: the key it held before is released then, as the crypto
// library's readers do with a slot they are given. Any other text (an SM2
// key, no PEM header, a damaged key) leaves the slot as it was.
extern "C" int gen_rsa_pubkey(pam_handle_t *pamh, RSA **key_out, const char *pem)
{
    // Its three lines are published log texts, kept as they are ("\n"
    // included): administrators' filters match them.
    const crypto_library *lib = crypto();
    bio source(lib ? lib->BIO_new(lib->BIO_s_mem()) : nullptr);
    if (!source) {
        pam_syslog(pamh, LOG_ERR, "create bio error\n");
        return -1;
    }
    if (pem)
        lib->BIO_puts(source.get(), pem);
    debug_log(pamh, "bio puts finished\n");

    // Always read into a fresh key: given the slot, the PKCS#1 reader decodes
    // into the key it holds (keeping that key's private fields) and releases
    // it when the text does not decode.
    rsa_key key;
    if (pem && starts_with(pem, spki_header))
        key.reset(lib->PEM_read_bio_RSA_PUBKEY(source.get(), nullptr, refuse_pass_phrase, nullptr));
    else if (pem && starts_with(pem, pkcs1_header))
        key.reset(lib->PEM_read_bio_RSAPublicKey(source.get(), nullptr, refuse_pass_phrase, nullptr));
    // Nothing reports the reader's errors; they must not outlive the call.
    lib->ERR_clear_error();
    if (key && key_out) {
        release_rsa(*key_out);
        *key_out = key.release();
    }
    debug_log(pamh, "gen pubkey finished\n");
    return 0;
}

extern "C" int rsa_encrypt_data(auth_ctx *ctx, const char *text, unsigned char **cipher_out)
{
    pam_handle_t *pamh = ctx ? ctx->pamh : nullptr;
    if (!ctx || !ctx->key || !ctx->key->rsa_key) {
        debug_log(pamh, "[DEBUG] pubkey is null ptr, abort");
        return -1;
    }
    if (!text || !cipher_out)
        return -1;
    // A key exists, so the library is there.
    const crypto_library *lib = crypto();
    if (!lib)
        return -1;
    RSA *rsa = ctx->key->rsa_key;
    const int size = lib->RSA_size(rsa);
    auto *cipher = static_cast<unsigned char *>(std::calloc(static_cast<std::size_t>(size), 1));
    if (!cipher)
        return -1;
    // The caller owns the buffer from here on, whatever the encryption gives.
    *cipher_out = cipher;
    // Published log text, kept as it is: administrators' filters match it.
    debug_log(pamh, "clipher size is %d", size);
    return lib->RSA_public_encrypt(static_cast<int>(std::strlen(text)),
                                   reinterpret_cast<const unsigned char *>(text), cipher, rsa, RSA_PKCS1_PADDING);
}

// AES-CBC with a zero IV and PKCS#7 padding: always at least one byte of
// padding, so 16 bytes in give 32 out.
extern "C" int aes_cbc_encrypt(const unsigned char *in, int in_len, const unsigned char *key, int key_len,
                               unsigned char **out, int *out_len)
{
    // The padded length must fit the int that reports it.
    if ((!in && in_len > 0) || in_len < 0 || in_len > INT_MAX - aes_block || !out || !out_len)
        return -1;
    const crypto_library *lib = crypto();
    if (!lib)
        return -1;
    const int blocks = in_len / aes_block + 1;
    const int padded_len = aes_block * blocks;
    const int pad = aes_block - in_len % aes_block;
    const auto size = static_cast<std::size_t>(padded_len);

    c_bytes padded(std::malloc(size), size);
    c_bytes cipher(std::calloc(size, 1), size);
    if (!padded || !cipher)
        return -1;
    std::memset(padded.get(), pad, size);
    if (in_len > 0)
        std::memcpy(padded.get(), in, static_cast<std::size_t>(in_len));
    // The length is reported before the key is looked at, also when the key
    // is then refused.
    *out_len = padded_len;

    // No AES key is longer than 32 bytes; a length whose bits overflow an
    // int is refused like any other wrong length.
    wiped_value<AES_KEY> schedule;
    if (key_len < 0 || key_len > INT_MAX / 8 || lib->AES_set_encrypt_key(key, key_len * 8, &schedule.value) < 0)
        return -1;
    unsigned char iv[aes_block] = {};
    lib->AES_cbc_encrypt(padded.get(), cipher.get(), size, &schedule.value, iv, AES_ENCRYPT);
    *out = cipher.release();
    return 0;
}

extern "C" int sm4_encrypt(auth_ctx *ctx, const unsigned char *token, int token_len, const char *key,
                           unsigned char **out, int *out_len)
{
    unsigned char *cipher = nullptr;
    int cipher_len = 0;
    // Missing slots and keys are passed on as missing, so that the SM4
    // helper refuses them with its own line; so is an empty token, which
    // gives the daemon nothing to check.
    sm4_ecb_encrypt(sm4_key_of(key), token_len > 0 ? token : nullptr, token_len, out ? &cipher : nullptr,
                    out_len ? &cipher_len : nullptr);
    if (!cipher) {
        pam_syslog(ctx ? ctx->pamh : nullptr, LOG_ERR, "SM4 encryption failed");
        return -1;
    }
    *out = cipher;
    *out_len = cipher_len;
    return 0;
}
