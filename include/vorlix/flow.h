// SPDX-License-Identifier: LGPL-2.1-or-later
/* The verification flow: types, factors, limits, verify messages, the
 * single-factor and multi-factor machines, conversation and token thread. */
#ifndef VORLIX_FLOW_H
#define VORLIX_FLOW_H

#include <vorlix/context.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Authentication types: one-bit flags; -1 is all of them at once. */
VORLIX_EXPORT int type_to_index(int auth_type);
VORLIX_EXPORT const char *type_to_tr(int auth_type);
VORLIX_EXPORT bool is_input_type(int auth_type);

/* Session properties and factor order. */
VORLIX_EXPORT int get_authctl_property(auth_ctx *ctx, const char *path, factors_state *factors);
VORLIX_EXPORT int resolve_authctrl_factors(auth_ctx *ctx, sd_bus_message *reply, factors_state *factors);

/* Attempt limits. out holds 256 bytes. */
VORLIX_EXPORT void get_limits_info(auth_ctx *ctx);
VORLIX_EXPORT int minutes_until_unlock(const limit_info *limit);
VORLIX_EXPORT int get_limit_prompt(char *out, const limit_info *limit);

/* Verify messages of status code 5. out holds 256 bytes, cleared by the caller. */
VORLIX_EXPORT int resolve_verify_msg(auth_ctx *ctx, const char *message, char *out);

/* The conversation sender and the token thread body, as the machines take them. */
typedef struct pam_response *(*conv_send_fn)(auth_ctx *ctx, const char *text, int style);
typedef void *(*token_thread_fn)(void *ctx);

VORLIX_EXPORT int on_status_signal(sd_bus_message *signal, void *userdata, sd_bus_error *error);
VORLIX_EXPORT int sfa_start_verify(auth_ctx *ctx, int index, int timeout);
VORLIX_EXPORT int sfa_signal_deal(auth_ctx *ctx, int code, int auth_type, const char *message, conv_send_fn send,
                                  token_thread_fn thread_body);
VORLIX_EXPORT int mfa_start_verify(auth_ctx *ctx, int position, int timeout);
VORLIX_EXPORT int mfa_signal_deal(auth_ctx *ctx, int code, int auth_type, const char *message, conv_send_fn send,
                                  token_thread_fn thread_body);

/* Conversation and token thread.
 *
 * The module calls the application's PAM conversation from two threads: the
 * thread that called pam_authenticate shows messages, and a token thread of
 * the module asks for the password (PAM_PROMPT_ECHO_OFF) while the attempt
 * goes on; the two are not serialised, so a message may be shown while the
 * prompt is open. When the attempt ends while that prompt is open (another
 * method decided, a factor of a multi-factor attempt succeeded, the daemon
 * went away or gave no verdict in time), the module cancels the token
 * thread with pthread_cancel (deferred cancellation) and joins it, from the
 * thread that called pam_authenticate, before pam_authenticate returns.
 *
 * So the conversation function must be cancellation-safe: the prompt may be
 * cancelled at any cancellation point inside it (read, poll,
 * pthread_cond_wait, ...). Whatever it holds across such a point (a mutex,
 * a terminal mode, memory) must be released by a clean-up handler
 * (pthread_cleanup_push, or a C++ destructor: the cancellation unwinds the
 * stack), and the clean-up must not wait for the thread that called
 * pam_authenticate, which is joining it. A mutex that pthread_cond_wait
 * takes back on cancellation is held when the clean-up runs. The module
 * itself logs nothing and holds no lock of its own while the conversation
 * runs on the token thread. */
VORLIX_EXPORT struct pam_response *send_conv_message(auth_ctx *ctx, const char *text, int style);
VORLIX_EXPORT int split_data(const char *text, char **path, char **token);
VORLIX_EXPORT void *token_thread_main(void *ctx);

#ifdef __cplusplus
}
#endif

#endif
