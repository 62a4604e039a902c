// SPDX-License-Identifier: LGPL-2.1-or-later
// The second phase of pam_sm_authenticate: one attempt with the daemon, from
// the session to the first verification; the event loop (core/) then waits
// for the decision.
#include "pam/driver.hpp"

#include <cstdlib>
#include <cstring>

#include <security/pam_modules.h>

#include <vorlix/bus.h>
#include <vorlix/flow.h>
#include <vorlix/pam.h>

#include "bus/accounts.hpp"
#include "bus/batch.hpp"
#include "bus/daemon_watch.hpp"
#include "bus/manager.hpp"
#include "bus/names.hpp"
#include "bus/session/properties.hpp"
#include "bus/session/status_match.hpp"
#include "common/guard.hpp"
#include "common/i18n.hpp"
#include "common/text.hpp"
#include "flow/conversation.hpp"
#include "flow/factors.hpp"
#include "flow/limits.hpp"
#include "core/context.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "pam/language.hpp"

namespace vorlix {
namespace {

constexpr int default_supported_flags = 3;

int application_kind(auth_ctx *ctx, const call_info &call)
{
    handle<char, std::free> name(load_app_type(ctx, call.program.c_str()));
    return get_app_type(name.get());
}

bool open_bus(auth_ctx *ctx)
{
    int status = sd_bus_open_system(&ctx->bus);
    if (status < 0) {
        ctx->bus = nullptr;
        pam_syslog(ctx->pamh, LOG_ERR, "Failed to connect to system bus: %s", std::strerror(-status));
        return false;
    }
    if (!open_loop(ctx)) {
        pam_syslog(ctx->pamh, LOG_ERR, "failed to set up the event loop");
        return false;
    }
    return true;
}

// Login programs hear when the user's password is about to expire.
void tell_password_expiry(auth_ctx *ctx, int64_t days)
{
    char notice[VORLIX_TEXT_SIZE];
    format_tr(notice, sizeof notice, N_("Your password will expire in %d days, please change it timely"),
              static_cast<int>(days));
    show(ctx, send_conv_message, notice, PAM_TEXT_INFO);
}

// The daemon's SupportedFlags, 3 when they cannot be read. For a login
// program the password's expiry is asked first: once the accounts service
// has named the user's object, both questions go out together, the expiry
// first. The notice is shown once both replies are in, so that a
// conversation that takes its time cannot outlast the flags' time-out.
int ask_expiry_and_flags(auth_ctx *ctx, const call_info &call, int kind)
{
    int flags = default_supported_flags;
    // Adding a call to a batch allocates, and may throw.
    guarded([&] {
        char user_path[VORLIX_TEXT_SIZE] = "";
        const bool asks_expiry = kind == APP_KIND_LOGIN && find_user_object(ctx, call.user.c_str(), user_path) >= 0;
        call_batch questions(ctx, call_batch::sending::pipelined);
        if (asks_expiry)
            add_password_expired_info(ctx, questions, user_path);
        add_supported_flags(questions);
        int expired = 0;
        int64_t days = 0;
        const bool expiry_known = asks_expiry && take_password_expired_info(ctx, questions, &expired, &days) >= 0;
        // Published log text, kept as it is: administrators' filters match it.
        if (expiry_known)
            debug_log(ctx->pamh, "expirted status: %d, left days: %d", expired, static_cast<int>(days));
        take_supported_flags(ctx, questions, &flags);
        if (expiry_known && expired == 1)
            tell_password_expiry(ctx, days);
    });
    return flags;
}

// A session the daemon holds for this login already, or a new one.
bool obtain_session(auth_ctx *ctx, const call_info &call, int kind)
{
    char reply[VORLIX_TEXT_SIZE] = "";
    dbus_method_preOneKeyLogin(ctx, call.user.c_str(), reply);
    if (!reply[0]) {
        const int flags = ask_expiry_and_flags(ctx, call, kind);
        if (dbus_method_authenticate(ctx, call.user.c_str(), flags, kind, reply) != 0)
            return false;
    }
    copy_cut(ctx->session_path, reply);
    debug_log(ctx->pamh, "get dbus path: %s", ctx->session_path);
    return true;
}

// The session's properties, then the user's limits. A failed property read
// ends the call: the replies after it are ignored.
bool take_properties_and_limits(auth_ctx *ctx, call_batch &reads)
{
    ctx->factors = static_cast<factors_state *>(std::calloc(1, sizeof(factors_state)));
    if (!ctx->factors || take_authctl_property(ctx, reads, ctx->factors) != 0)
        return false;
    debug_log(ctx->pamh, "[DEBUG] start authenticate path: %s, username: %s!", ctx->session_path,
              log_text(ctx->username).c_str());
    take_limits_info(ctx, reads);
    return true;
}

// A locked password ends the call at once with the lockout prompt.
bool password_locked(auth_ctx *ctx)
{
    char prompt[VORLIX_TEXT_SIZE];
    int locked = get_limit_prompt(prompt, &ctx->limits[0]);
    if (!locked)
        return false;
    show(ctx, send_conv_message, prompt, PAM_ERROR_MSG);
    decide(ctx, locked);
    return true;
}

// The signals of both matches wait in the event loop's queue and are
// handled there, one at a time, in the order they came.
int on_attempt_signal(sd_bus_message *signal, void *userdata, sd_bus_error *error)
{
    if (is_name_owner_change(signal))
        return on_name_owner_changed(signal, userdata, error);
    return on_status_signal(signal, userdata, error);
}

// The Status match and the watch on the daemon's name: false, with nothing
// added, when the match's rule cannot be made.
bool add_subscriptions(call_batch &batch, auth_ctx *ctx)
{
    set_queued_signal_handler(ctx, on_attempt_signal);
    if (add_status_match(batch, ctx) < 0)
        return false;
    add_daemon_watch(batch, ctx);
    return true;
}

bool subscribed(auth_ctx *ctx, call_batch &batch, bool sent)
{
    if (!sent || !take_status_match(batch) || !take_daemon_watch(ctx, batch)) {
        pam_syslog(ctx->pamh, LOG_ERR, "add match error!");
        return false;
    }
    return true;
}

bool start_first_verification(auth_ctx *ctx, int timeout)
{
    int status;
    if (ctx->factors->is_mfa) {
        debug_log(ctx->pamh, "start first auth factor");
        status = mfa_start_verify(ctx, 0, timeout);
    } else {
        status = sfa_start_verify(ctx, -1, timeout);
    }
    if (status != 0)
        debug_log(ctx->pamh, "[DEBUG] start authenticate error!");
    return status == 0;
}

// Everything that Start waits for goes out at once: the session's
// properties, the user's limits, the Status match and the watch on the
// daemon's name. Their replies are taken in the order of the checks they
// serve, so a refused match ends the call only once the properties have
// been read and the password found unlocked, and the matches are in place
// before Start reaches the daemon. False when the call ends before Start
// (a decision made on the way stands).
bool start_verification(auth_ctx *ctx, const call_info &call)
{
    call_batch before_start(ctx, call_batch::sending::pipelined);
    add_session_properties(before_start, ctx->session_path);
    add_get_limits(before_start, ctx->username);
    const bool subscriptions_sent = add_subscriptions(before_start, ctx);
    return take_properties_and_limits(ctx, before_start) && !password_locked(ctx) &&
           subscribed(ctx, before_start, subscriptions_sent) && start_first_verification(ctx, call.options.timeout);
}

}  // namespace

void run_authentication(auth_ctx *ctx, const call_info &call)
{
    call_language language(ctx, call);
    const int kind = application_kind(ctx, call);
    // Adding a call to a batch allocates, and may throw.
    if (!open_bus(ctx) || !obtain_session(ctx, call, kind) ||
        !guarded(false, [&] { return start_verification(ctx, call); })) {
        decide(ctx, PAM_ABORT);
        return;
    }
    run_event_loop(ctx, call.options.timeout);
}

}  // namespace vorlix
