// SPDX-License-Identifier: LGPL-2.1-or-later
// SM2 encryption and signatures, and SM3 digests.
//
// Signatures are made over the bare SM3 digest of the message: no signer
// identity (Z value) enters the digest, so a peer verifies them with plain
// SM2 verification of SM3(message).
#include <openssl/core_names.h>
#include <openssl/params.h>

#include "gm/log.hpp"
#include "gm/openssl.hpp"
#include "gm/sm2/sm2_crypt.hpp"
#include "gm/sm2/sm2_key.hpp"

using namespace vorlix::gm;

namespace {

constexpr unsigned sm3_size = 32;

// The parameter list that selects SM3. OSSL_PARAM wants a mutable pointer,
// but the crypto library only reads set-parameters; both the name and the
// list are constants, so they live in read-only memory. The size is the
// length of the name, as for any UTF-8 parameter.
constexpr char sm3_name[] = "SM3";
const OSSL_PARAM sm3_digest_params[] = {
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DIGEST, const_cast<char *>(sm3_name), sizeof sm3_name - 1),
    OSSL_PARAM_END,
};

// A failing step's line, followed by the library's queued errors.
int fail_with_errors(const char *text)
{
    warn(sm2_ident, text);
    log_openssl_errors();
    return -1;
}

// The library runs an RSA or EC key through the same calls without
// complaint (an RSA ciphertext, an ECDSA signature): the key type is checked
// at the step that would otherwise go on with it.
bool is_sm2(const crypto_library &lib, EVP_PKEY *key)
{
    return lib.EVP_PKEY_is_a(key, "SM2") == 1;
}

// The log texts of one caller of the digest steps.
struct digest_texts {
    const char *create;
    const char *init;
    const char *update;
    const char *finish;
};

// SM3 of msg into digest (room for 32 bytes); the context is gone when this returns.
int sm3_digest(const unsigned char *msg, std::size_t msg_len, unsigned char *digest, unsigned *digest_len,
               const digest_texts &texts)
{
    const crypto_library *lib = crypto(sm2_ident);
    if (!lib)
        return -1;
    digest_ctx ctx(lib->EVP_MD_CTX_new());
    if (!ctx)
        return fail(sm2_ident, texts.create);
    if (lib->EVP_DigestInit_ex(ctx.get(), lib->EVP_sm3(), nullptr) <= 0)
        return fail(sm2_ident, texts.init);
    if (lib->EVP_DigestUpdate(ctx.get(), msg, msg_len) <= 0)
        return fail(sm2_ident, texts.update);
    if (lib->EVP_DigestFinal_ex(ctx.get(), digest, digest_len) <= 0)
        return fail(sm2_ident, texts.finish);
    return 0;
}

// One direction of SM2 encryption: the library's two calls and the log
// texts of its steps. A plaintext gets one byte more, so that a NUL always
// follows it.
struct sm2_direction {
    decltype(&::EVP_PKEY_encrypt_init) crypto_library::*init;
    decltype(&::EVP_PKEY_encrypt) crypto_library::*run;
    bool terminated;
    const char *no_context;
    const char *unsupported;
    const char *no_digest;
    const char *no_length;
    const char *failed;
};

constexpr sm2_direction encryption{
    &crypto_library::EVP_PKEY_encrypt_init,
    &crypto_library::EVP_PKEY_encrypt,
    false,
    "failed to create encryption context.",
    "SM2 encryption not supported in this OpenSSL version. Error: operation not supported for this keytype",
    "failed to set SM3 digest using set_params for encryption.",
    "failed to get ciphertext length.",
    "failed to encrypt data.",
};

constexpr sm2_direction decryption{
    &crypto_library::EVP_PKEY_decrypt_init,
    &crypto_library::EVP_PKEY_decrypt,
    true,
    "failed to create decryption context.",
    "SM2 decryption not supported in this OpenSSL version. Error: operation not supported for this keytype",
    "failed to set SM3 digest using set_params for decryption.",
    "failed to get plaintext length.",
    "failed to decrypt data.",
};

int sm2_crypt(const sm2_direction &direction, EVP_PKEY *key, const unsigned char *in, size_t in_len,
              unsigned char **out, size_t *out_len)
{
    if (!in || !key || !out || !out_len)
        return fail(sm2_ident, "invalid params.");
    const crypto_library *lib = crypto(sm2_ident);
    if (!lib)
        return -1;
    pkey_ctx ctx(lib->EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx)
        return fail(sm2_ident, direction.no_context);
    if ((lib->*direction.init)(ctx.get()) <= 0 || !is_sm2(*lib, key))
        return fail_with_errors(direction.unsupported);
    if (set_sm3_digest_param(ctx.get()) <= 0)
        return fail(sm2_ident, direction.no_digest);
    std::size_t size = 0;
    if ((lib->*direction.run)(ctx.get(), nullptr, &size, in, in_len) <= 0)
        return fail(sm2_ident, direction.no_length);
    const std::size_t room = direction.terminated ? size + 1 : size;
    crypto_bytes buffer(direction.terminated ? lib->zalloc(room) : lib->malloc(room), room);
    if (!buffer)
        return fail(sm2_ident, "failed to call OPENSSL_malloc.");
    if ((lib->*direction.run)(ctx.get(), buffer.get(), &size, in, in_len) <= 0)
        return fail(sm2_ident, direction.failed);
    if (direction.terminated)
        buffer.get()[size] = 0;
    *out_len = size;
    *out = buffer.release();
    return 0;
}

}  // namespace

