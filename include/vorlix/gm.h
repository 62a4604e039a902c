/* GM cryptography on OpenSSL 3: SM4 (ECB, CBC), SM2 keys, SM2 encryption
 * and signatures, SM3. Results are 0 or -1; out slots are written only on
 * success. */
#ifndef VORLIX_GM_H
#define VORLIX_GM_H

#include <stddef.h>

#include <openssl/evp.h>

#ifndef VORLIX_EXPORT
#define VORLIX_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* SM4. Output buffers come from calloc (free them) and are followed by a NUL. */
VORLIX_EXPORT int evp_deal(const EVP_CIPHER *cipher, int padding, int encrypt, const unsigned char *key,
                           const unsigned char *iv, const unsigned char *in, int in_len, unsigned char **out,
                           int *out_len);
VORLIX_EXPORT int sm4_ecb_encrypt(const unsigned char *key, const unsigned char *in, int in_len,
                                  unsigned char **out, int *out_len);
VORLIX_EXPORT int sm4_ecb_decrypt(const unsigned char *key, const unsigned char *in, int in_len,
                                  unsigned char **out, int *out_len);
VORLIX_EXPORT int sm4_cbc_encrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                                  int in_len, unsigned char **out, int *out_len);
VORLIX_EXPORT int sm4_cbc_decrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                                  int in_len, unsigned char **out, int *out_len);
VORLIX_EXPORT int generate_sm4_key(unsigned char *key);

/* SM2 keys. Keys are released with EVP_PKEY_free, texts with free. */
VORLIX_EXPORT int sm2_key_generate(EVP_PKEY **key_out);
VORLIX_EXPORT int sm2_get_public_key(EVP_PKEY *key, char **pem_out);
VORLIX_EXPORT int sm2_get_private_key(EVP_PKEY *key, char **pem_out);
VORLIX_EXPORT int sm2_public_key_create_by_string(const char *pem, EVP_PKEY **key_out);
VORLIX_EXPORT int sm2_private_key_create_by_string(const char *pem, EVP_PKEY **key_out);
VORLIX_EXPORT void printOpenSSLError(void);

/* SM2 operations and SM3. Buffers come from the crypto library's allocator
 * (OPENSSL_free). */
VORLIX_EXPORT int sm2_encrypt(EVP_PKEY *public_key, const unsigned char *plain, size_t plain_len,
                              unsigned char **cipher_out, size_t *cipher_len);
VORLIX_EXPORT int sm2_decrypt(EVP_PKEY *private_key, const unsigned char *cipher, size_t cipher_len,
                              unsigned char **plain_out, size_t *plain_len);
VORLIX_EXPORT int sm2_sign(EVP_PKEY *private_key, const unsigned char *msg, size_t msg_len,
                           unsigned char **sig_out, size_t *sig_len);
VORLIX_EXPORT int sm2_verify(EVP_PKEY *public_key, const unsigned char *msg, size_t msg_len,
                             const unsigned char *sig, size_t sig_len);
VORLIX_EXPORT int sm3_hash(const unsigned char *msg, size_t msg_len, unsigned char *digest);

#ifdef __cplusplus
}
#endif

#endif
