// SPDX-License-Identifier: LGPL-2.1-or-later
// SM2 encryption and signatures. A ciphertext of sm2_encrypt decrypts back
// to the plaintext with a NUL behind it; an arbitrary ciphertext decrypts
// exactly when the crypto library's SM2 decryption accepts it, to the same
// bytes; a signature of sm2_sign verifies and is one over the bare SM3
// digest of the message; an arbitrary signature verifies exactly when the
// library's verification over that digest accepts it; a key that is not an
// SM2 key (RSA, P-256) is refused by all four. A failure leaves the out
// slots alone.
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include <vorlix/gm.h>

#include "fuzz/support/fuzz.hpp"

using namespace vorlix;

namespace {

// The first byte of an input picks one of the checks, and the remaining bytes become its
// plaintext, ciphertext, message or signature. Each check calls the module with keys that
// LLVMFuzzerInitialize made once for the whole process. For arbitrary ciphertexts and signatures
// the expected answer comes from reference_decrypt and reference_verify, which use the same SM2
// key through EVP. This pointer and the length below are put in the out slots before calls that
// may fail; they are only compared, and the pointer is never followed.
unsigned char *const untouched = reinterpret_cast<unsigned char *>(0x5a5a5a5a);
constexpr std::size_t untouched_len = 77;

// Filled before the first input and then only read, so the module and the reference functions work
// with the same SM2 key throughout.
struct keys {
    EVP_PKEY *sm2 = nullptr;
    EVP_PKEY *rsa = nullptr;
    EVP_PKEY *p256 = nullptr;
};
keys the_keys;

// An empty vector may return a null data pointer. The static byte gives an empty input a real
// address that stays valid after the return, so it is passed as a length of 0 and not as a missing
// argument.
const unsigned char *bytes_of(const std::vector<unsigned char> &data)
{
    static const unsigned char none = 0;
    return data.empty() ? &none : data.data();
}

// Decrypts in two calls: the first has no output buffer and only asks for a length, the second
// writes the plaintext. A failure in either gives false.
bool reference_decrypt(const std::vector<unsigned char> &cipher, std::vector<unsigned char> &plain)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(the_keys.sm2, nullptr);
    std::size_t length = 0;
    bool ok = EVP_PKEY_decrypt_init(ctx) > 0 &&
              EVP_PKEY_decrypt(ctx, nullptr, &length, bytes_of(cipher), cipher.size()) > 0;
    if (ok) {
        // The first length is only an upper bound. The second call stores the true one, and the
        // vector is cut to it, or to nothing on failure.
        plain.resize(length);
        ok = EVP_PKEY_decrypt(ctx, plain.data(), &length, bytes_of(cipher), cipher.size()) > 0;
        plain.resize(ok ? length : 0);
    }
    EVP_PKEY_CTX_free(ctx);
    // A refused ciphertext leaves errors in OpenSSL's queue, which would otherwise still be there
    // for the next call.
    ERR_clear_error();
    return ok;
}

// Hashes the message alone, with no signer identity mixed in. An SM3 digest is 32 bytes, which
// fixes the size of the vector.
std::vector<unsigned char> sm3_of(const std::vector<unsigned char> &message)
{
    std::vector<unsigned char> digest(32);
    unsigned int length = 0;
    FUZZ_REQUIRE(EVP_Digest(bytes_of(message), message.size(), digest.data(), &length, EVP_sm3(), nullptr) == 1);
    return digest;
}