extern "C" int sm2_encrypt(EVP_PKEY *key, const unsigned char *in, size_t in_len, unsigned char **out,
                           size_t *out_len)
{
    return sm2_crypt(encryption, key, in, in_len, out, out_len);
}

extern "C" int sm2_decrypt(EVP_PKEY *key, const unsigned char *in, size_t in_len, unsigned char **out,
                           size_t *out_len)
{
    return sm2_crypt(decryption, key, in, in_len, out, out_len);
}

extern "C" int sm2_sign(EVP_PKEY *key, const unsigned char *msg, size_t msg_len, unsigned char **sig_out,
                        size_t *sig_len)
{
    if (!key || !msg || !sig_out || !sig_len)
        return fail(sm2_ident, "invalid params.");
    unsigned char digest[sm3_size];
    unsigned digest_len = 0;
    static constexpr digest_texts texts{"failed to create digest context.", "failed to init SM3 digest.",
                                        "failed to update digest.", "failed to finalize digest."};
    if (sm3_digest(msg, msg_len, digest, &digest_len, texts) != 0)
        return -1;
    warnf(sm2_ident, "SM3 hash calculated: %u bytes", digest_len);

    const crypto_library *lib = crypto(sm2_ident);
    if (!lib)
        return -1;
    pkey_ctx ctx(lib->EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx)
        return fail(sm2_ident, "failed to create signature context.");
    if (lib->EVP_PKEY_sign_init(ctx.get()) <= 0)
        return fail(sm2_ident, "failed to init signature.");
    if (!is_sm2(*lib, key) || lib->EVP_PKEY_CTX_set_signature_md(ctx.get(), lib->EVP_sm3()) <= 0)
        return fail(sm2_ident, "failed to set SM3 digest for SM2 signature.");
    std::size_t size = 0;
    if (lib->EVP_PKEY_sign(ctx.get(), nullptr, &size, digest, digest_len) <= 0)
        return fail(sm2_ident, "failed to get signature length.");
    crypto_bytes signature(lib->malloc(size), size);
    if (!signature)
        return fail(sm2_ident, "failed to call OPENSSL_malloc.");
    if (lib->EVP_PKEY_sign(ctx.get(), signature.get(), &size, digest, digest_len) <= 0)
        return fail_with_errors("failed to sign data.");
    *sig_len = size;
    *sig_out = signature.release();
    return 0;
}

extern "C" int sm2_verify(EVP_PKEY *key, const unsigned char *msg, size_t msg_len, const unsigned char *sig,
                          size_t sig_len)
{
    if (!msg || !key || !sig)
        return fail(sm2_ident, "invalid params.");
    unsigned char digest[sm3_size];
    unsigned digest_len = 0;
    static constexpr digest_texts texts{
        "failed to create digest context for verification.", "failed to init SM3 digest for verification.",
        "failed to update digest for verification.", "failed to finalize digest for verification."};
    if (sm3_digest(msg, msg_len, digest, &digest_len, texts) != 0)
        return -1;
    warnf(sm2_ident, "SM3 hash calculated for verification: %u bytes", digest_len);

    const crypto_library *lib = crypto(sm2_ident);
    if (!lib)
        return -1;
    pkey_ctx ctx(lib->EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx)
        return fail(sm2_ident, "failed to create verification context.");
    if (lib->EVP_PKEY_verify_init(ctx.get()) <= 0)
        return fail(sm2_ident, "failed to init verification.");
    if (!is_sm2(*lib, key) || lib->EVP_PKEY_CTX_set_signature_md(ctx.get(), lib->EVP_sm3()) <= 0)
        return fail(sm2_ident, "failed to set SM3 digest for SM2 verification.");
    // A wrong signature (0) and an error (< 0) are refused alike.
    if (lib->EVP_PKEY_verify(ctx.get(), sig, sig_len, digest, digest_len) <= 0)
        return fail_with_errors("failed to verify signature.");
    return 0;
}

extern "C" int sm3_hash(const unsigned char *msg, size_t msg_len, unsigned char *digest)
{
    if (!msg || !digest)
        return fail(sm2_ident, "invalid params for sm3_hash.");
    static constexpr digest_texts texts{
        "failed to create digest context for sm3_hash.", "failed to init SM3 digest for sm3_hash.",
        "failed to update digest for sm3_hash.", "failed to finalize digest for sm3_hash."};
    unsigned digest_len = 0;
    return sm3_digest(msg, msg_len, digest, &digest_len, texts);
}

// A context exists, so the library is there.
extern "C" int set_sm3_digest_param(EVP_PKEY_CTX *ctx)
{
    const crypto_library *lib = crypto();
    return lib ? lib->EVP_PKEY_CTX_set_params(ctx, sm3_digest_params) : 0;
}

