// SPDX-License-Identifier: LGPL-2.1-or-later
// PEM key texts, as a daemon or a caller may hand them over: a loader hands
// out a key exactly when the text holds one of the kind it is for (an SM2
// public key, an SM2 private key, an RSA public key in either form), never
// asks for a pass phrase (an encrypted text fails like any unreadable one),
// leaves no stale error in the crypto library's queue, and leaves its out
// slot alone on failure. A key it hands out writes back to a text that
// loads to the same key.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <vorlix/gm.h>
#include <vorlix/keyx.h>

#include "fuzz/support/fuzz.hpp"

using namespace vorlix;

namespace {

EVP_PKEY *const untouched = reinterpret_cast<EVP_PKEY *>(0x5a5a5a5a);

int refuse_pass_phrase(char *, int, int, void *)
{
    return -1;
}

BIO *source_of(const std::string &text)
{
    BIO *bio = BIO_new(BIO_s_mem());
    BIO_puts(bio, text.c_str());
    return bio;
}

// What the library itself reads from the text, with no prompt possible.
bool holds_sm2_key(const std::string &text, bool private_key)
{
    if (text.empty())
        return false;
    BIO *bio = source_of(text);
    EVP_PKEY *key = private_key ? PEM_read_bio_PrivateKey(bio, nullptr, refuse_pass_phrase, nullptr)
                                : PEM_read_bio_PUBKEY(bio, nullptr, refuse_pass_phrase, nullptr);
    const bool sm2 = key && EVP_PKEY_is_a(key, "SM2");
    EVP_PKEY_free(key);
    BIO_free(bio);
    ERR_clear_error();
    return sm2;
}

void check_after_call()
{
    FUZZ_REQUIRE(fuzz::pass_phrase_unread());
    FUZZ_REQUIRE(ERR_peek_error() == 0);
}

void check_public(const std::string &text)
{
    EVP_PKEY *key = untouched;
    const int status = sm2_public_key_create_by_string(text.c_str(), &key);
    check_after_call();
    FUZZ_REQUIRE(status == 0 || status == -1);
    FUZZ_REQUIRE((status == 0) == holds_sm2_key(text, false));
    if (status != 0) {
        FUZZ_REQUIRE(key == untouched);
        return;
    }
    FUZZ_REQUIRE(key && EVP_PKEY_is_a(key, "SM2"));
    char *written = nullptr;
    FUZZ_REQUIRE(sm2_get_public_key(key, &written) == 0);
    EVP_PKEY *again = nullptr;
    FUZZ_REQUIRE(sm2_public_key_create_by_string(written, &again) == 0);
    FUZZ_REQUIRE(EVP_PKEY_eq(key, again) == 1);
    std::free(written);
    EVP_PKEY_free(again);
    EVP_PKEY_free(key);
    check_after_call();
}

void check_private(const std::string &text)
{
    EVP_PKEY *key = untouched;
    const int status = sm2_private_key_create_by_string(text.c_str(), &key);
    check_after_call();
    FUZZ_REQUIRE(status == 0 || status == -1);
    FUZZ_REQUIRE((status == 0) == holds_sm2_key(text, true));
    if (status != 0) {
        FUZZ_REQUIRE(key == untouched);
        return;
    }
    char *written = nullptr;
    FUZZ_REQUIRE(sm2_get_private_key(key, &written) == 0);
    EVP_PKEY *again = nullptr;
    FUZZ_REQUIRE(sm2_private_key_create_by_string(written, &again) == 0);
    FUZZ_REQUIRE(EVP_PKEY_eq(key, again) == 1);
    std::free(written);
    EVP_PKEY_free(again);
    EVP_PKEY_free(key);
    check_after_call();
}

void check_daemon_key(const std::string &text)
{
    EVP_PKEY *key = untouched;
    const int status = gen_sm2_pubkey(fuzz::pam_handle(), &key, text.c_str());
    check_after_call();
    FUZZ_REQUIRE((status == 0) == holds_sm2_key(text, false));
    FUZZ_REQUIRE(status == 0 || key == untouched);
    if (status == 0)
        EVP_PKEY_free(key);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The RSA reader is chosen by the first line; its key must be the one the
// library reads with that reader.
void check_rsa(const std::string &text)
{
    RSA *key = nullptr;
    FUZZ_REQUIRE(gen_rsa_pubkey(fuzz::pam_handle(), &key, text.c_str()) == 0);
    check_after_call();
    RSA *expected = nullptr;
    BIO *bio = source_of(text);
    if (text.rfind("-----BEGIN PUBLIC KEY-----", 0) == 0)
        expected = PEM_read_bio_RSA_PUBKEY(bio, nullptr, refuse_pass_phrase, nullptr);
    else if (text.rfind("-----BEGIN RSA PUBLIC KEY-----", 0) == 0)
        expected = PEM_read_bio_RSAPublicKey(bio, nullptr, refuse_pass_phrase, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    FUZZ_REQUIRE(static_cast<bool>(key) == static_cast<bool>(expected));
    if (key)
        FUZZ_REQUIRE(BN_cmp(RSA_get0_n(key), RSA_get0_n(expected)) == 0 &&
                     BN_cmp(RSA_get0_e(key), RSA_get0_e(expected)) == 0);
    RSA_free(key);
    RSA_free(expected);
}

#pragma GCC diagnostic pop

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::hold_pass_phrase_on_stdin();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    std::string text = fuzz::as_text(data, size);
    text = text.substr(0, text.find('\0'));
    ERR_clear_error();
    check_public(text);
    check_private(text);
    check_daemon_key(text);
    check_rsa(text);
    return 0;
}
