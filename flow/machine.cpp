// SPDX-License-Identifier: LGPL-2.1-or-later
#include "flow/machine.hpp"

#include <vorlix/bus.h>

#include "core/context.hpp"
#include "core/event_loop.hpp"
#include "flow/token_control.hpp"

namespace vorlix {

int start_verification(auth_ctx *ctx, int32_t type, int timeout)
{
    atomic_field(ctx->current_auth_type).store(type, std::memory_order_release);
    // Marked before the call, so the time Start itself takes already counts against the wait for
    // the verdict.
    mark_verification_start(ctx);
    return dbus_method_start(ctx, ctx->session_path, type, timeout) != 0 ? PAM_ABORT : 0;
}

void show_verify_message(auth_ctx *ctx, const char *message, conv_send_fn send)
{
    debug_log(ctx->pamh, "start resolve verify msg: %s", log_text(message).c_str());
    char text[VORLIX_TEXT_SIZE] = "";
    // Style 0 means there is nothing to show.
    if (int style = resolve_verify_msg(ctx, message, text))
        show(ctx, send, text, style);
}

int ask_for_token(auth_ctx *ctx, int32_t type, const char *message, prompt_format format, token_thread_fn body,
                  const char *busy_line)
{
    // Published log text, kept as it is: administrators' filters match it.
    debug_log(ctx->pamh, "[DEBUG] start password authenticate for Forcty: %d!", type);
    // Left uninitialised, so format must write a terminated string on every path.
    char prompt[VORLIX_TEXT_SIZE];
    format(ctx, type, message, prompt);
    return start_token_thread(ctx, body, prompt, busy_line);
}

}  // namespace vorlix