bool reference_verify(const std::vector<unsigned char> &message, const std::vector<unsigned char> &signature)
{
    const std::vector<unsigned char> digest = sm3_of(message);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(the_keys.sm2, nullptr);
    // EVP_PKEY_verify takes a finished digest and hashes nothing itself. It returns 1 for a match,
    // 0 for a mismatch and a negative value for an error, so comparing with 0 turns the last two
    // into a refusal.
    const bool ok = EVP_PKEY_verify_init(ctx) > 0 && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sm3()) > 0 &&
                    EVP_PKEY_verify(ctx, bytes_of(signature), signature.size(), digest.data(), digest.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

// SM2 encryption uses a fresh random number each time, so there is no fixed ciphertext to compare
// with; the check is that decryption restores the input.
void round_trip(const std::vector<unsigned char> &plain)
{
    unsigned char *cipher = nullptr;
    std::size_t cipher_len = 0;
    if (plain.empty()) {
        // The library has no SM2 ciphertext of nothing; a refusal must leave the slots alone.
        cipher = untouched;
        cipher_len = untouched_len;
        // Success is allowed too: control then falls through to the decryption below, which must
        // give a length of 0 and a NUL at index 0.
        if (sm2_encrypt(the_keys.sm2, bytes_of(plain), 0, &cipher, &cipher_len) != 0) {
            FUZZ_REQUIRE(cipher == untouched && cipher_len == untouched_len);
            return;
        }
    } else {
        FUZZ_REQUIRE(sm2_encrypt(the_keys.sm2, bytes_of(plain), plain.size(), &cipher, &cipher_len) == 0);
    }
    unsigned char *back = nullptr;
    std::size_t back_len = 0;
    FUZZ_REQUIRE(sm2_decrypt(the_keys.sm2, cipher, cipher_len, &back, &back_len) == 0);
    FUZZ_REQUIRE(back_len == plain.size() && std::memcmp(back, bytes_of(plain), plain.size()) == 0);
    // The NUL is not counted in back_len. For a 5-byte plaintext this reads back[5], so the buffer
    // must hold at least 6 bytes.
    FUZZ_REQUIRE(back[back_len] == 0);
    // Both buffers are released with OPENSSL_free, the counterpart of OpenSSL's own allocator.
    OPENSSL_free(cipher);
    OPENSSL_free(back);
}

void decrypt_any(const std::vector<unsigned char> &cipher)
{
    std::vector<unsigned char> expected;
    const bool accepted = reference_decrypt(cipher, expected);
    unsigned char *plain = untouched;
    std::size_t plain_len = untouched_len;
    const int status = sm2_decrypt(the_keys.sm2, bytes_of(cipher), cipher.size(), &plain, &plain_len);
    // Fails in both directions: when the module accepts what the library refuses, and when it
    // refuses what the library accepts.
    FUZZ_REQUIRE((status == 0) == accepted);
    if (status != 0) {
        FUZZ_REQUIRE(plain == untouched && plain_len == untouched_len);
        return;
    }
    FUZZ_REQUIRE(plain_len == expected.size() && std::memcmp(plain, expected.data(), expected.size()) == 0);
    FUZZ_REQUIRE(plain[plain_len] == 0);
    OPENSSL_free(plain);
}

// SM2 signatures are randomised as well, so the signature is judged by verifying it twice, once by
// the module and once by the library.
void sign_and_verify(const std::vector<unsigned char> &message)
{
    unsigned char *signature = nullptr;
    std::size_t signature_len = 0;
    FUZZ_REQUIRE(sm2_sign(the_keys.sm2, bytes_of(message), message.size(), &signature, &signature_len) == 0);
    // The copy lets the module's buffer be freed at once, and both verifications then read the
    // same bytes.
    const std::vector<unsigned char> made(signature, signature + signature_len);
    OPENSSL_free(signature);
    FUZZ_REQUIRE(sm2_verify(the_keys.sm2, bytes_of(message), message.size(), made.data(), made.size()) == 0);
    FUZZ_REQUIRE(reference_verify(message, made));
}

void verify_any(const std::vector<unsigned char> &message, const std::vector<unsigned char> &signature)
{
    const int status = sm2_verify(the_keys.sm2, bytes_of(message), message.size(), bytes_of(signature), signature.size());
    // A nonzero status counts as a refusal whatever its value, so a malformed signature and a
    // wrong one are treated alike.
    FUZZ_REQUIRE((status == 0) == reference_verify(message, signature));
}

// The P-256 key is an elliptic curve key like the SM2 one but on another curve, so a check for the
// general key family alone would let it through.
void other_key_types(const std::vector<unsigned char> &data)
{
    for (EVP_PKEY *key : {the_keys.rsa, the_keys.p256}) {
        unsigned char *out = untouched;
        std::size_t out_len = untouched_len;
        FUZZ_REQUIRE(sm2_encrypt(key, bytes_of(data), data.size(), &out, &out_len) == -1);
        FUZZ_REQUIRE(sm2_decrypt(key, bytes_of(data), data.size(), &out, &out_len) == -1);
        FUZZ_REQUIRE(sm2_sign(key, bytes_of(data), data.size(), &out, &out_len) == -1);
        // One look after the three calls is enough, because they share the two slots and a write
        // by one of them would still show here.
        FUZZ_REQUIRE(out == untouched && out_len == untouched_len);
        FUZZ_REQUIRE(sm2_verify(key, bytes_of(data), data.size(), bytes_of(data), data.size()) == -1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_REQUIRE(sm2_key_generate(&the_keys.sm2) == 0);
    // Generating an RSA key is slow, so it is done here once and not for each input.
    the_keys.rsa = EVP_RSA_gen(2048);
    the_keys.p256 = EVP_EC_gen("P-256");
    FUZZ_REQUIRE(the_keys.rsa && the_keys.p256);
    return 0;
}

// Input: a mode byte, then the data (for verify_any: a length byte, the
// signature, then the message).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz::input in(data, size);
    // An empty input reads as mode 0 and so tests the round trip of an empty plaintext.
    const uint8_t mode = in.byte();
    std::vector<unsigned char> first;
    // Only this mode splits the data. With mode 10, 10 % 6 is 4; if the next byte is 70, up to 70
    // bytes become the signature and what is left is the message.
    if (mode % 6 == 4) {
        const std::string signature = in.text(255);
        first.assign(signature.begin(), signature.end());
    }
    const std::string rest = in.rest();
    const std::vector<unsigned char> bytes(rest.begin(), rest.end());
    ERR_clear_error();
    switch (mode % 6) {
    case 0: round_trip(bytes); break;
    case 1: decrypt_any(bytes); break;
    case 2: sign_and_verify(bytes); break;
    case 3: other_key_types(bytes); break;
    case 4: verify_any(bytes, first); break;
    // Mode 5 uses the message backwards as its signature, so the two have the same length and no
    // length byte is needed.
    default: verify_any(bytes, std::vector<unsigned char>(bytes.rbegin(), bytes.rend())); break;
    }
    return 0;
}
