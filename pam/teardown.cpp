// SPDX-License-Identifier: LGPL-2.1-or-later
// Release of what a call holds. Every step looks at its field first and
// sets it back to absent afterwards, so the teardown may run any number of
// times: at the call's exit, on cancellation and at pam_end.
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include <vorlix/bus.h>

#include "common/secret.hpp"
#include "common/thread.hpp"
#include "core/context.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "flow/token_control.hpp"
#include "pam/teardown.hpp"

namespace vorlix {
namespace {

void end_session_and_close_bus(auth_ctx *ctx)
{
    if (!ctx->bus)
        return;
    if (ctx->session_path[0]) {
        debug_log(ctx->pamh, "close authenticate bus!");
        dbus_method_end(ctx, ctx->session_path, -1);
    }
    ctx->bus = sd_bus_flush_close_unref(ctx->bus);
}

void release_factors(auth_ctx *ctx)
{
    if (!ctx->factors)
        return;
    std::free(ctx->factors->order);
    std::free(ctx->factors->items);
    std::free(ctx->factors);
    ctx->factors = nullptr;
}

// Also undoes an echo left switched off by a prompt that was cut short.
void restore_terminal(auth_ctx *ctx)
{
    if (!ctx->saved_tty)
        return;
    tcsetattr(STDIN_FILENO, TCSADRAIN, ctx->saved_tty);
    std::free(ctx->saved_tty);
    ctx->saved_tty = nullptr;
}

void release_symmetric_key(auth_ctx *ctx)
{
    free_secret(ctx->symmetric_key);
    ctx->symmetric_key = nullptr;
}

}  // namespace

void close_auth_session(auth_ctx *ctx)
{
    // Every step runs to its end: the End call's wait included.
    cancellation_scope to_its_end(cancellation_scope::waits::not_cancellable);
    // A token thread waiting for the loop is let go first: with the loop
    // closed it can neither wait for nor reach the connection any more.
    close_loop(ctx);
    end_session_and_close_bus(ctx);
    stop_token_thread(ctx);
    release_loop(ctx);
    release_factors(ctx);
    restore_terminal(ctx);
    release_symmetric_key(ctx);
}

namespace {

// The record that cancel_cleanup is releasing on this thread: nothing
// replaced it, although libpam says so to its clean-up.
thread_local const auth_ctx *cancelled_record = nullptr;

void clean_up_record(pam_handle_t *pamh, auth_ctx *ctx, int status, bool debug)
{
    cancellation_scope to_its_end(cancellation_scope::waits::not_cancellable);
    call_debug_option record_option(debug);
    debug_log(pamh, "cleanup userdata");
    if (ctx && ctx == cancelled_record)
        debug_log(pamh, "cleanup userdata due to cancellation");
    else if (status & PAM_DATA_REPLACE)
        debug_log(pamh, "cleanup userdata due to replacing");
    if (!ctx)
        return;
    close_auth_session(ctx);
    debug_log(pamh, "free data!");
    free_auth_ctx(ctx);
}

void cleanup_user_data_with_debug(pam_handle_t *pamh, void *data, int status)
{
    clean_up_record(pamh, static_cast<auth_ctx *>(data), status, true);
}

}  // namespace

extern "C" void cleanup_user_data(pam_handle_t *pamh, void *data, int status)
{
    clean_up_record(pamh, static_cast<auth_ctx *>(data), status, false);
}

record_cleanup_fn record_cleanup(bool debug)
{
    return debug ? cleanup_user_data_with_debug : cleanup_user_data;
}

// A thread cancelled inside pam_authenticate leaves libpam believing a
// module is still running, and libpam then refuses pam_end on that handle:
// the data clean-up never comes. So the record goes now, with everything it
// holds, and the handle keeps no pointer to it: replacing the data runs its
// clean-up at once, and a pam_end that libpam does allow finds nothing.
extern "C" void cancel_cleanup(void *data)
{
    const auto *call = static_cast<call_record *>(data);
    pam_handle_t *pamh = call->ctx->pamh;
    close_auth_session(call->ctx);
    if (!call->registered) {
        free_auth_ctx(call->ctx);
        return;
    }
    cancelled_record = call->ctx;
    pam_set_data(pamh, user_data_name, nullptr, nullptr);
    cancelled_record = nullptr;
}

}  // namespace vorlix
