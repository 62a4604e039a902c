// SPDX-License-Identifier: LGPL-2.1-or-later
// Release of what a call holds: at its exit, on cancellation and at pam_end.
#pragma once

#include <vorlix/context.h>

namespace vorlix {

// Ends the daemon session, stops the token thread, closes the bus and
// restores the terminal; safe to run any number of times.
void close_auth_session(auth_ctx *ctx);
// The pam_set_data clean-up of the call's context.
extern "C" void cleanup_user_data(pam_handle_t *pamh, void *data, int status);
// The clean-up to register the context with: cleanup_user_data, or for a
// call given the debug option the same with the record's debug lines. It
// runs at pam_end, outside any call of the module, where nothing else tells
// which option the record's call had.
using record_cleanup_fn = void (*)(pam_handle_t *pamh, void *data, int status);
record_cleanup_fn record_cleanup(bool debug);

// A call's context, and whether PAM keeps it.
struct call_record {
    auth_ctx *ctx;
    bool registered;
};
// The cancellation clean-up of the application's thread inside the call:
// releases the context (a call_record) and everything it holds.
extern "C" void cancel_cleanup(void *call);

}  // namespace vorlix
