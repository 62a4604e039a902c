// SPDX-License-Identifier: LGPL-2.1-or-later
// SM4 in ECB and CBC mode: any key and any input, zero bytes included, are
// read as bytes. Encryption matches the crypto library's and decrypts back
// to the input followed by a NUL; a ciphertext decrypts exactly when the
// library's own decryption accepts it, to the same bytes; a failure leaves
// both out slots as they were; generate_sm4_key writes 16 bytes and no more.
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <vorlix/gm.h>

#include "fuzz/support/fuzz.hpp"

using namespace vorlix;

namespace {

unsigned char *const untouched_buffer = reinterpret_cast<unsigned char *>(0x5a5a5a5a);
// Negative, so that no real output length can be mistaken for it.
constexpr int untouched_length = -77;

// When ok is false, data is empty; callers look at ok to tell a refusal from an empty result.
struct bytes_out {
    bool ok = false;
    std::vector<unsigned char> data;
};

bytes_out reference(const EVP_CIPHER *cipher, bool encrypt, const unsigned char *key, const unsigned char *iv,
                    const std::vector<unsigned char> &in)
{
    bytes_out out;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Leaves room for the input and a whole block of padding (16 bytes), with another block to
    // spare.
    out.data.resize(in.size() + 32);
    int update = 0, final = 0;
    // Padding is left at the library's default, which is on, so when decrypting a bad padding
    // makes the final step fail and the whole input counts as refused.
    out.ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
             EVP_CipherUpdate(ctx, out.data.data(), &update, in.data(), static_cast<int>(in.size())) == 1 &&
             EVP_CipherFinal_ex(ctx, out.data.data() + update, &final) == 1;
    // Both steps may give output: encrypting 20 bytes yields 16 from the update and 16 from the
    // final step, 32 together.
    out.data.resize(out.ok ? static_cast<std::size_t>(update + final) : 0);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// The module's call of one direction and mode; a copy of the input of
// exactly its size, so that reading past it is caught.
int run(bool cbc, bool encrypt, const unsigned char *key, const unsigned char *iv,
        const std::vector<unsigned char> &in, unsigned char **out, int *out_len)
{
    const unsigned char none = 0;
    const unsigned char *bytes = in.empty() ? &none : in.data();
    const int length = static_cast<int>(in.size());
    // ECB has no IV, so iv is used only on the CBC side.
    if (cbc)
        return encrypt ? sm4_cbc_encrypt(key, iv, bytes, length, out, out_len)
                       : sm4_cbc_decrypt(key, iv, bytes, length, out, out_len);
    return encrypt ? sm4_ecb_encrypt(key, bytes, length, out, out_len)
                   : sm4_ecb_decrypt(key, bytes, length, out, out_len);
}

// The length is compared first, so that memcmp and the NUL check work with a length known to be
// right. The NUL lies at out[out_len] and is not counted in out_len.
void check_equal(const unsigned char *out, int out_len, const std::vector<unsigned char> &expected)
{
    FUZZ_REQUIRE(out_len == static_cast<int>(expected.size()));
    FUZZ_REQUIRE(expected.empty() || std::memcmp(out, expected.data(), expected.size()) == 0);
    FUZZ_REQUIRE(out[out_len] == 0);
}

void round_trip(bool cbc, const unsigned char *key, const unsigned char *iv, const std::vector<unsigned char> &plain)
{
    const EVP_CIPHER *cipher = cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
    unsigned char *cipher_text = nullptr;
    int cipher_len = 0;
    FUZZ_REQUIRE(run(cbc, true, key, iv, plain, &cipher_text, &cipher_len) == 0);
    // Padding adds 1 to 16 bytes, so a full last block still gains another: 0 bytes become 16, 15
    // become 16, and 16 become 32.
    FUZZ_REQUIRE(cipher_len == static_cast<int>(16 * (plain.size() / 16 + 1)));
    check_equal(cipher_text, cipher_len, reference(cipher, true, key, iv, plain).data);

    // The copy drops the NUL behind the ciphertext, so a decryption that reads one byte too far
    // leaves the vector instead of landing on that NUL.
    const std::vector<unsigned char> sent(cipher_text, cipher_text + cipher_len);
    // The SM4 calls hand out buffers that are released with std::free, unlike the SM2 ones, which
    // take OPENSSL_free.
    std::free(cipher_text);
    unsigned char *back = nullptr;
    int back_len = 0;
    FUZZ_REQUIRE(run(cbc, false, key, iv, sent, &back, &back_len) == 0);
    check_equal(back, back_len, plain);
    std::free(back);
}

// The reference decides whether the input is acceptable, wrong lengths and bad padding included,
// and the module must agree. On refusal the slots must still hold the values set here.
void decrypt_any(bool cbc, const unsigned char *key, const unsigned char *iv, const std::vector<unsigned char> &in)
{
    const bytes_out expected = reference(cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), false, key, iv, in);
    unsigned char *out = untouched_buffer;
    int out_len = untouched_length;
    const int status = run(cbc, false, key, iv, in, &out, &out_len);
    FUZZ_REQUIRE(status == 0 || status == -1);
    FUZZ_REQUIRE((status == 0) == expected.ok);
    if (status != 0) {
        FUZZ_REQUIRE(out == untouched_buffer && out_len == untouched_length);
        return;
    }
    check_equal(out, out_len, expected.data);
    std::free(out);
}

// A padding argument of 0 keeps the cipher's default: it still pads.
void unpadded_argument(const unsigned char *key, const std::vector<unsigned char> &plain)
{
    const unsigned char none = 0;
    unsigned char *out = nullptr;
    int out_len = 0;
    // The reference pads, so a call that took the 0 literally would differ: for 16 bytes of input
    // 32 are expected.
    FUZZ_REQUIRE(evp_deal(EVP_sm4_ecb(), 0, 1, key, nullptr, plain.empty() ? &none : plain.data(),
                          static_cast<int>(plain.size()), &out, &out_len) == 0);
    check_equal(out, out_len, reference(EVP_sm4_ecb(), true, key, nullptr, plain).data);
    std::free(out);
}

// Each call breaks one argument and keeps the others valid, so a refusal can only come from that
// one. The slots are checked once at the end, since no call may have written to them.
void missing_arguments(const unsigned char *key, const std::vector<unsigned char> &plain)
{
    const unsigned char none = 0;
    const unsigned char *bytes = plain.empty() ? &none : plain.data();
    const int length = static_cast<int>(plain.size());
    unsigned char *out = untouched_buffer;
    int out_len = untouched_length;
    FUZZ_REQUIRE(sm4_ecb_encrypt(nullptr, bytes, length, &out, &out_len) == -1);
    FUZZ_REQUIRE(sm4_ecb_encrypt(key, nullptr, length, &out, &out_len) == -1);
    FUZZ_REQUIRE(sm4_ecb_encrypt(key, bytes, length, nullptr, &out_len) == -1);
    FUZZ_REQUIRE(sm4_ecb_encrypt(key, bytes, length, &out, nullptr) == -1);
    // Negative for every length: 0 gives -1 and 5 gives -6.
    FUZZ_REQUIRE(sm4_ecb_encrypt(key, bytes, -1 - length, &out, &out_len) == -1);
    FUZZ_REQUIRE(out == untouched_buffer && out_len == untouched_length);
}

// The guard bytes on both sides of the 16-byte area show a write outside it. The key's content is
// random and is not checked.
void fresh_key()
{
    fuzz::guarded_area<16> key;
    FUZZ_REQUIRE(generate_sm4_key(reinterpret_cast<unsigned char *>(key.area)) == 0);
    FUZZ_REQUIRE(key.guards_intact());
    FUZZ_REQUIRE(generate_sm4_key(nullptr) == -1);
}

}  // namespace

// Input: a mode byte, a 16-byte key, a 16-byte IV, then the data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz::input in(data, size);
    const uint8_t mode = in.byte();
    unsigned char key[16], iv[16];
    // A short input still fills both arrays, because byte() keeps answering after the input is
    // used up.
    for (unsigned char &byte : key)
        byte = in.byte();
    for (unsigned char &byte : iv)
        byte = in.byte();
    const std::string rest = in.rest();
    const std::vector<unsigned char> bytes(rest.begin(), rest.end());
    const bool cbc = mode & 1;

    // The lowest bit has chosen CBC or ECB, and the bits above it choose the test. Mode 5 gives
    // cbc true and (5 >> 1) % 5 = 2, which is unpadded_argument; that test and the two after it
    // ignore cbc.
    switch ((mode >> 1) % 5) {
    case 0: round_trip(cbc, key, iv, bytes); break;
    case 1: decrypt_any(cbc, key, iv, bytes); break;
    case 2: unpadded_argument(key, bytes); break;
    case 3: missing_arguments(key, bytes); break;
    default: fresh_key(); break;
    }
    return 0;
}
