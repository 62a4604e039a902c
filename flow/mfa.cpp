// SPDX-License-Identifier: LGPL-2.1-or-later
// The multi-factor machine: the factors are verified one after another in
// the order of their priorities. Each method that passes ends its part and
// starts the next; after the last one the daemon's verdict for the whole
// session (type -1) decides.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <security/pam_appl.h>
#include <security/pam_ext.h>
#include <syslog.h>

#include <vorlix/bus.h>
#include <vorlix/flow.h>

#include "common/i18n.hpp"
#include "common/text.hpp"
#include "flow/conversation.hpp"
#include "flow/machine.hpp"
#include "flow/token_control.hpp"
#include "core/context.hpp"
#include "core/log.hpp"

namespace vorlix {
namespace {

int32_t current_type(auth_ctx *ctx)
{
    return atomic_field(ctx->current_auth_type).load(std::memory_order_acquire);
}

// The factor at a position of the order, or null when the list has none there.
const factor_info *factor_at(const factors_state *factors, int position)
{
    if (!factors || !factors->order || !factors->items || position < 0 || position >= factors->count)
        return nullptr;
    const int32_t index = factors->order[position];
    if (index < 0 || index >= factors->count)
        return nullptr;
    return &factors->items[index];
}

// The first position whose factor is of type; -1 when there is none.
int position_of(const factors_state *factors, int32_t type)
{
    for (int position = 0; factors && position < factors->count; ++position)
        if (const factor_info *factor = factor_at(factors, position); factor && factor->auth_type == type)
            return position;
    return -1;
}

// The factor that is being verified has passed: its part ends and the
// next one starts. After the last factor nothing is ended: the daemon
// still has to give its verdict on the session.
int verify_next(auth_ctx *ctx, int32_t type)
{
    debug_log(ctx->pamh, "authType is same: %d, try next auth", type);
    // The factor's own prompt may still be open: it must neither hold up
    // the next factor's prompt nor have its answer taken for it.
    stop_token_thread(ctx);
    const int position = position_of(ctx->factors, current_type(ctx));
    if (position < 0) {
        pam_syslog(ctx->pamh, LOG_ERR, "can not find current auth type");
        return PAM_ABORT;
    }
    if (position == ctx->factors->count - 1)
        return undecided;
    dbus_method_end(ctx, ctx->session_path, type);
    const int status = mfa_start_verify(ctx, position + 1, -1);
    return status != 0 ? status : undecided;
}

// A factor has failed, and with it the attempt.
int show_factor_failure(auth_ctx *ctx, int32_t type, conv_send_fn send)
{
    char message[VORLIX_TEXT_SIZE] = "";
    if (type == password_type) {
        copy_cut(message, tr("Password verification failed"));
    } else {
        char text[VORLIX_TEXT_SIZE] = "";
        format_tr(text, sizeof text, N_("%s verification failed"), type_to_tr(type));
        put_method_text(ctx, type, message, text);
    }
    show(ctx, send, message, PAM_ERROR_MSG);
    return PAM_AUTH_ERR;
}

// The character that stands back places before the end (1: the last), as
// its code; 0 when the text is shorter than that.
int char_from_end(const char *text, std::size_t length, std::size_t back)
{
    return length >= back ? static_cast<unsigned char>(text[length - back]) : 0;
}

// The prompt for a factor: on a terminal, a typed method's prompt ends in a
// colon (and maybe a space); one is added when the daemon's prompt has none.
void factor_prompt(const auth_ctx *ctx, int32_t type, const char *message, char (&prompt)[VORLIX_TEXT_SIZE])
{
    if (!on_terminal(ctx) || !is_input_type(type)) {
        copy_cut(prompt, message);
        return;
    }
    const std::size_t length = std::strlen(message);
    const int last = char_from_end(message, length, 1);
    const int before_last = char_from_end(message, length, 2);
    debug_log(ctx->pamh, "%s, -1 is %d, -2 is %d", log_text(message).c_str(), last, before_last);
    if (last == ':' || (last == ' ' && before_last == ':'))
        copy_cut(prompt, message);
    else
        std::snprintf(prompt, sizeof prompt, "%s:", message);
}

}  // namespace
}  // namespace vorlix

using namespace vorlix;

extern "C" int mfa_start_verify(auth_ctx *ctx, int position, int timeout)
{
    const factor_info *factor = factor_at(ctx->factors, position);
    if (!factor)
        return PAM_ABORT;
    return start_verification(ctx, factor->auth_type, timeout);
}

extern "C" int mfa_signal_deal(auth_ctx *ctx, int code, int type, const char *message, conv_send_fn send,
                               token_thread_fn body)
{
    message = message ? message : "";
    debug_log(ctx->pamh, "in mfa_signal_deal, signalCode is %d, authType is %d, signalMsg is %s", code, type,
              log_text(message).c_str());
    const bool session = type == all_types;
    switch (code) {
    case status_code::verified: {
        if (session)
            return PAM_SUCCESS;
        show(ctx, send, tr("Verification successful"), PAM_TEXT_INFO);
        const int32_t current = current_type(ctx);
        if (type == current)
            return verify_next(ctx, type);
        debug_log(ctx->pamh, "authType not equal: %d", current);
        return undecided;
    }
    case status_code::failed:
        return session ? undecided : show_factor_failure(ctx, type, send);
    case status_code::verify_message:
        show_verify_message(ctx, message, send);
        return undecided;
    case status_code::token_prompt:
        if (session) {
            show(ctx, send, message, PAM_TEXT_INFO);
            return undecided;
        }
        // Published log text, kept as it is: administrators' filters match it.
        return type == current_type(ctx)
                   ? ask_for_token(ctx, type, message, factor_prompt, body, "more then one token threed!")
                   : undecided;
    default:
        return note_other_code(ctx, code);
    }
}
