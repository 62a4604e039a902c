// SPDX-License-Identifier: LGPL-2.1-or-later
// SM4 in ECB and CBC mode through the crypto library's cipher interface:
// one call takes a whole input and hands out the whole output.
#include <climits>
#include <cstdlib>

#include <vorlix/gm.h>

#include "gm/log.hpp"
#include "gm/openssl.hpp"

using namespace vorlix::gm;

namespace {

constexpr int sm4_key_size = 16;
constexpr char no_context[] = "failed to call EVP_CIPHER_CTX_new.";

// The library's SM4 cipher in ECB or CBC mode, or null (its line written)
// when the library cannot be loaded.
const EVP_CIPHER *sm4_cipher(bool cbc) noexcept
{
    const crypto_library *lib = crypto(evp_ident);
    if (!lib)
        return nullptr;
    return cbc ? lib->EVP_sm4_cbc() : lib->EVP_sm4_ecb();
}

}  // namespace

extern "C" int evp_deal(const EVP_CIPHER *cipher, int padding, int encrypt, const unsigned char *key,
                        const unsigned char *iv, const unsigned char *in, int in_len, unsigned char **out,
                        int *out_len)
{
    // Keys and inputs are bytes: a first byte of 0 is as valid as any
    // other (one ciphertext in 256 begins with one). The output buffer
    // holds the input, a padding block and a NUL, and its length is an int.
    if (!cipher || !key || !in || !out || !out_len || in_len < 0 || in_len > INT_MAX - 32)
        return fail(evp_ident, "invalid params.");

    const crypto_library *lib = crypto(evp_ident);
    if (!lib)
        return -1;
    cipher_ctx ctx(lib->EVP_CIPHER_CTX_new());
    if (!ctx)
        return fail(evp_ident, no_context);
    if (lib->EVP_CipherInit(ctx.get(), cipher, key, iv, encrypt) != 1)
        return fail(evp_ident, "failed to call EVP_CipherInit.");
    // The cipher pads by default; a padding of 0 or less keeps that default.
    if (padding > 0 && lib->EVP_CIPHER_CTX_set_padding(ctx.get(), padding) == 0)
        return fail(evp_ident, "failed to call EVP_CIPHER_CTX_set_padding.");

    const std::size_t capacity = static_cast<std::size_t>(in_len) + 32;
    c_bytes buffer(std::calloc(capacity, 1), capacity);
    if (!buffer)
        return fail(evp_ident, "failed to allocate the output buffer.");

    int update_len = 0;
    if (lib->EVP_CipherUpdate(ctx.get(), buffer.get(), &update_len, in, in_len) == 0)
        return fail(evp_ident, "failed to call EVP_CipherUpdate.");
    int final_len = 0;
    if (lib->EVP_CipherFinal_ex(ctx.get(), buffer.get() + update_len, &final_len) == 0)
        return fail(evp_ident, "failed to call EVP_CipherFinal_ex.");

    const int total = update_len + final_len;
    buffer.get()[total] = 0;
    *out_len = total;
    *out = buffer.release();
    return 0;
}

// Without the library the wrappers fail as evp_deal would, with the one
// line that says why it could not be loaded.
extern "C" int sm4_ecb_encrypt(const unsigned char *key, const unsigned char *in, int in_len, unsigned char **out,
                               int *out_len)
{
    const EVP_CIPHER *cipher = sm4_cipher(false);
    return cipher ? evp_deal(cipher, 1, 1, key, nullptr, in, in_len, out, out_len) : -1;
}

extern "C" int sm4_ecb_decrypt(const unsigned char *key, const unsigned char *in, int in_len, unsigned char **out,
                               int *out_len)
{
    const EVP_CIPHER *cipher = sm4_cipher(false);
    return cipher ? evp_deal(cipher, 1, 0, key, nullptr, in, in_len, out, out_len) : -1;
}

extern "C" int sm4_cbc_encrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                               int in_len, unsigned char **out, int *out_len)
{
    const EVP_CIPHER *cipher = sm4_cipher(true);
    return cipher ? evp_deal(cipher, 1, 1, key, iv, in, in_len, out, out_len) : -1;
}

extern "C" int sm4_cbc_decrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                               int in_len, unsigned char **out, int *out_len)
{
    const EVP_CIPHER *cipher = sm4_cipher(true);
    return cipher ? evp_deal(cipher, 1, 0, key, iv, in, in_len, out, out_len) : -1;
}

// Sixteen bytes, each uniform over all 256 values. Without the library
// there is no random source: -1, as for a failing one.
extern "C" int generate_sm4_key(unsigned char *key)
{
    const crypto_library *lib = key ? crypto() : nullptr;
    if (!lib)
        return -1;
    return lib->RAND_bytes(key, sm4_key_size) == 1 ? 0 : -1;
}
