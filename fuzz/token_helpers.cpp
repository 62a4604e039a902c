// SPDX-License-Identifier: LGPL-2.1-or-later
// The AES and SM4 token helpers. aes_cbc_encrypt takes exactly the AES key
// lengths (16, 24, 32 bytes), refuses lengths whose padded size or key bits
// do not fit an int, and its output decrypts with AES-CBC, a zero IV and
// PKCS#7 to the input. sm4_encrypt uses the first 16 bytes of a key text,
// refuses a shorter text, and its output decrypts with SM4-ECB to the token.
// A refusal leaves the out slot alone.
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vorlix/keyx.h>

#include "core/context.hpp"
#include "fuzz/support/fuzz.hpp"

using namespace vorlix;

namespace {

unsigned char *const untouched = reinterpret_cast<unsigned char *>(0x5a5a5a5a);

bool decrypt(const EVP_CIPHER *cipher, const unsigned char *key, const unsigned char *in, int in_len,
             std::vector<unsigned char> &out)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const unsigned char iv[16] = {};
    out.assign(static_cast<std::size_t>(in_len) + 32, 0);
    int update = 0, final = 0;
    const bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv) == 1 &&
                    EVP_DecryptUpdate(ctx, out.data(), &update, in, in_len) == 1 &&
                    EVP_DecryptFinal_ex(ctx, out.data() + update, &final) == 1;
    out.resize(ok ? static_cast<std::size_t>(update + final) : 0);
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

const EVP_CIPHER *aes_of(int key_len)
{
    switch (key_len) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

void check_aes(const std::vector<unsigned char> &plain, const std::vector<unsigned char> &key_bytes, int key_len,
               int claimed_len)
{
    unsigned char *out = untouched;
    int out_len = 0;
    const unsigned char none = 0;
    const int status = aes_cbc_encrypt(plain.empty() ? &none : plain.data(), claimed_len, key_bytes.data(), key_len,
                                       &out, &out_len);
    FUZZ_REQUIRE(status == 0 || status == -1);
    const EVP_CIPHER *cipher = aes_of(key_len);
    if (!cipher || claimed_len != static_cast<int>(plain.size())) {
        FUZZ_REQUIRE(status == -1 && out == untouched);
        return;
    }
    FUZZ_REQUIRE(status == 0);
    FUZZ_REQUIRE(out_len == static_cast<int>(16 * (plain.size() / 16 + 1)));
    std::vector<unsigned char> back;
    FUZZ_REQUIRE(decrypt(cipher, key_bytes.data(), out, out_len, back));
    FUZZ_REQUIRE(back == plain);
    std::free(out);
}

void check_sm4(const std::vector<unsigned char> &token, const std::string &key_text)
{
    auth_ctx *ctx = new_auth_ctx(fuzz::pam_handle());
    FUZZ_REQUIRE(ctx);
    // The key text in a buffer of exactly its size, so that a read past it shows.
    std::vector<char> key(key_text.begin(), key_text.end());
    key.push_back('\0');
    std::vector<unsigned char> bytes = token;
    if (bytes.empty())
        bytes.push_back(0);  // a valid pointer for a token of length 0
    unsigned char *out = untouched;
    int out_len = -77;
    const int status = sm4_encrypt(ctx, bytes.data(), static_cast<int>(token.size()), key.data(), &out, &out_len);
    FUZZ_REQUIRE(status == 0 || status == -1);
    if (std::strlen(key.data()) < 16) {
        FUZZ_REQUIRE(status == -1 && out == untouched && out_len == -77);
    } else if (!token.empty()) {
        FUZZ_REQUIRE(status == 0);
    }
    if (status == 0) {
        FUZZ_REQUIRE(out_len == static_cast<int>(16 * (token.size() / 16 + 1)));
        std::vector<unsigned char> back;
        FUZZ_REQUIRE(decrypt(EVP_sm4_ecb(), reinterpret_cast<const unsigned char *>(key.data()), out, out_len, back));
        FUZZ_REQUIRE(back == token);
        std::free(out);
    } else {
        FUZZ_REQUIRE(out == untouched && out_len == -77);
    }
    free_auth_ctx(ctx);
}

}  // namespace

// Input: a mode byte, a key length byte, then key text and data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz::input in(data, size);
    const uint8_t mode = in.byte();
    const uint8_t key_len = in.byte();
    std::string key_text;
    for (int i = 0; i < key_len % 48; ++i)
        key_text.push_back(static_cast<char>(in.byte()));
    const std::string rest = in.rest();
    const std::vector<unsigned char> bytes(rest.begin(), rest.end());

    if (mode & 1) {
        check_sm4(bytes, key_text.substr(0, key_text.find('\0')));
        return 0;
    }
    std::vector<unsigned char> key(key_text.begin(), key_text.end());
    key.resize(64, 0x11);
    int claimed_key_len = key_len % 48;
    int claimed_len = static_cast<int>(bytes.size());
    // Lengths whose padded size or key bits do not fit an int.
    if (mode & 2)
        claimed_key_len = INT_MAX / 8 + 1 + (mode >> 4);
    if (mode & 4)
        claimed_len = INT_MAX - (mode >> 4);
    check_aes(bytes, key, claimed_key_len, claimed_len);
    return 0;
}
