// SPDX-License-Identifier: LGPL-2.1-or-later
/* A PAM module for the flow tests: its authentication step shows one text
 * that the test's conversation recognises, and the conversation then runs
 * the test's code, inside the module call. */
#include <stddef.h>

#include <security/pam_ext.h>
#include <security/pam_modules.h>

#define PROBE_MARKER "vorlix-flow-probe: run the body"

PAM_EXTERN int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    (void)flags;
    (void)argc;
    (void)argv;
    return pam_info(pamh, "%s", PROBE_MARKER) == PAM_SUCCESS ? PAM_SUCCESS : PAM_AUTH_ERR;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    (void)pamh;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_SUCCESS;
}
