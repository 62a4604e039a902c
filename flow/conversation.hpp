// SPDX-License-Identifier: LGPL-2.1-or-later
// What the flow shows and asks through the application's conversation.
#pragma once

#include <security/pam_appl.h>

#include <vorlix/flow.h>

#include "common/handle.hpp"

namespace vorlix {

// Releases a conversation's response list of one, its text wiped first:
// the text may be a typed secret.
void release_response(pam_response *response);
using response_ptr = handle<pam_response, release_response>;

// Sends text in style and drops whatever comes back: for messages that
// only show something.
void show(auth_ctx *ctx, conv_send_fn send, const char *text, int style);

// Whether a terminal is in use: standard input was one, and its attributes
// were saved, when the call began.
inline bool on_terminal(const auth_ctx *ctx)
{
    return ctx->saved_tty != nullptr;
}

}  // namespace vorlix
