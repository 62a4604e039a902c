// SPDX-License-Identifier: LGPL-2.1-or-later
// SM2 keys: generation, PEM texts of both halves, loading from PEM, and the
// crypto library's error queue in the log.
#include <cstdlib>

#include "gm/log.hpp"
#include "gm/openssl.hpp"
#include "gm/sm2/sm2_key.hpp"

using namespace vorlix::gm;

namespace {

// The whole content of a memory BIO as a NUL-terminated text from malloc.
// A text that fails half-way is wiped: it may be a private key.
int take_pem(const crypto_library &lib, BIO *source, char **pem_out)
{
    const int pending = lib.pending(source);
    if (pending <= 0)
        return fail(sm2_ident, "failed to call BIO_pending.");
    const std::size_t size = static_cast<std::size_t>(pending) + 1;
    c_bytes text(std::malloc(size), size);
    if (!text)
        return fail(sm2_ident, "failed to call malloc.");
    const int got = lib.BIO_read(source, text.get(), pending);
    if (got <= 0)
        return fail(sm2_ident, "failed to call BIO_read.");
    text.get()[got] = 0;
    *pem_out = reinterpret_cast<char *>(text.release());
    return 0;
}

// A memory BIO holding pem, for the PEM readers; null after its line.
bio pem_source(const crypto_library &lib, const char *pem)
{
    bio source(lib.BIO_new(lib.BIO_s_mem()));
    if (!source) {
        warn(sm2_ident, "failed to call BIO_new.");
        return source;
    }
    if (lib.BIO_puts(source.get(), pem) <= 0) {
        warn(sm2_ident, "failed to call BIO_puts.");
        source.reset();
    }
    return source;
}

// The readers' errors are not reported for a public key, and are reported
// once for a private one; left queued, they would show up later as another
// helper's. Every load ends with an empty queue.
struct error_queue_cleared {
    explicit error_queue_cleared(const crypto_library &library) : lib(library) {}
    error_queue_cleared(const error_queue_cleared &) = delete;
    error_queue_cleared &operator=(const error_queue_cleared &) = delete;
    ~error_queue_cleared() { lib.ERR_clear_error(); }
    const crypto_library &lib;
};

// A memory BIO for a PEM text to be written into; null after its line.
bio pem_sink(const crypto_library &lib)
{
    bio sink(lib.BIO_new(lib.BIO_s_mem()));
    if (!sink)
        warn(sm2_ident, "failed to call BIO_new.");
    return sink;
}

}  // namespace

// Without the library there is no queue: nothing to write.
extern "C" void log_openssl_errors(void)
{
    const crypto_library *lib = crypto();
    if (!lib)
        return;
    char text[256];
    for (unsigned long code = lib->ERR_get_error(); code != 0; code = lib->ERR_get_error()) {
        lib->ERR_error_string_n(code, text, sizeof text);
        warnf(sm2_ident, "OpenSSL Error: %s", text);
    }
}

// Empties the error queue without writing it anywhere.
extern "C" void printOpenSSLError(void)
{
    const crypto_library *lib = crypto();
    if (!lib)
        return;
    bio sink(lib->BIO_new(lib->BIO_s_mem()));
    if (sink)
        lib->ERR_print_errors(sink.get());
    else
        lib->ERR_clear_error();
}

extern "C" int sm2_key_generate(EVP_PKEY **key_out)
{
    if (!key_out)
        return fail(sm2_ident, "invalid params.");
    const crypto_library *lib = crypto(sm2_ident);
    if (!lib)
        return -1;
    lib->OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    pkey_ctx ctx(lib->EVP_PKEY_CTX_new_id(EVP_PKEY_SM2, nullptr));
    if (!ctx)
        return fail(sm2_ident, "failed to create SM2 PKEY context.");
    if (lib->EVP_PKEY_keygen_init(ctx.get()) <= 0)
        return fail(sm2_ident, "failed to init SM2 keygen.");
    EVP_PKEY *raw = nullptr;
    const int generated = lib->EVP_PKEY_keygen(ctx.get(), &raw);
    pkey made(raw);
    if (generated <= 0)
        return fail(sm2_ident, "failed to generate SM2 key pair.");
    *key_out = made.release();
    return 0;
}

extern "C" int sm2_get_public_key(EVP_PKEY *key, char **pem_out)
{
    if (!key || !pem_out)
        return fail(sm2_ident, "invalid param.");
    const crypto_library *lib = crypto(sm2_ident);
    if (!lib)
        return -1;
    bio sink = pem_sink(*lib);
    if (!sink)
        return -1;
    if (lib->PEM_write_bio_PUBKEY(sink.get(), key) <= 0)
        // The writer is PEM_write_bio_PUBKEY; the line is a published log
        // text, kept as it is: administrators' filters match it.
        return fail(sm2_ident, "failed to call PEM_write_bio_EC_PUBKEY.");
    if (take_pem(*lib, sink.get(), pem_out) != 0)
        return -1;
    warnf(sm2_ident, "public key:%s", *pem_out);
    return 0;
}

extern "C" int sm2_get_private_key(EVP_PKEY *key, char **pem_out)
{
    if (!key || !pem_out)
        return fail(sm2_ident, "invalid params.");
    const crypto_library *lib = crypto(sm2_ident);
    if (!lib)
        return -1;
    bio sink = pem_sink(*lib);
    if (!sink)
        return -1;
    lib->ERR_clear_error();
    if (lib->PEM_write_bio_PrivateKey(sink.get(), key, nullptr, nullptr, 0, nullptr, nullptr) <= 0) {
        log_openssl_errors();
        return fail(sm2_ident, "failed to call PEM_write_bio_PrivateKey.");
    }
    return take_pem(*lib, sink.get(), pem_out);
}

extern "C" int sm2_public_key_create_by_string(const char *pem, EVP_PKEY **key_out)
{
    if (!pem || !key_out)
        return fail(sm2_ident, "invalid params.");
    const crypto_library *lib = crypto(sm2_ident);
    if (!lib)
        return -1;
    error_queue_cleared on_return(*lib);
    bio source = pem_source(*lib, pem);
    if (!source)
        return -1;
    pkey key(lib->PEM_read_bio_PUBKEY(source.get(), nullptr, refuse_pass_phrase, nullptr));
    if (!key)
        return fail(sm2_ident, "failed to read public key with PEM_read_bio_PUBKEY");
    if (!lib->EVP_PKEY_is_a(key.get(), "SM2"))
        return fail(sm2_ident, "public key type not recognized by EVP_PKEY_is_a");
    *key_out = key.release();
    return 0;
}

extern "C" int sm2_private_key_create_by_string(const char *pem, EVP_PKEY **key_out)
{
    if (!pem || !key_out)
        return fail(sm2_ident, "invalid params.");
    const crypto_library *lib = crypto(sm2_ident);
    if (!lib)
        return -1;
    error_queue_cleared on_return(*lib);
    bio source = pem_source(*lib, pem);
    if (!source)
        return -1;
    pkey key(lib->PEM_read_bio_PrivateKey(source.get(), nullptr, refuse_pass_phrase, nullptr));
    if (!key) {
        warn(sm2_ident, "failed to read private key with PEM_read_bio_PrivateKey");
        log_openssl_errors();
        return -1;
    }
    if (!lib->EVP_PKEY_is_a(key.get(), "SM2"))
        return fail(sm2_ident, "Key type not recognized by EVP_PKEY_is_a");
    *key_out = key.release();
    return 0;
}
