// SPDX-License-Identifier: LGPL-2.1-or-later
/* The floor of an attempt: a PAM module that makes the calls of a typical
 * single-factor password attempt, each one waited for before the next, and
 * nothing else (no files, no locale, no thread, no logging). It links only
 * libpam and libsystemd, so that what the real module costs beyond it is the
 * module's own doing.
 *
 *     auth required floor_module.so [login]
 *
 * "login": the caller is a login program, so the accounts service is asked
 * about the password's expiry and Authenticate is told kind 1 (else 2). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <systemd/sd-bus.h>

/* Serves as both the bus name and the interface of the manager object, so calls to the manager
   pass it twice. */
#define DAEMON "org.vorlix.tavu.Authenticate1"
#define MANAGER_PATH "/org/vorlix/tavu/Authenticate1"
/* Adjacent literals are joined, which gives "org.vorlix.tavu.Authenticate1.Session". */
#define SESSION_INTERFACE DAEMON ".Session"
#define ACCOUNTS "org.vorlix.tavu.Accounts1"

/* What the session reported last about the attempt as a whole. */
struct report {
    int code; /* -1 until a report came */
    char text[256];
};

/* Runs only from within sd_bus_process, on the caller's own stack of calls, so the report needs no
   lock. Returning 0 in every case lets the bus go on dispatching. */
static int on_status(sd_bus_message *signal, void *userdata, sd_bus_error *error)
{
    struct report *last = userdata;
    int32_t type = 0, code = 0;
    const char *text = NULL;
    (void)error;
    if (sd_bus_message_read(signal, "iis", &type, &code, &text) < 0 || type != -1)
        return 0;
    last->code = code;
    /* The text points into the signal's own memory, so it is copied before the signal is released;
       anything past 255 bytes is cut off. */
    snprintf(last->text, sizeof last->text, "%s", text);
    return 0;
}

/* Runs the connection until the session reports, at most ten seconds. */
static int wait_for_report(sd_bus *bus, struct report *last)
{
    /* Forgets the previous report, so that the second wait can't end on the first one's code. A
       signal that came in during a blocking call is still queued until sd_bus_process runs, so it
       is not lost here. */
    last->code = -1;
    for (int waits = 0; last->code == -1 && waits < 100;) {
        int status = sd_bus_process(bus, NULL);
        if (status < 0)
            return status;
        /* Only idle rounds count: 100 waits of 100000 microseconds make the ten seconds. A
           positive status means more may be queued, so the loop processes again without waiting. */
        if (status == 0) {
            sd_bus_wait(bus, 100000);
            ++waits;
        }
    }
    return last->code;
}

/* Sends one method call and blocks until its reply or an error. The variable arguments follow the
   D-Bus signature in types, and NULL sends none. The caller owns the reply and must release it. */
static int call(sd_bus *bus, const char *destination, const char *path, const char *interface,
                const char *member, sd_bus_message **reply, const char *types, ...)
{
    sd_bus_message *message = NULL;
    int status = sd_bus_message_new_method_call(bus, &message, destination, path, interface, member);
    if (status >= 0 && types) {
        va_list args;
        va_start(args, types);
        status = sd_bus_message_appendv(message, types, args);
        va_end(args);
    }
    if (status >= 0)
        status = sd_bus_call(bus, message, 0, NULL, reply);
    sd_bus_message_unref(message);
    return status;
}

/* Returns the answer as a heap string that the caller must wipe and free, or NULL when there is no
   conversation or it fails. */
static char *ask_password(pam_handle_t *pamh, const char *prompt)
{
    const struct pam_conv *conv = NULL;
    if (pam_get_item(pamh, PAM_CONV, (const void **)&conv) != PAM_SUCCESS || !conv || !conv->conv)
        return NULL;
    struct pam_message message = {PAM_PROMPT_ECHO_OFF, prompt};
    const struct pam_message *messages = &message;
    struct pam_response *response = NULL;
    if (conv->conv(1, &messages, &response, conv->appdata_ptr) != PAM_SUCCESS || !response)
        return NULL;
    char *answer = response->resp;
    free(response);
    return answer;
}

static int hand_over(sd_bus *bus, const char *session, const char *token)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    /* The token goes out after its length as four bytes in network order: "pw" becomes 00 00 00 02
       70 77. Both writes finish before the read end is passed on, so the pipe's buffer must hold
       them. */
    uint32_t length = htonl((uint32_t)strlen(token));
    int status = write(ends[1], &length, sizeof length) == sizeof length &&
                         write(ends[1], token, strlen(token)) == (ssize_t)strlen(token)
                     ? 0
                     : -1;
    sd_bus_message *reply = NULL;
    /* Appending an "h" duplicates the descriptor, so both ends are still this function's to close. */
    if (status == 0)
        status = call(bus, DAEMON, session, SESSION_INTERFACE, "SetTokenByFD", &reply, "ih", -1, ends[0]);
    sd_bus_message_unref(reply);
    close(ends[0]);
    close(ends[1]);
    return status;
}

