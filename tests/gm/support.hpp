// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared pieces of the GM and token helper tests: byte texts, the openssl
// command-line tool as an independent peer, a PAM handle for pam_syslog, and
// a fixture that checks that no secret of a test reaches the log.
#pragma once

#include <security/pam_appl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <deque>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "tests/harness/log_capture.hpp"
#include "tests/harness/temp_dir.hpp"

namespace vorlix::test::gm {

inline constexpr char evp_ident[] = "vorlix-authenticate/evp";
inline constexpr char sm2_ident[] = "vorlix-authenticate/sm2";

using bytes = std::string;

std::string hex(const bytes &data);
bytes unhex(const std::string &text);
inline bytes as_bytes(const unsigned char *data, std::size_t size)
{
    return bytes(reinterpret_cast<const char *>(data), size);
}
inline const unsigned char *u8(const bytes &data)
{
    return reinterpret_cast<const unsigned char *>(data.data());
}

// Owners of what the helpers hand out.
struct free_deleter {
    void operator()(void *data) const { std::free(data); }
};
struct crypto_free_deleter {
    void operator()(void *data) const { OPENSSL_free(data); }
};
struct pkey_deleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
template <class T>
using c_owned = std::unique_ptr<T, free_deleter>;
template <class T>
using crypto_owned = std::unique_ptr<T, crypto_free_deleter>;
using owned_pkey = std::unique_ptr<EVP_PKEY, pkey_deleter>;

// Runs the openssl tool with args (no shell); its output and errors go to
// a file in dir. Returns the exit status, -1 when it did not run.
struct tool_result {
    int status;
    std::string output;
};
tool_result openssl(const temp_dir &dir, const std::vector<std::string> &args);

// Key pairs made by the openssl tool: key.pem (private, PKCS#8) and
// pub.pem (SubjectPublicKeyInfo), under dir with the given prefix.
struct tool_key {
    std::string private_file;
    std::string public_file;
    std::string private_pem;
    std::string public_pem;
};
tool_key tool_genpkey(const temp_dir &dir, const std::string &prefix, const std::vector<std::string> &options);

// The log capture, a temp folder, and a list of secrets that no captured
// line may contain, raw or as hex text; checked when the test ends.
class fixture : public ::testing::Test {
protected:
    void TearDown() override;
    // Registers a secret and returns it.
    const bytes &secret(const bytes &value);
    // Registers a private key's PEM text and each of its base64 lines.
    void secret_pem(const std::string &pem);
    // Lines of exactly this text written under ident at LOG_WARNING.
    std::size_t warnings(const std::string &ident, const std::string &text) const;

    log_capture cap;
    temp_dir dir;

private:
    std::deque<bytes> secrets_;  // references to its entries stay valid
};

}  // namespace vorlix::test::gm
