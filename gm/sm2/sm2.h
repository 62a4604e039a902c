// SPDX-License-Identifier: LGPL-2.1-or-later
/* Internal declarations of the SM2/SM3 unit. The exported functions are
 * declared in <vorlix/gm.h>; the two below stay inside the module. */
#ifndef VORLIX_PKG_GM_SM2_H
#define VORLIX_PKG_GM_SM2_H

#include <openssl/evp.h>

#include <vorlix/gm.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes every entry of this thread's error queue as one line
 * "OpenSSL Error: <text>", oldest first, and leaves the queue empty. */
void log_openssl_errors(void);

/* Selects SM3 as the digest of an SM2 encryption or decryption context;
 * returns what EVP_PKEY_CTX_set_params returns. */
int set_sm3_digest_param(EVP_PKEY_CTX *ctx);

#ifdef __cplusplus
}
#endif

#endif
