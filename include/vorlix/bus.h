// SPDX-License-Identifier: LGPL-2.1-or-later
/* Client calls of the authentication daemon and the accounts service.
 *
 * dbus_method_* return 0 on success and 1 on failure; the token senders
 * return 1 when the call was sent and 0 on failure; dbus_get_* return the
 * bus library's status (negative on failure).
 *
 * The functions that wait for a reply (dbus_method_authenticate,
 * dbus_method_preOneKeyLogin, dbus_method_get_limits, dbus_get_prop_int,
 * dbus_method_start, dbus_method_end, dbus_get_user_passwd_expired_info,
 * listen_dbus_signal) wait on ctx->bus as sd_bus_call does, and for as
 * long (the library's default time-out):
 *  - the connection stays the caller's: none of its handlers runs inside
 *    the call, and nothing but the reply is taken from it; what arrives
 *    meanwhile waits for the caller's own sd_bus_process, which runs the
 *    handlers and hands back what none of them takes;
 *  - a signal handler that interrupts the wait fails the call as it fails
 *    sd_bus_call (-EINTR: the call was sent, and is not repeated);
 *  - the calling thread is not cancelled inside the call: a cancellation
 *    takes effect at its next cancellation point after the call returned.
 * The same holds when the call is made from inside a handler of the
 * connection. dbus_method_getResult and the token senders do not wait:
 * their replies go to their handlers in the caller's processing. */
#ifndef VORLIX_BUS_H
#define VORLIX_BUS_H

#include <vorlix/context.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Manager object. path_out and id_out hold 256 bytes, json_out 1024. */
VORLIX_EXPORT int dbus_method_authenticate(auth_ctx *ctx, const char *username, int flags, int app_kind,
                                           char *path_out);
VORLIX_EXPORT int dbus_method_preOneKeyLogin(auth_ctx *ctx, const char *username, char *id_out);
VORLIX_EXPORT int dbus_method_get_limits(auth_ctx *ctx, const char *username, char *json_out);
VORLIX_EXPORT int dbus_get_prop_int(auth_ctx *ctx, const char *destination, const char *path,
                                    const char *interface, const char *property, int *value);

/* Session object. */
VORLIX_EXPORT int dbus_method_start(auth_ctx *ctx, const char *path, int auth_type, int timeout);
VORLIX_EXPORT int dbus_method_end(auth_ctx *ctx, const char *path, int auth_type);
VORLIX_EXPORT int dbus_method_getResult(auth_ctx *ctx, const char *path, int *reserved);
VORLIX_EXPORT int call_getResult_cb(sd_bus_message *reply, void *userdata, sd_bus_error *error);
VORLIX_EXPORT int listen_dbus_signal(auth_ctx *ctx, sd_bus_message_handler_t handler);

/* Token delivery through a pipe. The pipe of a pending call, the user data
 * of its reply handler, which closes both ends and frees the record. */
typedef struct fd_call_data {
    int read_fd;   /* negative: none */
    int write_fd;  /* negative: none */
} fd_call_data;

VORLIX_EXPORT int dbus_method_setTokenByFD(auth_ctx *ctx, const char *path, int auth_type, const char *token);
VORLIX_EXPORT int call_setTokenByFD_cb(sd_bus_message *reply, void *userdata, sd_bus_error *error);

/* Encrypted token delivery: SetToken(auth_type, the token SM4-encrypted
 * under ctx->symmetric_key, see keyx.h). dbus_method_setToken is a token
 * sender: 1 when the call was sent, 0 when nothing was sent (no symmetric
 * key, an empty or missing token, a call that could not be built or sent);
 * here, unlike the dbus_method_* calls above, 0 is the failure. Whether the
 * token was right, the daemon tells in its Status signal; call_setToken_cb
 * reads nothing of the reply. */
VORLIX_EXPORT int dbus_method_setToken(auth_ctx *ctx, const char *path, int auth_type, const char *token);
VORLIX_EXPORT int call_setToken_cb(sd_bus_message *reply, void *userdata, sd_bus_error *error);

/* Accounts service: password expiry of a user, asked of the user object
 * that FindUserByName names. A negative result (the outs as they were, but
 * for the status when only the days could not be read) also when that name
 * is no object path, longer than 255 characters, or the bus's own
 * /org/freedesktop/DBus/Local or a path below it: such an object is not
 * called. */
VORLIX_EXPORT int dbus_get_user_passwd_expired_info(auth_ctx *ctx, const char *username, int *expired_status,
                                                    int64_t *left_days);

#ifdef __cplusplus
}
#endif

#endif
