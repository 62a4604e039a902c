// SPDX-License-Identifier: LGPL-2.1-or-later
// What the single-factor and multi-factor machines share: the codes of the
// session's Status signal and the way their texts are put together.
#pragma once

#include <cstdint>

#include <vorlix/flow.h>

#include "common/text.hpp"
#include "flow/conversation.hpp"
#include "core/log.hpp"

namespace vorlix {

// Codes of the Status signal. 2 to 4 report a result code of the daemon's
// own, which the machines only note in the log; 6 and any code not named
// here change nothing.
namespace status_code {
inline constexpr int verified = 0;
inline constexpr int failed = 1;
inline constexpr int verdict_first = 2;
inline constexpr int verdict_last = 4;
inline constexpr int verify_message = 5;
inline constexpr int token_prompt = 7;
}  // namespace status_code

// The signal's type when it speaks of the whole session rather than one method.
inline constexpr int32_t all_types = -1;
inline constexpr int32_t password_type = 1;

// The answer of a machine that leaves the attempt going on.
inline constexpr int undecided = -1;

// A code that decides nothing: the daemon's own result codes are noted in
// the debug log, anything else is passed over.
inline int note_other_code(const auth_ctx *ctx, int code)
{
    if (code >= status_code::verdict_first && code <= status_code::verdict_last)
        debug_log(ctx->pamh, "[DEBUG] set result code: %d", code);
    return undecided;
}

// Makes type the one being verified (-1: every method at once), starts the
// wait for the daemon's verdict and calls Start. PAM_ABORT when the Start
// call failed, else PAM_SUCCESS.
int start_verification(auth_ctx *ctx, int32_t type, int timeout);

// Decodes a verify message and shows its text, if it has one for the user.
void show_verify_message(auth_ctx *ctx, const char *message, conv_send_fn send);

// How a machine makes the prompt of the token thread from the daemon's message.
using prompt_format = void (*)(const auth_ctx *ctx, int32_t type, const char *message,
                               char (&prompt)[VORLIX_TEXT_SIZE]);

// Asks for the token of type on the token thread, with the prompt that
// format makes of the daemon's message. busy_line is logged when the
// thread of an earlier prompt is still busy. Returns -1 (the attempt goes
// on) or PAM_ABORT.
int ask_for_token(auth_ctx *ctx, int32_t type, const char *message, prompt_format format, token_thread_fn body,
                  const char *busy_line);

// Puts text into out (VORLIX_TEXT_SIZE bytes), cut to fit. On a terminal,
// the text about a method that is not typed (a fingerprint reader, a
// camera) starts a line of its own: no typed answer ended the line that
// was being shown before it.
inline void put_method_text(const auth_ctx *ctx, int32_t type, char (&out)[VORLIX_TEXT_SIZE], const char *text)
{
    if (on_terminal(ctx) && !is_input_type(type)) {
        out[0] = '\n';
        copy_cut(out + 1, sizeof out - 1, text);
    } else {
        copy_cut(out, text);
    }
}

}  // namespace vorlix
