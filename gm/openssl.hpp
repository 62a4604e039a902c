// SPDX-License-Identifier: LGPL-2.1-or-later
// Owners for the crypto library's objects and for byte buffers that may hold
// secrets, shared by the GM and token helpers. Objects are released through
// the loaded library (crypto_library.hpp): one that exists means the
// library is there.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "common/handle.hpp"
#include "common/secret.hpp"
#include "gm/crypto_library.hpp"

namespace vorlix::gm {

// Calls the library's function of that member on the object, if the
// library is there.
template <auto Member, class T>
void release_through_library(T *object) noexcept
{
    if (const crypto_library *lib = crypto())
        (lib->*Member)(object);
}

inline void free_cipher_ctx(EVP_CIPHER_CTX *ctx) noexcept
{
    release_through_library<&crypto_library::EVP_CIPHER_CTX_free>(ctx);
}
inline void free_digest_ctx(EVP_MD_CTX *ctx) noexcept
{
    release_through_library<&crypto_library::EVP_MD_CTX_free>(ctx);
}
inline void free_pkey_ctx(EVP_PKEY_CTX *ctx) noexcept
{
    release_through_library<&crypto_library::EVP_PKEY_CTX_free>(ctx);
}
inline void free_pkey(EVP_PKEY *key) noexcept
{
    release_through_library<&crypto_library::EVP_PKEY_free>(key);
}
inline void free_bio(BIO *bio) noexcept
{
    release_through_library<&crypto_library::BIO_free_all>(bio);
}

using cipher_ctx = handle<EVP_CIPHER_CTX, free_cipher_ctx>;
using digest_ctx = handle<EVP_MD_CTX, free_digest_ctx>;
using pkey_ctx = handle<EVP_PKEY_CTX, free_pkey_ctx>;
using pkey = handle<EVP_PKEY, free_pkey>;
using bio = handle<BIO, free_bio>;

inline void release_c(void *data) noexcept
{
    std::free(data);
}

inline void release_crypto(void *data) noexcept
{
    if (const crypto_library *lib = crypto())
        lib->free(data);
}

// The pass-phrase callback of every PEM read. Without one the library asks
// for a pass phrase itself, on the terminal or else from standard input:
// inside a login program that would show a prompt or consume the
// application's input. An encrypted text is refused like an unreadable one.
inline int refuse_pass_phrase(char *, int, int, void *) noexcept
{
    return -1;
}

// A buffer of size bytes from an allocator whose release function is
// Release. Unless it is handed out with release(), its bytes are wiped
// before the memory goes back: such buffers hold plaintexts and key texts.
template <void (*Release)(void *)>
class wiped_bytes {
public:
    wiped_bytes() noexcept = default;
    wiped_bytes(void *data, std::size_t size) noexcept : data_(static_cast<unsigned char *>(data)), size_(size) {}
    wiped_bytes(const wiped_bytes &) = delete;
    wiped_bytes &operator=(const wiped_bytes &) = delete;
    ~wiped_bytes() { reset(); }

    unsigned char *get() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

    // Gives the buffer to the caller, who releases it from now on.
    unsigned char *release() noexcept
    {
        unsigned char *data = data_;
        data_ = nullptr;
        size_ = 0;
        return data;
    }

    void reset() noexcept
    {
        if (data_) {
            wipe(data_, size_);
            Release(data_);
        }
        data_ = nullptr;
        size_ = 0;
    }

private:
    unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
};

// From calloc/malloc: the caller releases a handed-out buffer with free().
using c_bytes = wiped_bytes<release_c>;
// From the crypto library's allocator: the caller releases a handed-out
// buffer with OPENSSL_free().
using crypto_bytes = wiped_bytes<release_crypto>;

// A value on the stack that holds key material (a key schedule, a fresh
// key), wiped when it goes out of scope.
template <class T>
struct wiped_value {
    T value{};

    wiped_value() noexcept = default;
    wiped_value(const wiped_value &) = delete;
    wiped_value &operator=(const wiped_value &) = delete;
    ~wiped_value() { wipe(&value, sizeof value); }
};

}  // namespace vorlix::gm
