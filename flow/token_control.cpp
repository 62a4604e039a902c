// SPDX-License-Identifier: LGPL-2.1-or-later
#include "flow/token_control.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <new>

#include <security/pam_modules.h>

#include "common/text.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"

namespace vorlix {
namespace {

// What the new thread runs, with the debug option of the call that started
// it: the option lives on the threads that work for the call.
struct token_thread_start {
    token_thread_fn body;
    auth_ctx *ctx;
    bool debug;
};

// Owns the heap block that data points to; create_thread gives it up once pthread_create succeeds.
void *run_with_call_option(void *data)
{
    // Copied and freed before body runs: a cancellation inside body would never reach a delete
    // placed after it.
    const token_thread_start start = *static_cast<token_thread_start *>(data);
    delete static_cast<token_thread_start *>(data);
    call_debug_option option(start.debug);
    return start.body(start.ctx);
}

// Returns 0 or an errno value, ENOMEM when the start block can't be allocated.
int create_thread(pthread_t &thread, auth_ctx *ctx, token_thread_fn body)
{
    // The debug option is read here, on the calling thread, because the new thread doesn't inherit
    // it.
    auto *start = new (std::nothrow) token_thread_start{body, ctx, call_debug_on()};
    if (!start)
        return ENOMEM;
    const int error = pthread_create(&thread, nullptr, run_with_call_option, start);
    if (error != 0)
        delete start;
    return error;
}

}  // namespace

int start_token_thread(auth_ctx *ctx, token_thread_fn body, const char *prompt, const char *busy_line)
{
    if (ctx->token_thread) {
        // EBUSY means still running; 0 means the thread has ended and is now joined, so its id
        // must not be used again.
        if (pthread_tryjoin_np(ctx->token_thread, nullptr) == EBUSY) {
            pam_syslog(ctx->pamh, LOG_ERR, "%s", busy_line);
            return PAM_ABORT;
        }
        ctx->token_thread = 0;
    }
    // Written only after the busy check, since a running token thread may still be reading the
    // prompt.
    copy_cut(ctx->prompt, prompt);

    // A local id keeps ctx->token_thread at 0 when creation fails.
    pthread_t thread;
    const int error = create_thread(thread, ctx, body);
    if (error != 0) {
        pam_syslog(ctx->pamh, LOG_ERR, "create password thread error: %d", error);
        return PAM_ABORT;
    }
    ctx->token_thread = thread;
    debug_log(ctx->pamh, "create password thread id: %ld", static_cast<long>(thread));
    return -1;
}

void stop_token_thread(auth_ctx *ctx)
{
    if (!ctx->token_thread)
        return;
    debug_log(ctx->pamh, "kill child thread:%ld!", static_cast<long>(ctx->token_thread));
    // A thread that waits for the loop would wait for this very thread.
    refuse_handed_work(ctx);
    int error = pthread_cancel(ctx->token_thread);
    if (error == 0) {
        // Cancelling is only a request; the join waits until the thread has really ended.
        error = pthread_join(ctx->token_thread, nullptr);
        if (error != 0 && error != ESRCH)
            pam_syslog(ctx->pamh, LOG_ERR, "join child thread error with: %s", std::strerror(error));
    } else if (error != ESRCH) {
        pam_syslog(ctx->pamh, LOG_ERR, "kill child thread error with: %s", std::strerror(error));
    }
    ctx->token_thread = 0;
    // Work is accepted again only after the join, so the old thread can't hand over anything late.
    accept_handed_work(ctx);
}

}  // namespace vorlix
