// SPDX-License-Identifier: LGPL-2.1-or-later
/* What a screen locker does, in C and linked only to libpam: attempts one
 * after the other in one process, each on a new PAM handle, the password
 * given at every prompt. With two stacks the attempts alternate between
 * them (A B, B A, ...), so that both meet the same moments of a noisy
 * machine, and each pair is printed as "microseconds of A, of B".
 *
 *     vorlix-bench-attempts USER PASSWORD COUNT CONFDIR SERVICE [CONFDIR SERVICE]
 *
 * Exits 0 when every attempt succeeded. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <security/pam_appl.h>

static int converse(int count, const struct pam_message **messages, struct pam_response **responses, void *data)
{
    struct pam_response *answers = calloc((size_t)count, sizeof *answers);
    if (!answers)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i)
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF || messages[i]->msg_style == PAM_PROMPT_ECHO_ON)
            answers[i].resp = strdup(data);
    *responses = answers;
    return PAM_SUCCESS;
}

static double now_us(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e6 + (double)now.tv_nsec / 1e3;
}

/* Microseconds of one attempt, or -1 when it failed. */
static double attempt(const char *confdir, const char *service, const char *user, const struct pam_conv *conv)
{
    const double start = now_us();
    pam_handle_t *pamh = NULL;
    if (pam_start_confdir(service, user, conv, confdir, &pamh) != PAM_SUCCESS)
        return -1;
    int result = pam_authenticate(pamh, 0);
    pam_end(pamh, result);
    if (result != PAM_SUCCESS) {
        fprintf(stderr, "%s: %s\n", service, pam_strerror(NULL, result));
        return -1;
    }
    return now_us() - start;
}

int main(int argc, char **argv)
{
    if (argc != 6 && argc != 8) {
        fprintf(stderr, "usage: %s USER PASSWORD COUNT CONFDIR SERVICE [CONFDIR SERVICE]\n", argv[0]);
        return 2;
    }
    const struct pam_conv conv = {converse, argv[2]};
    const int count = atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
        double a, b = 0;
        if (argc == 6 || i % 2 == 0) {
            a = attempt(argv[4], argv[5], argv[1], &conv);
            if (argc == 8)
                b = attempt(argv[6], argv[7], argv[1], &conv);
        } else {
            b = attempt(argv[6], argv[7], argv[1], &conv);
            a = attempt(argv[4], argv[5], argv[1], &conv);
        }
        if (a < 0 || b < 0)
            return 1;
        if (argc == 8)
            printf("%.1f %.1f\n", a, b);
    }
    return 0;
}
