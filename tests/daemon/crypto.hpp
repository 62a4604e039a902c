// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's side of the key exchange: an SM2 key pair whose public half
// goes out in EncryptKey, SM2 decryption of the symmetric key, and SM4-ECB
// decryption of tokens. The encrypting halves serve the tests that play the
// module.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "common/handle.hpp"

namespace vorlix::test_daemon {

using pkey_ptr = handle<EVP_PKEY, EVP_PKEY_free>;

struct crypto_result {
    bool ok = false;
    std::string data;   // the output bytes when ok
    std::string error;  // OpenSSL's reason otherwise
};

pkey_ptr generate_sm2_key();
std::string public_key_pem(EVP_PKEY *key);
pkey_ptr read_public_key(const std::string &pem);

crypto_result sm2_encrypt(EVP_PKEY *public_key, const std::string &plain);
crypto_result sm2_decrypt(EVP_PKEY *private_key, const std::string &cipher);
crypto_result sm4_ecb_encrypt(const std::string &key, const std::string &plain);
crypto_result sm4_ecb_decrypt(const std::string &key, const std::string &cipher);

}  // namespace vorlix::test_daemon
