// SPDX-License-Identifier: LGPL-2.1-or-later
// The single-factor machine: the daemon runs every method of the session
// at once (type -1) and reports each one's progress; the session's own
// signals (type -1) decide.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include <security/pam_appl.h>
#include <security/pam_ext.h>
#include <syslog.h>

#include <vorlix/bus.h>
#include <vorlix/flow.h>

#include "common/i18n.hpp"
#include "common/text.hpp"
#include "flow/conversation.hpp"
#include "flow/machine.hpp"
#include "core/context.hpp"
#include "core/log.hpp"

namespace vorlix {
namespace {

// Type 128 sends plain texts, not verify messages; they are shown only
// where no terminal is in use.
constexpr int32_t plain_text_type = 128;

// The failure message once the session has failed, after the methods that
// failed on the way. It speaks of the password when the password was among
// them (or none was recorded), otherwise of the first method that failed.
enum class limit_state { locked, chances_left, last_chance };

struct failure_facts {
    const char *name;         // display name of a method other than the password
    const char *lock_prompt;  // when the password is locked: until when
    int left;                 // tries left
};

using failure_format = void (*)(char *out, const failure_facts &facts);

struct failure_text {
    limit_state state;
    failure_format password;
    failure_format other;
};

constexpr failure_text failure_texts[] = {
    {limit_state::locked,
     [](char *out, const failure_facts &facts) {
         format_tr(out, VORLIX_TEXT_SIZE, N_("Password locked, %s"), facts.lock_prompt);
     },
     [](char *out, const failure_facts &facts) {
         format_tr(out, VORLIX_TEXT_SIZE, N_("%s locked, use password please"), facts.name);
     }},
    {limit_state::chances_left,
     [](char *out, const failure_facts &facts) {
         format_tr(out, VORLIX_TEXT_SIZE, N_("Password verification failed, %d chances left"), facts.left);
     },
     [](char *out, const failure_facts &facts) {
         format_tr(out, VORLIX_TEXT_SIZE, N_("%s verification failed, %d chances left"), facts.name, facts.left);
     }},
    {limit_state::last_chance,
     [](char *out, const failure_facts &) {
         copy_cut(out, VORLIX_TEXT_SIZE, tr("Password verification failed, only one chance left"));
     },
     [](char *out, const failure_facts &facts) {
         format_tr(out, VORLIX_TEXT_SIZE, N_("%s verification failed, only one chance left"), facts.name);
     }},
};

// The table is indexed by its state.
constexpr bool in_state_order()
{
    for (std::size_t i = 0; i < std::size(failure_texts); ++i)
        if (static_cast<std::size_t>(failure_texts[i].state) != i)
            return false;
    return true;
}
static_assert(in_state_order());

// Counted wide: the daemon's numbers are not bounded.
int tries_left(const limit_info &limit)
{
    const int64_t left = int64_t{limit.max_tries} - limit.num_failures;
    return static_cast<int>(std::clamp<int64_t>(left, INT_MIN, INT_MAX));
}

int32_t failed_method(const auth_ctx *ctx)
{
    const int recorded = std::clamp<int32_t>(ctx->failed_count, 0, VORLIX_LIMIT_SLOTS);
    const int32_t *begin = ctx->failed_types;
    const int32_t *end = begin + recorded;
    if (recorded == 0 || std::find(begin, end, password_type) != end)
        return password_type;
    return ctx->failed_types[0];
}

// A typed method that failed has rejected the typed answer: the answer must
// never become PAM_AUTHTOK, whatever method then decides the session.
void record_failed_method(auth_ctx *ctx, int32_t type)
{
    // Published log text, kept as it is: administrators' filters match it.
    debug_log(ctx->pamh, "failedIndexs: %d", ctx->failed_count);
    if (ctx->failed_count >= 0 && ctx->failed_count < VORLIX_LIMIT_SLOTS)
        ctx->failed_types[ctx->failed_count++] = type;
    if (is_input_type(type))
        replace_token(ctx, nullptr);
}

// The session as a whole has failed: the message, built from the limits
// the daemon reports now, and PAM_AUTH_ERR.
int show_session_failure(auth_ctx *ctx, conv_send_fn send)
{
    get_limits_info(ctx);
    const int32_t chosen = failed_method(ctx);
    const int slot = type_to_index(chosen);
    if (slot < 0 || slot >= VORLIX_LIMIT_SLOTS) {
        pam_syslog(ctx->pamh, LOG_ERR, "index(%d) error of limit type", slot);
        return PAM_AUTH_ERR;
    }
    const limit_info &limit = ctx->limits[slot];
    char lock_prompt[VORLIX_TEXT_SIZE] = "";
    const failure_facts facts{type_to_tr(chosen), lock_prompt, tries_left(limit)};
    limit_state state = facts.left >= 2 ? limit_state::chances_left : limit_state::last_chance;
    if (limit.locked) {
        state = limit_state::locked;
        get_limit_prompt(lock_prompt, &limit);
    }

    const failure_text &row = failure_texts[static_cast<std::size_t>(state)];
    char text[VORLIX_TEXT_SIZE] = "";
    char message[VORLIX_TEXT_SIZE] = "";
    if (chosen == password_type) {
        row.password(message, facts);
    } else {
        row.other(text, facts);
        put_method_text(ctx, chosen, message, text);
    }
    show(ctx, send, message, PAM_ERROR_MSG);
    return PAM_AUTH_ERR;
}

// Type 128 sends its texts plain, not as verify messages.
void show_method_report(auth_ctx *ctx, int32_t type, const char *message, conv_send_fn send)
{
    if (type != plain_text_type) {
        show_verify_message(ctx, message, send);
        return;
    }
    debug_log(ctx->pamh, "start resolve verify msg: %s", log_text(message).c_str());
    if (!on_terminal(ctx))
        show(ctx, send, message, PAM_TEXT_INFO);
}

// The prompt for the whole session: a terminal shows the daemon's prompt
// followed by a colon of our own.
void session_prompt(const auth_ctx *ctx, int32_t, const char *message, char (&prompt)[VORLIX_TEXT_SIZE])
{
    if (on_terminal(ctx))
        std::snprintf(prompt, sizeof prompt, "%s:", message);
    else
        copy_cut(prompt, message);
}

}  // namespace
}  // namespace vorlix

using namespace vorlix;

extern "C" int sfa_start_verify(auth_ctx *ctx, int, int timeout)
{
    return start_verification(ctx, all_types, timeout);
}

extern "C" int sfa_signal_deal(auth_ctx *ctx, int code, int type, const char *message, conv_send_fn send,
                               token_thread_fn body)
{
    message = message ? message : "";
    debug_log(ctx->pamh, "in sfa_signal_deal, signalCode is %d, authType is %d, signalMsg is %s", code, type,
              log_text(message).c_str());
    const bool session = type == all_types;
    switch (code) {
    case status_code::verified:
        if (!session)
            return undecided;
        show(ctx, send, tr("Verification successful"), PAM_TEXT_INFO);
        return PAM_SUCCESS;
    case status_code::failed:
        if (!session) {
            record_failed_method(ctx, type);
            return undecided;
        }
        return show_session_failure(ctx, send);
    case status_code::verify_message:
        show_method_report(ctx, type, message, send);
        return undecided;
    case status_code::token_prompt:
        // Published log text, kept as it is: administrators' filters match it.
        return session ? ask_for_token(ctx, type, message, session_prompt, body, "more then one token thread!")
                       : undecided;
    default:
        return note_other_code(ctx, code);
    }
}
