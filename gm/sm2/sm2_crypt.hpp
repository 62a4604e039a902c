// SPDX-License-Identifier: LGPL-2.1-or-later
// What sm2_crypt.cpp keeps inside the module beside the SM2 and SM3
// functions of <vorlix/gm.h>.
#pragma once

#include <openssl/evp.h>

#include <vorlix/gm.h>

extern "C" {

// Selects SM3 as the digest of an SM2 encryption or decryption context;
// returns what EVP_PKEY_CTX_set_params returns.
int set_sm3_digest_param(EVP_PKEY_CTX *ctx);

}
