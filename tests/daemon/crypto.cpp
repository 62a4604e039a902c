// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/daemon/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace vorlix::test_daemon {
namespace {

using pkey_ctx_ptr = handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using cipher_ctx_ptr = handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using bio_ptr = handle<BIO, BIO_free_all>;

crypto_result openssl_failure(const char *what)
{
    char reason[256] = "";
    // This takes the earliest queued error, the nearest to the cause. The rest is cleared below,
    // so that it cannot be reported for a later failure.
    unsigned long code = ERR_get_error();
    if (code)
        ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    return {false, {}, std::string(what) + (code ? std::string(": ") + reason : std::string())};
}

const auto *bytes(const std::string &text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}

// SM2 encryption and decryption through the same EVP calls; OpenSSL's
// default digest for SM2 is SM3.
crypto_result sm2_run(EVP_PKEY *key, const std::string &in, bool encrypt)
{
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0)
        return openssl_failure("SM2 set-up failed");
    auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    std::size_t size = 0;
    // With a null output the call only gives an upper bound for the length. The second call writes
    // and sets size to the real length, to which out is then cut.
    if (run(ctx.get(), nullptr, &size, bytes(in), in.size()) <= 0)
        return openssl_failure(encrypt ? "SM2 encryption failed" : "SM2 decryption failed");
    std::string out(size, '\0');
    if (run(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &size, bytes(in), in.size()) <= 0)
        return openssl_failure(encrypt ? "SM2 encryption failed" : "SM2 decryption failed");
    out.resize(size);
    return {true, std::move(out), {}};
}

crypto_result sm4_run(const std::string &key, const std::string &in, bool encrypt)
{
    // EVP_CipherInit_ex gets no key length and would read 16 bytes whatever the string holds.
    if (key.size() != 16)
        return {false, {}, "an SM4 key has 16 bytes, not " + std::to_string(key.size())};
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, bytes(key), nullptr, encrypt ? 1 : 0) != 1)
        return openssl_failure("SM4 set-up failed");
    // Padding adds 1 to 16 bytes: 20 bytes in give 16 from the update and 16 from the final call,
    // 32 of the 36 reserved.
    std::string out(in.size() + 16, '\0');
    int written = 0, last = 0;
    auto *target = reinterpret_cast<unsigned char *>(out.data());
    if (EVP_CipherUpdate(ctx.get(), target, &written, bytes(in), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), target + written, &last) != 1)
        return openssl_failure(encrypt ? "SM4 encryption failed" : "SM4 decryption failed");
    out.resize(static_cast<std::size_t>(written + last));
    return {true, std::move(out), {}};
}

}  // namespace

pkey_ptr generate_sm2_key()
{
    return pkey_ptr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}

std::string public_key_pem(EVP_PKEY *key)
{
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1)
        return {};
    char *data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO, so it is copied before the BIO is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

pkey_ptr read_public_key(const std::string &pem)
{
    bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return pkey_ptr(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

crypto_result sm2_encrypt(EVP_PKEY *public_key, const std::string &plain)
{
    return sm2_run(public_key, plain, true);
}

crypto_result sm2_decrypt(EVP_PKEY *private_key, const std::string &cipher)
{
    return sm2_run(private_key, cipher, false);
}

crypto_result sm4_ecb_encrypt(const std::string &key, const std::string &plain)
{
    return sm4_run(key, plain, true);
}

// A wrong key mostly shows as a padding failure, but by chance the padding can look right and ok
// comes with meaningless bytes.
crypto_result sm4_ecb_decrypt(const std::string &key, const std::string &cipher)
{
    return sm4_run(key, cipher, false);
}

}  // namespace vorlix::test_daemon
