// SPDX-License-Identifier: LGPL-2.1-or-later
/* Session key exchange with the daemon, and the RSA, AES and SM4 token
 * helpers beside it. Each function says which deallocator releases the
 * buffers it hands out. No PEM read asks for a pass phrase: an encrypted
 * text is refused like an unreadable one. */
#ifndef VORLIX_KEYX_H
#define VORLIX_KEYX_H

#include <vorlix/context.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Key exchange: EncryptKey, then (from its reply handler) SetSymmetricKey.
 *
 * dbus_method_encryptKey sends EncryptKey(alg_type, bytes) to the session
 * at path: 0 when the call is under way, -1 when ctx has no key_info (ctx->key),
 * 1 when the call could not be built or sent. Run the bus connection's
 * event processing afterwards; the reply handler then fills ctx->key and
 * delivers a new symmetric key by itself:
 *   key->alg_type    the reply's algorithm type
 *   key->alg_flags   a copy of the reply's flags, from malloc
 *   key->pubkey_pem  a copy of the reply's PEM text, from malloc
 *   key->sm2_key     the SM2 key of that text, or NULL when it is none
 *   ctx->symmetric_key  the new key, drawn once the reply has been read
 *                    whole; it stays also when it could not be encrypted
 *                    under the reply's key or the daemon refused it or did
 *                    not answer in time (a key the daemon lacks encrypts
 *                    nothing it can read), until the next exchange
 *                    replaces it or the context's teardown wipes it
 * The handler itself releases each key_info member that it replaces (free()
 * for the copies, EVP_PKEY_free() for the key). The caller owns the
 * key_info and releases what is left in it at the end: alg_flags and
 * pubkey_pem with free(), sm2_key with EVP_PKEY_free(), rsa_key with
 * RSA_free(). ctx->symmetric_key belongs to the context (wiped and freed by
 * its teardown). The handler runs inside the caller's processing of the
 * connection, and its SetSymmetricKey waits there as
 * dbus_method_set_symmetric_key does. */
VORLIX_EXPORT int dbus_method_encryptKey(pam_handle_t *pamh, sd_bus *bus, const char *path, int alg_type,
                                         size_t count, const void *bytes, auth_ctx *ctx);
/* The SM2 public key of a PEM text in *key_out (release with
 * EVP_PKEY_free()); 0, or -1 with *key_out unchanged. */
VORLIX_EXPORT int gen_sm2_pubkey(pam_handle_t *pamh, EVP_PKEY **key_out, const char *pem);
/* A new key text: 16 random decimal digits and a NUL, from malloc (wipe it,
 * then free()); NULL when memory is short or the random source fails. */
VORLIX_EXPORT char *gen_symmetric_key(auth_ctx *ctx);
VORLIX_EXPORT char *gen_symmetric_key_16(void);
/* The SM2 ciphertext of text (without its NUL) under ctx->key->sm2_key in
 * *cipher_out; returns its length, or -1 with *cipher_out unchanged. The
 * ciphertext comes from the crypto library's allocator: OPENSSL_free(). */
VORLIX_EXPORT int sm2_encrypt_data(auth_ctx *ctx, const char *text, unsigned char **cipher_out);
/* Draws a new symmetric key into ctx->symmetric_key (the earlier one is
 * wiped and freed) and encrypts it with sm2_encrypt_data: the ciphertext in
 * *cipher_out (OPENSSL_free()), its length returned and in *cipher_len; -1
 * on failure. */
VORLIX_EXPORT int encrypt_symmtric_key(auth_ctx *ctx, unsigned char **cipher_out, int *cipher_len);
/* SetSymmetricKey(cipher) on the session at path, waiting at most 10 s: 0
 * when the daemon accepted it, 1 otherwise. It waits as the calls of
 * <vorlix/bus.h> wait: as sd_bus_call, leaving the caller's handlers and
 * messages to the caller, failed by a signal handler that interrupts it,
 * not cancelled inside. The ciphertext is borrowed. */
VORLIX_EXPORT int dbus_method_set_symmetric_key(auth_ctx *ctx, const char *path, const unsigned char *cipher,
                                                int cipher_len);

/* Token helpers.
 *
 * gen_rsa_pubkey reads an RSA public key from a PEM text labelled PUBLIC
 * KEY or RSA PUBLIC KEY. When a key is read, the key *key_out held is
 * released with RSA_free() and replaced; otherwise (another key type, no
 * header, a damaged or encrypted text) *key_out is unchanged. Returns 0,
 * -1 only when no memory I/O object could be made. Release the key with
 * RSA_free(). */
VORLIX_EXPORT int gen_rsa_pubkey(pam_handle_t *pamh, RSA **key_out, const char *pem);
/* RSA PKCS#1 v1.5 encryption of text (without its NUL) under
 * ctx->key->rsa_key: returns the ciphertext length (the key's size), or -1.
 * Once the key is there, *cipher_out receives a buffer from calloc of the
 * key's size, also when the encryption then fails: release it with free(). */
VORLIX_EXPORT int rsa_encrypt_data(auth_ctx *ctx, const char *text, unsigned char **cipher_out);
/* AES-CBC with a zero IV and PKCS#7 padding of in_len bytes (0 to
 * INT_MAX - 16) under a key of key_len bytes (16, 24 or 32; another length
 * is refused, whether key holds key_len bytes is not checked). *out_len gets
 * the padded length 16 * (in_len / 16 + 1) before the key is examined,
 * also when the key is then refused; *out gets a buffer from calloc
 * (free()) on success only. */
VORLIX_EXPORT int aes_cbc_encrypt(const unsigned char *in, int in_len, const unsigned char *key, int key_len,
                                  unsigned char **out, int *out_len);
/* SM4-ECB with padding of token_len bytes under the first 16 bytes of the
 * key text (a shorter text is refused): 16 * (token_len / 16 + 1) bytes in
 * *out, from calloc (free()), and their count in *out_len; -1 with both
 * slots unchanged on failure. */
VORLIX_EXPORT int sm4_encrypt(auth_ctx *ctx, const unsigned char *token, int token_len, const char *key,
                              unsigned char **out, int *out_len);

#ifdef __cplusplus
}
#endif

#endif
