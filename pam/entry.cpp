// SPDX-License-Identifier: LGPL-2.1-or-later
// The PAM entry points and the first phase of an authentication: options,
// the context, caller admission, the terminal's attributes and the user.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <vorlix/pam.h>

#include "common/guard.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "core/context.hpp"
#include "pam/teardown.hpp"
#include "pam/admission.hpp"
#include "pam/data_dir.hpp"
#include "pam/driver.hpp"
#include "core/log.hpp"
#include "pam/options.hpp"

namespace vorlix {
namespace {

constexpr std::size_t text_limit = VORLIX_TEXT_SIZE - 1;

// The real path of the calling executable. A path that does not fit the
// 255-character area is refused: a cut path could name another program.
bool read_program_path(pam_handle_t *pamh, std::string &program)
{
    char path[VORLIX_TEXT_SIZE];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length < 0) {
        pam_syslog(pamh, LOG_ERR, "failed to readlink of /proc/self/exe");
        return false;
    }
    if (static_cast<std::size_t>(length) > program_path_limit) {
        pam_syslog(pamh, LOG_ERR, "program path exceeds %zu characters", program_path_limit);
        return false;
    }
    program.assign(path, static_cast<std::size_t>(length));
    debug_log(pamh, "exe path: %s", program.c_str());
    return true;
}

bool program_is_allowed(pam_handle_t *pamh, const std::string &program)
{
    switch (match_allowlist(data_file("allowlist"), program).verdict) {
    case allowlist_verdict::listed:
        return true;
    case allowlist_verdict::unreadable:
        pam_syslog(pamh, LOG_ERR, "failed to open allowlist");
        return false;
    case allowlist_verdict::not_listed:
        break;
    }
    debug_log(pamh, "this program is not in allow list");
    return false;
}

void save_tty_attributes(auth_ctx *ctx, const std::string &program)
{
    if (!isatty(STDIN_FILENO))
        return;
    char name[VORLIX_TEXT_SIZE] = "";
    if (ttyname_r(STDIN_FILENO, name, sizeof name) != 0)
        name[0] = '\0';
    debug_log(ctx->pamh, "%s is a tty, ttyname -> %s", program.c_str(), name);

    auto *saved = static_cast<termios *>(std::calloc(1, sizeof(termios)));
    if (!saved)
        return;
    if (tcgetattr(STDIN_FILENO, saved) != 0) {
        pam_syslog(ctx->pamh, LOG_NOTICE, "cannot get original tty attributes: %s", std::strerror(errno));
        std::free(saved);
        return;
    }
    ctx->saved_tty = saved;
}

// Asks PAM for the user. Every later step needs a name that fits the
// 255-character area whole; anything else ends the call.
int obtain_user(auth_ctx *ctx, std::string &user)
{
    const char *name = nullptr;
    int status;
    {
        cancellation_point asking_the_user;
        status = pam_get_user(ctx->pamh, &name, "Username: ");
    }
    if (status == PAM_CONV_AGAIN)
        return PAM_INCOMPLETE;
    if (status != PAM_SUCCESS) {
        pam_syslog(ctx->pamh, LOG_ERR, "failed to get user name: %s", pam_strerror(ctx->pamh, status));
        return status;
    }
    if (!name || !*name) {
        pam_syslog(ctx->pamh, LOG_ERR, "no user name given");
        return PAM_USER_UNKNOWN;
    }
    debug_log(ctx->pamh, "[DEBUG] start auth with username:---%s---", log_text(name).c_str());
    std::size_t length = std::strlen(name);
    if (length > text_limit) {
        pam_syslog(ctx->pamh, LOG_ERR, "user name exceeds %zu characters", text_limit);
        return PAM_USER_UNKNOWN;
    }
    std::memcpy(ctx->username, name, length + 1);
    user.assign(name, length);
    return PAM_SUCCESS;
}

// Returns false when the program is not admitted (PAM_IGNORE); otherwise
// the call's result is in ctx->result.
bool admit_and_authenticate(auth_ctx *ctx, const module_options &options)
{
    debug_log(ctx->pamh, "new auth");
    call_info call{{}, {}, options};
    if (!read_program_path(ctx->pamh, call.program) || !program_is_allowed(ctx->pamh, call.program))
        return false;

    save_tty_attributes(ctx, call.program);
    int status = obtain_user(ctx, call.user);
    if (status != PAM_SUCCESS)
        decide(ctx, status);
    else
        run_authentication(ctx, call);
    return true;
}

// The host may cancel its thread at any moment of the call; the module acts
// on it only where it waits (common/thread.hpp), and then the clean-up
// handler releases what the call holds before the thread goes.
int authenticate(pam_handle_t *pamh, int argc, const char **argv)
{
    cancellation_scope only_where_it_waits(cancellation_scope::waits::cancellable);
    const module_options options = parse_options(argc, argv);
    call_debug_option debug_option(options.debug);
    auth_ctx *ctx = new_auth_ctx(pamh);
    if (!ctx) {
        pam_syslog(pamh, LOG_CRIT, "out of memory");
        return PAM_BUF_ERR;
    }
    // From here on PAM releases the record, at pam_end or when a later call
    // on the same handle registers its own. Should PAM refuse to keep it,
    // the record is released when this call returns instead.
    call_record call{ctx, pam_set_data(pamh, user_data_name, ctx, record_cleanup(options.debug)) == PAM_SUCCESS};

    bool admitted = false;
    pthread_cleanup_push(cancel_cleanup, &call);
    admitted = admit_and_authenticate(ctx, options);
    pthread_cleanup_pop(0);

    int result = PAM_IGNORE;
    if (admitted) {
        close_auth_session(ctx);
        result = current_result(ctx);
        debug_log(pamh, "auth result: %d", result);
    }
    if (!call.registered)
        free_auth_ctx(ctx);
    return result;
}

}  // namespace
}  // namespace vorlix

extern "C" int pam_sm_authenticate(pam_handle_t *pamh, int, int argc, const char **argv)
{
    return vorlix::guarded(PAM_BUF_ERR, [&] { return vorlix::authenticate(pamh, argc, argv); });
}

extern "C" int pam_sm_setcred(pam_handle_t *, int, int, const char **)
{
    return PAM_SUCCESS;
}
