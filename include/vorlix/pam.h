// SPDX-License-Identifier: LGPL-2.1-or-later
/* PAM entry points, the user's locale and the application kind. */
#ifndef VORLIX_PAM_H
#define VORLIX_PAM_H

#include <vorlix/context.h>

#ifdef __cplusplus
extern "C" {
#endif

VORLIX_EXPORT int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv);
VORLIX_EXPORT int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc, const char **argv);

/* Application kinds passed to the daemon's Authenticate. */
enum app_kind { APP_KIND_LOGIN = 1, APP_KIND_LOCK = 2, APP_KIND_AUTHORIZATION = 3, APP_KIND_OTHER = 4 };

/* Makes the locale settings (LANG, LANGUAGE, LC_*) of the file at
 * home/relpath, over the environment's, the language of the module's texts
 * on the calling thread from now on. Nothing of the process changes. */
VORLIX_EXPORT void load_user_locale(pam_handle_t *pamh, auth_ctx *ctx, const char *username,
                                    const char *relpath);
/* The whole file as a NUL-terminated text (free it), or NULL. */
VORLIX_EXPORT char *read_file_data(const char *path);
/* The kind name of the program in the application-kind file (free it), or NULL. */
VORLIX_EXPORT char *load_app_type(auth_ctx *ctx, const char *program);
/* The app_kind number of a kind name; NULL or an unknown name gives 4. */
VORLIX_EXPORT int get_app_type(const char *name);

#ifdef __cplusplus
}
#endif

#endif
