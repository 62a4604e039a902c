// Release of what a call holds: at its exit, on cancellation and at pam_end.
#pragma once

#include <vorlix/context.h>

namespace vorlix {

// Ends the daemon session, stops the token thread, closes the bus and
// restores the terminal; safe to run any number of times.
void close_auth_session(auth_ctx *ctx);
// The pam_set_data clean-up of the call's context.
extern "C" void cleanup_user_data(pam_handle_t *pamh, void *data, int status);
// The cancellation clean-up of the application's thread inside the call.
extern "C" void cancel_cleanup(void *ctx);

}  // namespace vorlix
