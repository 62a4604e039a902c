// SPDX-License-Identifier: LGPL-2.1-or-later
// Starting and stopping the token thread.
#pragma once

#include <vorlix/flow.h>

namespace vorlix {

// Starts body on a thread of its own, unless the token thread of an earlier
// prompt is still busy (then busy_line is logged). A thread that has
// finished is reclaimed first. prompt becomes the context's prompt, written
// before the thread exists. Returns -1 (the attempt goes on) or PAM_ABORT.
int start_token_thread(auth_ctx *ctx, token_thread_fn body, const char *prompt, const char *busy_line);

// Stops the token thread, if there is one, and reclaims it: its bus work is
// refused and it is cancelled, which it acts on where it waits (in the
// application's conversation, or for a GetResult reply). What it had not
// handed over yet is dropped. Runs on the loop's thread: when a factor has
// ended, and in the teardown.
void stop_token_thread(auth_ctx *ctx);

}  // namespace vorlix
