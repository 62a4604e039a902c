#include "flow/machine.hpp"

#include "flow/token_control.hpp"

namespace vorlix {

void show_verify_message(auth_ctx *ctx, const char *message, conv_send_fn send)
{
    debug_log(ctx->pamh, "start resolve verify msg: %s", log_text(message).c_str());
    char text[VORLIX_TEXT_SIZE] = "";
    if (int style = resolve_verify_msg(ctx, message, text))
        show(ctx, send, text, style);
}

int ask_for_token(auth_ctx *ctx, int32_t type, const char *message, prompt_format format, token_thread_fn body,
                  const char *busy_line)
{
    debug_log(ctx->pamh, "[DEBUG] start password authenticate for Forcty: %d!", type);
    char prompt[VORLIX_TEXT_SIZE];
    format(ctx, type, message, prompt);
    return start_token_thread(ctx, body, prompt, busy_line);
}

}  // namespace vorlix
