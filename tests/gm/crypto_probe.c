// SPDX-License-Identifier: LGPL-2.1-or-later
/* A host of the module that does not link the crypto library itself, for
 * the tests of its loading on first use:
 *
 *   vorlix-crypto-probe MODULE lazy      before and after a first helper
 *                                        call, whether libcrypto.so.3 is
 *                                        in the process; eight threads
 *                                        make that first call at once
 *   vorlix-crypto-probe MODULE without-library
 *                                        one call of each kind of helper,
 *                                        for a copy that finds no library
 *                                        (its key arguments are no keys)
 *
 * Output: one "name value" line per fact. The log capture is linked, so
 * the module's lines go to VORLIX_LOG_FILE. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int vorlix_logcapture_present(void);

static void *module;

static void *function(const char *name)
{
    void *found = dlsym(module, name);
    if (!found) {
        fprintf(stderr, "no %s in the module\n", name);
        exit(2);
    }
    return found;
}

static int crypto_loaded(void)
{
    void *handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != NULL;
}

typedef int (*sm3_hash_fn)(const unsigned char *, size_t, unsigned char *);

struct hash_call {
    int rc;
    unsigned char digest[32];
};

static void *hash_abc(void *slot)
{
    struct hash_call *call = slot;
    call->rc = ((sm3_hash_fn)function("sm3_hash"))((const unsigned char *)"abc", 3, call->digest);
    return NULL;
}

static int lazy(void)
{
    printf("loaded_before %d\n", crypto_loaded());
    enum { threads = 8 };
    pthread_t thread[threads];
    struct hash_call calls[threads];
    memset(calls, 0, sizeof calls);
    for (int i = 0; i < threads; ++i)
        pthread_create(&thread[i], NULL, hash_abc, &calls[i]);
    for (int i = 0; i < threads; ++i)
        pthread_join(thread[i], NULL);
    int same = 1;
    for (int i = 0; i < threads; ++i)
        same = same && calls[i].rc == 0 && memcmp(calls[i].digest, calls[0].digest, 32) == 0;
    printf("hashes_agree %d\n", same);
    printf("digest ");
    for (int i = 0; i < 32; ++i)
        printf("%02x", calls[0].digest[i]);
    printf("\n");
    printf("loaded_after %d\n", crypto_loaded());
    return 0;
}

static int helpers(void)
{
    unsigned char digest[32], key[16];
    unsigned char *out = NULL;
    int out_len = 0;
    size_t size = 0;
    void *pkey = NULL;
    const unsigned char text[] = "text";
    printf("sm3_hash %d\n", ((sm3_hash_fn)function("sm3_hash"))(text, 4, digest));
    printf("sm4_ecb_encrypt %d\n", ((int (*)(const unsigned char *, const unsigned char *, int, unsigned char **,
                                             int *))function("sm4_ecb_encrypt"))(key, text, 4, &out, &out_len));
    printf("generate_sm4_key %d\n", ((int (*)(unsigned char *))function("generate_sm4_key"))(key));
    printf("sm2_key_generate %d\n", ((int (*)(void **))function("sm2_key_generate"))(&pkey));
    printf("sm2_public_key_create_by_string %d\n",
           ((int (*)(const char *, void **))function("sm2_public_key_create_by_string"))("PEM", &pkey));
    printf("sm2_encrypt %d\n", ((int (*)(void *, const unsigned char *, size_t, unsigned char **,
                                         size_t *))function("sm2_encrypt"))((void *)text, text, 4, &out, &size));
    ((void (*)(void))function("printOpenSSLError"))();
    printf("gen_symmetric_key_16 %s\n", ((char *(*)(void))function("gen_symmetric_key_16"))() ? "key" : "null");
    printf("aes_cbc_encrypt %d\n", ((int (*)(const unsigned char *, int, const unsigned char *, int, unsigned char **,
                                             int *))function("aes_cbc_encrypt"))(text, 4, key, 16, &out, &out_len));
    printf("slots_untouched %d\n", out == NULL && pkey == NULL);
    return 0;
}

int main(int argc, char **argv)
{
    vorlix_logcapture_present();
    if (argc != 3)
        return 2;
    module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    if (strcmp(argv[2], "lazy") == 0)
        return lazy();
    if (strcmp(argv[2], "without-library") == 0)
        return helpers();
    return 2;
}
