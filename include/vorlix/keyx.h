/* Session key exchange with the daemon, and the RSA, AES and SM4 token
 * helpers beside it. Buffers handed out come from malloc unless a
 * function says otherwise. */
#ifndef VORLIX_KEYX_H
#define VORLIX_KEYX_H

#include <vorlix/context.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Key exchange: EncryptKey, then (from its reply handler) SetSymmetricKey. */
VORLIX_EXPORT int dbus_method_encryptKey(pam_handle_t *pamh, sd_bus *bus, const char *path, int alg_type,
                                         size_t count, const void *bytes, auth_ctx *ctx);
VORLIX_EXPORT int gen_sm2_pubkey(pam_handle_t *pamh, EVP_PKEY **key_out, const char *pem);
VORLIX_EXPORT char *gen_symmetric_key(auth_ctx *ctx);
VORLIX_EXPORT char *gen_symmetric_key_16(void);
/* The ciphertext comes from the crypto library's allocator (OPENSSL_free). */
VORLIX_EXPORT int sm2_encrypt_data(auth_ctx *ctx, const char *text, unsigned char **cipher_out);
VORLIX_EXPORT int encrypt_symmtric_key(auth_ctx *ctx, unsigned char **cipher_out, int *cipher_len);
VORLIX_EXPORT int dbus_method_set_symmetric_key(auth_ctx *ctx, const char *path, const unsigned char *cipher,
                                                int cipher_len);

/* Token helpers. */
VORLIX_EXPORT int gen_rsa_pubkey(pam_handle_t *pamh, RSA **key_out, const char *pem);
VORLIX_EXPORT int rsa_encrypt_data(auth_ctx *ctx, const char *text, unsigned char **cipher_out);
VORLIX_EXPORT int aes_cbc_encrypt(const unsigned char *in, int in_len, const unsigned char *key, int key_len,
                                  unsigned char **out, int *out_len);
VORLIX_EXPORT int sm4_encrypt(auth_ctx *ctx, const unsigned char *token, int token_len, const char *key,
                              unsigned char **out, int *out_len);

#ifdef __cplusplus
}
#endif

#endif
