// SPDX-License-Identifier: LGPL-2.1-or-later
// The crypto library, loaded on first use. Only the exported crypto
// helpers need it and no authentication does, so the module does not link
// it: every login would pay for loading it. The helpers call it through
// this table of the functions they use, resolved once (as systemd loads
// its optional libraries); the OpenSSL headers still give the types and
// prototypes. The library's function-like macros are the table's
// functions with the arguments the macros add (OPENSSL_free is CRYPTO_free
// with a file and line, BIO_pending is BIO_ctrl with BIO_CTRL_PENDING).
#pragma once

#include <openssl/aes.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace vorlix::gm {

// The low-level RSA and AES functions are deprecated in OpenSSL 3, and
// kept by the token helpers (their peers expect exactly this output).
#define VORLIX_CRYPTO_FUNCTIONS(X)                                                                             \
    X(AES_cbc_encrypt) X(AES_set_encrypt_key) X(BIO_ctrl) X(BIO_free_all) X(BIO_new) X(BIO_puts) X(BIO_read) \
    X(BIO_s_mem) X(CRYPTO_free) X(CRYPTO_malloc) X(CRYPTO_zalloc) X(ERR_clear_error) X(ERR_error_string_n)  \
    X(ERR_get_error) X(ERR_print_errors) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_new)                        \
    X(EVP_CIPHER_CTX_set_padding) X(EVP_CipherFinal_ex) X(EVP_CipherInit) X(EVP_CipherUpdate)                \
    X(EVP_DigestFinal_ex) X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_MD_CTX_free) X(EVP_MD_CTX_new)      \
    X(EVP_PKEY_CTX_free) X(EVP_PKEY_CTX_new) X(EVP_PKEY_CTX_new_id) X(EVP_PKEY_CTX_set_params)              \
    X(EVP_PKEY_CTX_set_signature_md) X(EVP_PKEY_decrypt) X(EVP_PKEY_decrypt_init) X(EVP_PKEY_encrypt)       \
    X(EVP_PKEY_encrypt_init) X(EVP_PKEY_free) X(EVP_PKEY_is_a) X(EVP_PKEY_keygen) X(EVP_PKEY_keygen_init)   \
    X(EVP_PKEY_sign) X(EVP_PKEY_sign_init) X(EVP_PKEY_verify) X(EVP_PKEY_verify_init) X(EVP_sm3)            \
    X(EVP_sm4_cbc) X(EVP_sm4_ecb) X(OPENSSL_init_crypto) X(PEM_read_bio_PUBKEY) X(PEM_read_bio_PrivateKey)  \
    X(PEM_read_bio_RSAPublicKey) X(PEM_read_bio_RSA_PUBKEY) X(PEM_write_bio_PUBKEY)                         \
    X(PEM_write_bio_PrivateKey) X(RAND_bytes) X(RSA_free) X(RSA_public_encrypt) X(RSA_size)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct crypto_library {
#define VORLIX_CRYPTO_POINTER(name) decltype(&::name) name;
    VORLIX_CRYPTO_FUNCTIONS(VORLIX_CRYPTO_POINTER)
#undef VORLIX_CRYPTO_POINTER

    void free(void *data) const noexcept { CRYPTO_free(data, OPENSSL_FILE, OPENSSL_LINE); }
    void *malloc(std::size_t size) const noexcept { return CRYPTO_malloc(size, OPENSSL_FILE, OPENSSL_LINE); }
    void *zalloc(std::size_t size) const noexcept { return CRYPTO_zalloc(size, OPENSSL_FILE, OPENSSL_LINE); }
    int pending(BIO *bio) const noexcept { return static_cast<int>(BIO_ctrl(bio, BIO_CTRL_PENDING, 0, nullptr)); }
};
#pragma GCC diagnostic pop

// The library's soname, fixed when the module is built (system_paths.cpp).
const char *crypto_library_name() noexcept;

// The crypto library's functions; null when the library cannot be loaded.
// The first call loads it, once for the process; it is never unloaded.
const crypto_library *crypto() noexcept;
// The same; when the library cannot be loaded, writes why under ident. That
// is the one line of a helper that fails for want of the library: none of
// its steps ran.
const crypto_library *crypto(const char *ident) noexcept;

}  // namespace vorlix::gm
