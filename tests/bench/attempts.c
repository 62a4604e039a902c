/* What a screen locker does, in C and linked only to libpam: COUNT attempts
 * one after the other in one process, each on a new PAM handle, the
 * password given at every prompt.
 *
 *     vorlix-bench-attempts CONFDIR SERVICE USER PASSWORD COUNT
 *
 * Exits 0 when every attempt succeeded. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s CONFDIR SERVICE USER PASSWORD COUNT\n", argv[0]);
        return 2;
    }
    const struct pam_conv conv = {converse, argv[4]};
    const int count = atoi(argv[5]);
    for (int i = 0; i < count; ++i) {
        pam_handle_t *pamh = NULL;
        if (pam_start_confdir(argv[2], argv[3], &conv, argv[1], &pamh) != PAM_SUCCESS)
            return 1;
        int result = pam_authenticate(pamh, 0);
        pam_end(pamh, result);
        if (result != PAM_SUCCESS) {
            fprintf(stderr, "attempt %d: %s\n", i + 1, pam_strerror(NULL, result));
            return 1;
        }
    }
    return 0;
}
