// SPDX-License-Identifier: LGPL-2.1-or-later
/* Sends a token to the authentication daemon encrypted under a session key
 * of its own, as a program that uses the module's helpers does it:
 *
 *   1. open a connection to the system bus and a session (Authenticate);
 *   2. start the key exchange (EncryptKey) and run the connection until its
 *      reply has been handled: the handler keeps the daemon's public key,
 *      draws the symmetric key and hands it over (SetSymmetricKey);
 *   3. send the token (SetToken), end the session and release everything.
 *
 * Usage: vorlix-keyx-example [-d] [-c PAM-CONFDIR] USER < TOKEN
 *
 * The token is read from standard input (one line), so that it never shows
 * in the process list. -d switches the module's debug lines on; -c names
 * the folder of the PAM service file "vorlix-keyx-example". */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <security/pam_appl.h>

#include <vorlix/authentication.h>

#define SERVICE "vorlix-keyx-example"
#define AUTH_TYPE_PASSWORD 1
#define ALG_TYPE_SM2 1
/* How long the exchange may take at most: the daemon has 10 s to accept the key. */
#define EXCHANGE_SECONDS 15

static int no_conversation(int count, const struct pam_message **messages, struct pam_response **responses,
                           void *data)
{
    (void)count;
    (void)messages;
    (void)responses;
    (void)data;
    return PAM_CONV_ERR;
}

static uint64_t now_us(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
}

/* Runs the connection until the EncryptKey reply has been handled. The
 * handler draws the symmetric key before it sends it, and the key is there
 * once sd_bus_process has returned from the handler. */
static int run_exchange(auth_ctx *ctx)
{
    const uint64_t deadline = now_us() + EXCHANGE_SECONDS * 1000000ull;
    while (!ctx->symmetric_key) {
        int status = sd_bus_process(ctx->bus, NULL);
        if (status < 0) {
            fprintf(stderr, "processing the connection failed: %s\n", strerror(-status));
            return -1;
        }
        if (status > 0)
            continue;
        const uint64_t now = now_us();
        if (now >= deadline) {
            fprintf(stderr, "the daemon did not answer EncryptKey\n");
            return -1;
        }
        status = sd_bus_wait(ctx->bus, deadline - now);
        if (status < 0 && status != -EINTR) {
            fprintf(stderr, "waiting on the connection failed: %s\n", strerror(-status));
            return -1;
        }
    }
    if (!ctx->key->sm2_key) {
        fprintf(stderr, "the daemon offered no usable SM2 public key\n");
        return -1;
    }
    return 0;
}

/* One line of standard input without its line break, or NULL. */
static char *read_token(void)
{
    char *line = NULL;
    size_t capacity = 0;
    ssize_t length = getline(&line, &capacity, stdin);
    if (length < 0) {
        free(line);
        return NULL;
    }
    if (length > 0 && line[length - 1] == '\n')
        line[--length] = '\0';
    return line;
}

static void release_secret(char *text, size_t capacity)
{
    if (text) {
        OPENSSL_cleanse(text, capacity ? capacity : strlen(text));
        free(text);
    }
}

int main(int argc, char **argv)
{
    const char *confdir = NULL;
    int option;
    while ((option = getopt(argc, argv, "dc:")) != -1) {
        switch (option) {
        case 'd':
            set_debug_flag(1);
            break;
        case 'c':
            confdir = optarg;
            break;
        default:
            fprintf(stderr, "usage: %s [-d] [-c PAM-CONFDIR] USER < TOKEN\n", argv[0]);
            return 2;
        }
    }
    if (optind + 1 != argc) {
        fprintf(stderr, "usage: %s [-d] [-c PAM-CONFDIR] USER < TOKEN\n", argv[0]);
        return 2;
    }
    const char *user = argv[optind];

    char *token = read_token();
    if (!token || !*token) {
        fprintf(stderr, "no token on standard input\n");
        release_secret(token, 0);
        return 2;
    }
    const size_t token_size = strlen(token) + 1;

    int result = 1;
    const struct pam_conv conversation = {no_conversation, NULL};
    pam_handle_t *pamh = NULL;
    key_info *key = calloc(1, sizeof *key);
    auth_ctx *ctx = calloc(1, sizeof *ctx);
    int pam_status = pam_start_confdir(SERVICE, user, &conversation, confdir, &pamh);
    if (pam_status != PAM_SUCCESS || !key || !ctx) {
        fprintf(stderr, "cannot set up the PAM handle or the context\n");
        goto out;
    }
    ctx->pamh = pamh;
    ctx->key = key;

    int status = sd_bus_open_system(&ctx->bus);
    if (status < 0) {
        fprintf(stderr, "cannot connect to the system bus: %s\n", strerror(-status));
        goto out;
    }
    if (dbus_method_authenticate(ctx, user, AUTH_TYPE_PASSWORD, APP_KIND_OTHER, ctx->session_path) != 0) {
        fprintf(stderr, "the daemon opened no session for %s\n", user);
        goto out;
    }
    if (dbus_method_encryptKey(pamh, ctx->bus, ctx->session_path, ALG_TYPE_SM2, 0, NULL, ctx) != 0) {
        fprintf(stderr, "cannot start the key exchange\n");
        goto out;
    }
    if (run_exchange(ctx) != 0)
        goto out;
    if (dbus_method_setToken(ctx, ctx->session_path, AUTH_TYPE_PASSWORD, token) != 1) {
        fprintf(stderr, "cannot send the token\n");
        goto out;
    }
    /* The daemon takes its calls in order: once End has been answered it
     * has the token, and the reply to SetToken is queued here. */
    if (dbus_method_end(ctx, ctx->session_path, -1) != 0) {
        fprintf(stderr, "cannot end the session\n");
        goto out;
    }
    while ((status = sd_bus_process(ctx->bus, NULL)) > 0)
        ;
    result = status < 0 ? 1 : 0;

out:
    release_secret(token, token_size);
    if (ctx) {
        if (ctx->bus)
            ctx->bus = sd_bus_flush_close_unref(ctx->bus);
        release_secret(ctx->symmetric_key, 0);
        free(ctx);
    }
    if (key) {
        /* The exchange fills these; rsa_key belongs to the RSA helpers and
         * stays unset here. */
        free(key->alg_flags);
        free(key->pubkey_pem);
        EVP_PKEY_free(key->sm2_key);
        free(key);
    }
    if (pamh)
        pam_end(pamh, result == 0 ? PAM_SUCCESS : PAM_SYSTEM_ERR);
    return result;
}
