/*
 * Tracks a context's token thread through ctx->token_thread, where 0 means there is none. Starting
 * reclaims a finished thread before it creates the next; stopping cancels and joins, with the
 * thread's loop work refused meanwhile.
 */
#include "flow/token_control.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstring>

#include <security/pam_modules.h>

#include "common/text.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"

namespace vorlix {

int start_token_thread(auth_ctx *ctx, token_thread_fn body, const char *prompt, const char *busy_line)
{
    if (ctx->token_thread) {
        // Tests without waiting: EBUSY means the thread still runs, while a successful join has
        // already released it.
        if (pthread_tryjoin_np(ctx->token_thread, nullptr) == EBUSY) {
            pam_syslog(ctx->pamh, LOG_ERR, "%s", busy_line);
            return PAM_ABORT;
        }
        ctx->token_thread = 0;
    }
    // Written only once no earlier thread is left that could still be reading the prompt.
    copy_cut(ctx->prompt, prompt);

    pthread_t thread;
    int error = pthread_create(&thread, nullptr, body, ctx);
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
    // Cancelling only makes a request; the join below waits until the thread has really ended.
    int error = pthread_cancel(ctx->token_thread);
    if (error == 0) {
        error = pthread_join(ctx->token_thread, nullptr);
        if (error != 0 && error != ESRCH)
            pam_syslog(ctx->pamh, LOG_ERR, "join child thread error with: %s", std::strerror(error));
    } else if (error != ESRCH) {
        pam_syslog(ctx->pamh, LOG_ERR, "kill child thread error with: %s", std::strerror(error));
    }
    ctx->token_thread = 0;
    // Reopened only after the join, so that the next factor's thread can hand over its answer.
    accept_handed_work(ctx);
}

}  // namespace vorlix
