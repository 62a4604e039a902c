// SPDX-License-Identifier: LGPL-2.1-or-later
// The token thread: asks the user for the secret of a prompt and hands the
// answer to the daemon, or, when the answer names another authentication
// session of the same user as "path;token", lets that session's result
// decide.
//
// The thread acts on cancellation only where it waits: in the application's
// conversation, while a GetResult reply is awaited and while a reply of its
// own bus work is awaited on the connection it borrowed. Everything else,
// its bus work on the loop's thread included, runs to its end. Both parts
// of a path;token answer are wiped when released: either may be a password.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include <security/pam_modules.h>

#include <vorlix/bus.h>

#include "bus/session/properties.hpp"
#include "common/guard.hpp"
#include "common/secret.hpp"
#include "common/thread.hpp"
#include "flow/conversation.hpp"
#include "core/context.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"

namespace vorlix {
namespace {

response_ptr ask_user(auth_ctx *ctx)
{
    return response_ptr(send_conv_message(ctx, ctx->prompt, PAM_PROMPT_ECHO_OFF));
}

// A session of another user never decides this call.
bool session_of_same_user(auth_ctx *ctx, const char *path)
{
    handle<char, std::free> user;
    bool read = false;
    run_on_loop(ctx, [&] { read = read_session_username(ctx, path, user) >= 0; });
    return read && std::strcmp(user.get(), ctx->username) == 0;
}

bool session_succeeded(auth_ctx *ctx, const char *path)
{
    bool sent = false;
    run_on_loop(ctx, [&] { sent = dbus_method_getResult(ctx, path, nullptr) == 0; });
    if (!sent)
        return false;
    wait_on_loop(ctx, [&] { return atomic_field(ctx->result_pending).load(std::memory_order_acquire) == 0; });
    return atomic_field(ctx->result_pending).load(std::memory_order_acquire) == 0 &&
           atomic_field(ctx->get_result_value).load(std::memory_order_relaxed) == 0;
}

// The success is recorded first, and the token part becomes the token and
// PAM_AUTHTOK only when this success is the call's result: the daemon's
// own verdict may have decided the call meanwhile.
void accept_success(auth_ctx *ctx, secret_text token)
{
    token_lock_guard held(ctx);
    if (!decide(ctx, PAM_SUCCESS) || !token)
        return;
    free_secret(std::exchange(ctx->token, token.release()));
    debug_log(ctx->pamh, "set token");
    pam_set_item(ctx->pamh, PAM_AUTHTOK, ctx->token);
}

// path;token: true when the session at path, a session of this user that
// succeeded, decided the call. The part before ";" may as well be the start
// of a password: it is logged only once it has named such a session.
bool decided_by_other_session(auth_ctx *ctx, const char *answer)
{
    char *path = nullptr, *token = nullptr;
    if (split_data(answer, &path, &token) != 0)
        return false;
    secret_text session(path);
    secret_text token_part(token);
    if (!sd_bus_object_path_is_valid(session.get()) || !session_of_same_user(ctx, session.get()))
        return false;
    debug_log(ctx->pamh, "get path: %s", session.get());
    if (!session_succeeded(ctx, session.get()))
        return false;
    accept_success(ctx, std::move(token_part));
    return true;
}

// The answer becomes the token in the same step that hands it to the
// daemon, on the loop's thread: the daemon's verdict is handled there too,
// so a success always finds the token. An answer whose work is refused (its
// factor or the call ended meanwhile) is dropped and decides nothing.
void hand_over(auth_ctx *ctx, response_ptr response)
{
    int sent = 0;
    const bool ran = run_on_loop(ctx, [&] {
        const char *answer = response->resp;
        replace_token(ctx, std::exchange(response->resp, nullptr));
        sent = dbus_method_setTokenByFD(ctx, ctx->session_path,
                                        atomic_field(ctx->current_auth_type).load(std::memory_order_relaxed), answer);
    });
    if (ran && !sent)
        decide(ctx, PAM_ABORT);
}

void run_token_thread(auth_ctx *ctx)
{
    debug_log(ctx->pamh, "[DEBUG] pam-module start get pass word thread: %ld", static_cast<long>(pthread_self()));
    response_ptr response = ask_user(ctx);
    // A failed conversation, or one that gave no text, has already ended a
    // pending attempt.
    if (!response || !response->resp)
        return;
    if (decided_by_other_session(ctx, response->resp))
        return;
    hand_over(ctx, std::move(response));
}

}  // namespace
}  // namespace vorlix

using namespace vorlix;

extern "C" int split_data(const char *text, char **path, char **token)
{
    const char *separator = std::strchr(text, ';');
    if (!separator)
        return -1;
    char *before = strndup(text, static_cast<std::size_t>(separator - text));
    char *after = separator[1] ? strdup(separator + 1) : nullptr;
    if (!before || (separator[1] && !after)) {
        free_secret(before);
        free_secret(after);
        return -1;
    }
    *path = before;
    *token = after;
    return 0;
}

extern "C" void *token_thread_main(void *data)
{
    auto *ctx = static_cast<auth_ctx *>(data);
    cancellation_scope only_where_it_waits(cancellation_scope::waits::cancellable);
    if (!guarded([&] { run_token_thread(ctx); }))
        decide(ctx, PAM_ABORT);
    return nullptr;
}
