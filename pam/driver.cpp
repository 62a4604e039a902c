// The second phase of pam_sm_authenticate: one attempt with the daemon, from
// the session to the first verification; the event loop (core/) then waits
// for the decision.
#include "pam/driver.hpp"

#include <cstdlib>
#include <cstring>

#include <security/pam_modules.h>

#include <vorlix/bus.h>
#include <vorlix/flow.h>
#include <vorlix/front.h>

#include "bus/batch.hpp"
#include "bus/daemon_watch.hpp"
#include "bus/manager.hpp"
#include "bus/names.hpp"
#include "bus/session/calls.hpp"
#include "common/guard.hpp"
#include "common/i18n.hpp"
#include "common/text.hpp"
#include "flow/conversation.hpp"
#include "flow/session_reads.hpp"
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
void tell_password_expiry(auth_ctx *ctx, const call_info &call)
{
    int expired = 0;
    int64_t days = 0;
    if (dbus_get_user_passwd_expired_info(ctx, call.user.c_str(), &expired, &days) < 0)
        return;
    debug_log(ctx->pamh, "expirted status: %d, left days: %d", expired, static_cast<int>(days));
    if (expired != 1)
        return;
    char notice[VORLIX_TEXT_SIZE];
    format_tr(notice, sizeof notice, N_("Your password will expire in %d days, please change it timely"),
              static_cast<int>(days));
    show(ctx, send_conv_message, notice, PAM_TEXT_INFO);
}

// A session the daemon holds for this login already, or a new one.
bool obtain_session(auth_ctx *ctx, const call_info &call, int kind)
{
    char reply[VORLIX_TEXT_SIZE] = "";
    dbus_method_preOneKeyLogin(ctx, call.user.c_str(), reply);
    if (!reply[0]) {
        if (kind == APP_KIND_LOGIN)
            tell_password_expiry(ctx, call);
        int flags = default_supported_flags;
        dbus_get_prop_int(ctx, daemon_name, manager_path, manager_interface, "SupportedFlags", &flags);
        if (dbus_method_authenticate(ctx, call.user.c_str(), flags, kind, reply) != 0)
            return false;
    }
    copy_cut(ctx->session_path, reply);
    debug_log(ctx->pamh, "get dbus path: %s", ctx->session_path);
    return true;
}

// The session's properties and the user's limits go out together and their
// replies are taken in order, so their round trips overlap. A failed
// property read ends the call: the replies after it are ignored.
bool read_session(auth_ctx *ctx)
{
    ctx->factors = static_cast<factors_state *>(std::calloc(1, sizeof(factors_state)));
    if (!ctx->factors)
        return false;
    // Adding a call to a batch allocates, and may throw.
    return guarded(false, [&] {
        call_batch reads(ctx, call_batch::sending::pipelined);
        add_session_property_reads(reads, ctx->session_path);
        add_get_limits(reads, ctx->username);
        if (read_session_properties(ctx, reads, ctx->factors) != 0)
            return false;
        debug_log(ctx->pamh, "[DEBUG] start authenticate path: %s, username: %s!", ctx->session_path,
                  log_text(ctx->username).c_str());
        read_limits_info(ctx, reads);
        return true;
    });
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

// The matches and the watch's GetNameOwner go out without waiting: Start
// needs none of their replies, and the bus handles the connection's messages
// in order, so the matches are in place before Start reaches the daemon. A
// refusal decides the attempt when it comes in.
bool subscribe(auth_ctx *ctx)
{
    if (subscribe_status(ctx, on_status_signal) < 0 || watch_daemon(ctx) < 0) {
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

}  // namespace

void run_authentication(auth_ctx *ctx, const call_info &call)
{
    call_language language(ctx, call);
    const int kind = application_kind(ctx, call);
    if (!open_bus(ctx) || !obtain_session(ctx, call, kind) || !read_session(ctx)) {
        decide(ctx, PAM_ABORT);
        return;
    }
    if (password_locked(ctx))
        return;
    if (!subscribe(ctx) || !start_first_verification(ctx, call.options.timeout)) {
        decide(ctx, PAM_ABORT);
        return;
    }
    run_event_loop(ctx, call.options.timeout);
}

}  // namespace vorlix
