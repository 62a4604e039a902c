// Starting the token thread for a prompt of the daemon.
#pragma once

#include <vorlix/flow.h>

namespace vorlix {

// Starts body on a thread of its own, unless the token thread of an earlier
// prompt is still busy (then busy_line is logged). A thread that has
// finished is reclaimed first. prompt becomes the context's prompt, written
// before the thread exists. Returns -1 (the attempt goes on) or 26.
int start_token_thread(auth_ctx *ctx, token_thread_fn body, const char *prompt, const char *busy_line);

}  // namespace vorlix
