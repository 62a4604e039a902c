// SPDX-License-Identifier: LGPL-2.1-or-later
/* GM cryptography on OpenSSL 3: SM4 (ECB, CBC), SM2 keys, SM2 encryption
 * and signatures, SM3.
 *
 * Every function returns 0 on success and -1 on failure, and writes its out
 * slots only on success: after a failure they hold what they held before,
 * and nothing is left allocated. Failures are written to the system log at
 * LOG_WARNING under the idents "vorlix-authenticate/evp" (SM4) and
 * "vorlix-authenticate/sm2" (SM2, SM3); no line carries a key, a plaintext
 * or a ciphertext. The host's own log settings (openlog) are left alone.
 *
 * Who releases what the functions hand out:
 *   SM4 output buffers           free()
 *   SM2 keys                     EVP_PKEY_free()
 *   SM2 key texts (PEM)          free()
 *   SM2 ciphertexts, plaintexts
 *   and signatures               OPENSSL_free() (the crypto library's
 *                                allocator)
 *
 * No function ever asks for a pass phrase: an encrypted key text is
 * refused like an unreadable one. */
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

/* Raw keys, IVs and digests: a pointer without a length, whose size is
 * fixed by the function:
 *   evp_deal             key: the cipher's key length (EVP_CIPHER_key_length;
 *                        16 bytes for SM4); iv: its IV length (16 bytes for
 *                        SM4-CBC), NULL for a cipher without one (ECB)
 *   sm4_*_encrypt/decrypt  key: 16 bytes; iv (CBC): 16 bytes
 *   generate_sm4_key     key: room for 16 bytes
 *   sm3_hash             digest: room for 32 bytes
 * Nothing checks these sizes, and nothing can: the functions read or write
 * the whole size from the pointer (a NULL key is refused). A shorter buffer
 * is read or written past its end: "" given as an SM4 key is read 15 bytes
 * beyond its NUL. A key is bytes, not a NUL-terminated text: every byte
 * value is key material, 0 included.
 *
 * SM4.
 *
 * evp_deal runs one whole encryption (encrypt 1) or decryption (encrypt 0)
 * of in_len bytes with cipher, with the cipher's standard padding (a
 * padding argument of 0 or less keeps it too). key, iv and in are bytes:
 * any value, a first byte of 0 included, is accepted; key and iv are of
 * the sizes above. in_len must be 0 to INT_MAX - 32.
 *
 * On success *out is a new buffer from calloc (release it with free())
 * holding the *out_len result bytes followed by one NUL byte. Encrypting n
 * bytes gives 16 * (n / 16 + 1) bytes; decryption gives the plaintext
 * without its padding, and fails on a length that is not a whole number of
 * blocks or on bad padding (a wrong key, damaged data). */
VORLIX_EXPORT int evp_deal(const EVP_CIPHER *cipher, int padding, int encrypt, const unsigned char *key,
                           const unsigned char *iv, const unsigned char *in, int in_len, unsigned char **out,
                           int *out_len);
/* evp_deal with SM4 in ECB or CBC mode; key: 16 bytes, iv: 16 bytes, not
 * checked (see above). */
VORLIX_EXPORT int sm4_ecb_encrypt(const unsigned char *key, const unsigned char *in, int in_len,
                                  unsigned char **out, int *out_len);
VORLIX_EXPORT int sm4_ecb_decrypt(const unsigned char *key, const unsigned char *in, int in_len,
                                  unsigned char **out, int *out_len);
VORLIX_EXPORT int sm4_cbc_encrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                                  int in_len, unsigned char **out, int *out_len);
VORLIX_EXPORT int sm4_cbc_decrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                                  int in_len, unsigned char **out, int *out_len);
/* Writes 16 random bytes, each uniform over 0..255, to key, which must
 * have room for them (not checked; no NUL follows them). -1: key is NULL
 * or the random source failed; the buffer is then no key. Nothing is
 * logged. */
VORLIX_EXPORT int generate_sm4_key(unsigned char *key);

/* SM2 keys.
 *
 * sm2_key_generate: a new SM2 key pair in *key_out (EVP_PKEY_free()).
 * sm2_get_public_key, sm2_get_private_key: the key's public PEM text
 * (SubjectPublicKeyInfo; also logged) or private PEM text (unencrypted
 * PKCS#8; never logged), NUL-terminated, in *pem_out (free()).
 * sm2_public_key_create_by_string, sm2_private_key_create_by_string: the
 * SM2 key of a PEM text in *key_out (EVP_PKEY_free()). A text that is no
 * key, a key of another type (RSA, P-256) and an encrypted text are
 * refused. After a load the calling thread's OpenSSL error queue is empty.
 * printOpenSSLError: empties the calling thread's error queue, logs nothing. */
VORLIX_EXPORT int sm2_key_generate(EVP_PKEY **key_out);
VORLIX_EXPORT int sm2_get_public_key(EVP_PKEY *key, char **pem_out);
VORLIX_EXPORT int sm2_get_private_key(EVP_PKEY *key, char **pem_out);
VORLIX_EXPORT int sm2_public_key_create_by_string(const char *pem, EVP_PKEY **key_out);
VORLIX_EXPORT int sm2_private_key_create_by_string(const char *pem, EVP_PKEY **key_out);
VORLIX_EXPORT void printOpenSSLError(void);

/* SM2 operations and SM3. The keys are borrowed and must be SM2 keys (any
 * other type is refused): the public part encrypts and verifies, the
 * private part decrypts and signs.
 *
 * sm2_encrypt: the SM2 ciphertext (DER: x, y, SM3 hash, data) of plain_len
 * bytes, different on every call; plain_len must be at least 1.
 * sm2_decrypt: the plaintext, followed by one NUL byte not counted in
 * *plain_len.
 * sm2_sign: an SM2 signature (DER: r, s) over SM3(msg) itself; no signer
 * identity (Z value) is hashed in. Logs "SM3 hash calculated: 32 bytes".
 * sm2_verify: 0 when sig is a valid signature of that kind over msg; logs
 * "SM3 hash calculated for verification: 32 bytes".
 * The buffers of sm2_encrypt, sm2_decrypt and sm2_sign come from the crypto
 * library's allocator: release them with OPENSSL_free().
 *
 * sm3_hash: the 32-byte SM3 digest of msg_len bytes (0 allowed) into
 * digest, which must have room for 32 bytes (not checked). */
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