static int attempt(pam_handle_t *pamh, sd_bus *bus, const char *user, int login)
{
    sd_bus_message *reply = NULL;
    const char *text = NULL;
    int status = call(bus, DAEMON, MANAGER_PATH, DAEMON, "PreOneKeyLogin", &reply, "i", 3);
    /* The unref returns NULL, which leaves reply clean for the next call. */
    reply = sd_bus_message_unref(reply);
    if (login) {
        char user_path[256] = "";
        if (call(bus, ACCOUNTS, "/org/vorlix/tavu/Accounts1", ACCOUNTS, "FindUserByName", &reply, "s", user) >= 0 &&
            sd_bus_message_read(reply, "s", &text) >= 0)
            snprintf(user_path, sizeof user_path, "%s", text);
        reply = sd_bus_message_unref(reply);
        if (user_path[0])
            call(bus, ACCOUNTS, user_path, ACCOUNTS ".User", "PasswordExpiredInfo", &reply, NULL);
        reply = sd_bus_message_unref(reply);
    }
    /* Stays 3 when the property can't be read. */
    int32_t flags = 3;
    sd_bus_get_property_trivial(bus, DAEMON, MANAGER_PATH, DAEMON, "SupportedFlags", NULL, 'i', &flags);

    /* Copies, because both strings belong to the reply released below. The sender is the daemon's
       unique name, to which the Status match is tied. */
    char session[256] = "", daemon[256] = "";
    status = call(bus, DAEMON, MANAGER_PATH, DAEMON, "Authenticate", &reply, "sii", user, flags, login ? 1 : 2);
    if (status >= 0 && sd_bus_message_read(reply, "s", &text) >= 0) {
        snprintf(session, sizeof session, "%s", text);
        snprintf(daemon, sizeof daemon, "%s", sd_bus_message_get_sender(reply));
    }
    reply = sd_bus_message_unref(reply);
    if (!session[0])
        return PAM_ABORT;

    int is_mfa = 0;
    char *prompt = NULL, *name = NULL;
    /* The values are dropped; only the round trips matter. The first failure skips the remaining
       reads. */
    if (sd_bus_get_property_trivial(bus, DAEMON, session, SESSION_INTERFACE, "IsMFA", NULL, 'b', &is_mfa) < 0 ||
        sd_bus_get_property(bus, DAEMON, session, SESSION_INTERFACE, "FactorsInfo", NULL, &reply, "a(iiib)") < 0 ||
        sd_bus_get_property_string(bus, DAEMON, session, SESSION_INTERFACE, "Prompt", NULL, &prompt) < 0 ||
        sd_bus_get_property_string(bus, DAEMON, session, SESSION_INTERFACE, "Username", NULL, &name) < 0)
        status = -1;
    reply = sd_bus_message_unref(reply);
    free(prompt);
    free(name);
    if (status < 0)
        return PAM_ABORT;
    call(bus, DAEMON, MANAGER_PATH, DAEMON, "GetLimits", &reply, "s", user);
    reply = sd_bus_message_unref(reply);

    /* The match gets no slot and so lives as long as the connection, holding a pointer to this
       local: the bus must not be processed after this function returns. Matching before Start
       keeps an early report from being missed. */
    struct report last = {-1, ""};
    if (sd_bus_match_signal(bus, NULL, daemon, session, SESSION_INTERFACE, "Status", on_status, &last) < 0 ||
        call(bus, DAEMON, session, SESSION_INTERFACE, "Start", &reply, "ii", -1, 60000) < 0)
        status = -1;
    reply = sd_bus_message_unref(reply);
    int result = PAM_AUTH_ERR;
    /* A first report of 7 brings the prompt text, and a second one of 0 accepts the token. Any
       other code, or -1 after a timeout, leaves PAM_AUTH_ERR. */
    if (status >= 0 && wait_for_report(bus, &last) == 7) {
        char *answer = ask_password(pamh, last.text);
        /* libpam keeps its own copy of the item, so the answer can be wiped right after. */
        if (answer && hand_over(bus, session, answer) >= 0 && wait_for_report(bus, &last) == 0)
            result = pam_set_item(pamh, PAM_AUTHTOK, answer);
        if (answer) {
            explicit_bzero(answer, strlen(answer));
            free(answer);
        }
    }
    call(bus, DAEMON, session, SESSION_INTERFACE, "End", &reply, "i", -1);
    sd_bus_message_unref(reply);
    return result;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    (void)flags;
    int login = argc > 0 && strcmp(argv[0], "login") == 0;
    const char *user = NULL;
    if (pam_get_user(pamh, &user, NULL) != PAM_SUCCESS || !user)
        return PAM_AUTH_ERR;
    sd_bus *bus = NULL;
    /* Opens a new connection for each attempt, so connecting is part of the measured cost; closing
       it also drops the match. */
    if (sd_bus_open_system(&bus) < 0)
        return PAM_ABORT;
    int result = attempt(pamh, bus, user, login);
    sd_bus_flush_close_unref(bus);
    return result;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    (void)pamh;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_SUCCESS;
}
