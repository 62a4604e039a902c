// SPDX-License-Identifier: LGPL-2.1-or-later
/* The per-call authentication context and the records it holds.
 *
 * One auth_ctx lives for each call of pam_sm_authenticate; callers of the
 * exported helpers (key exchange, token delivery) may also create one of
 * their own, zero-filled, with at least pamh, bus and session_path set. */
#ifndef VORLIX_CONTEXT_H
#define VORLIX_CONTEXT_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <termios.h>

#include <openssl/types.h>
#include <security/pam_modules.h>
#include <systemd/sd-bus.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef VORLIX_EXPORT
#define VORLIX_EXPORT __attribute__((visibility("default")))
#endif

/* Capacity of every text area of the context: 255 characters and a NUL. */
#define VORLIX_TEXT_SIZE 256
/* Number of limit slots: slot n belongs to the type whose flag is bit n. */
#define VORLIX_LIMIT_SLOTS 7
/* Capacity of a limit's unlock time: 258 characters and a NUL. */
#define VORLIX_UNLOCK_TIME_SIZE 259

/* Attempt limits of one authentication type, as the daemon reports them. */
typedef struct limit_info {
    int32_t max_tries;
    int32_t num_failures;
    uint8_t locked;
    char unlock_time[VORLIX_UNLOCK_TIME_SIZE];
} limit_info;

/* One element of a session's factor list (bus type "(iiib)"). */
typedef struct factor_info {
    int32_t auth_type;
    int32_t priority;
    int32_t input_type;
    int32_t required;
} factor_info;

/* A session's factors and the order in which they are asked for. Both
 * arrays come from malloc and hold count entries. */
typedef struct factors_state {
    int32_t is_mfa;
    int32_t count;
    int32_t *order;      /* indexes into items, highest priority first */
    factor_info *items;  /* in the daemon's order */
} factors_state;

/* The daemon's public-key information for the key-exchange helpers. The
 * caller that starts an exchange creates and releases this record and its
 * members (alg_flags and pubkey_pem with free, the keys with their
 * library's release functions). */
typedef struct key_info {
    int32_t alg_type;
    int32_t *alg_flags;
    char *pubkey_pem;
    EVP_PKEY *sm2_key;
    RSA *rsa_key;
} key_info;

typedef struct auth_ctx {
    pam_handle_t *pamh;
    sd_bus *bus;                                 /* owned */
    struct termios *saved_tty;                   /* owned, or NULL */
    char session_path[VORLIX_TEXT_SIZE];
    char username[VORLIX_TEXT_SIZE];
    char prompt[VORLIX_TEXT_SIZE];
    char *token;                                 /* owned secret, or NULL */
    pthread_t token_thread;                      /* 0: none */
    int32_t current_auth_type;
    limit_info limits[VORLIX_LIMIT_SLOTS];
    int32_t failed_types[VORLIX_LIMIT_SLOTS];
    int32_t failed_count;
    factors_state *factors;                      /* owned, or NULL */
    int32_t result;                              /* accessed atomically; -1 undecided */
    int32_t result_pending;                      /* accessed atomically */
    int32_t get_result_value;                    /* accessed atomically */
    key_info *key;                               /* not owned */
    char *symmetric_key;                         /* owned secret, or NULL */

    /* Kept by the module for its own use; zero in a fresh record. */
    union {
        unsigned char bytes[VORLIX_TEXT_SIZE + sizeof(pthread_mutex_t) + sizeof(void *)];
        pthread_mutex_t align_mutex;
        void *align_pointer;
    } module_private;
} auth_ctx;

/* The caller's debug switch: one byte for the whole process. While it is
 * on, every call of the module and every exported function writes its
 * debug lines; a call given the module's debug option writes them whatever
 * the switch says. Only callers write the switch: the option never changes
 * it, and get_debug_flag returns what the caller set. */
VORLIX_EXPORT void set_debug_flag(int flag);
VORLIX_EXPORT uint8_t get_debug_flag(void);

/* A zero-filled block of size bytes; aborts the process when memory is
 * short, so it never returns NULL. */
VORLIX_EXPORT void *dalloc(size_t size);

/* A pam_set_data clean-up for secret text: wipes the text, then frees it. */
VORLIX_EXPORT void cleanup_data(pam_handle_t *pamh, void *data, int status);

#ifdef __cplusplus
}
#endif

#endif
