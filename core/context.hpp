// SPDX-License-Identifier: LGPL-2.1-or-later
// Creation, shared fields and release of the per-call context.
#pragma once

#include <pthread.h>

#include <atomic>

#include <vorlix/context.h>

#include "common/thread.hpp"

struct auth_loop;

namespace vorlix {

// What the module keeps in a context for itself. The public record reserves
// the room for it, so a caller's zero-filled record is a valid fresh state
// (a zero mutex is an unlocked one).
struct module_state_t {
    char daemon_unique_name[VORLIX_TEXT_SIZE];  // the daemon's unique bus name, once known
    pthread_mutex_t token_lock;                  // guards token and PAM_AUTHTOK
    auth_loop *loop;                             // the event loop of a running call
};
static_assert(sizeof(module_state_t) == sizeof(auth_ctx::module_private));
static_assert(alignof(module_state_t) <= alignof(decltype(auth_ctx::module_private)));

inline module_state_t &module_state(auth_ctx *ctx)
{
    return *reinterpret_cast<module_state_t *>(ctx->module_private.bytes);
}

inline const module_state_t &module_state(const auth_ctx *ctx)
{
    return *reinterpret_cast<const module_state_t *>(ctx->module_private.bytes);
}

inline constexpr const char *user_data_name = "vorlix-authenticate-user-data";
inline constexpr int32_t result_pending_value = -1;

// A zero-filled context for the call on pamh, its result pending; null when
// memory is short.
auth_ctx *new_auth_ctx(pam_handle_t *pamh);
// Releases the record and its token; the live resources must be gone.
void free_auth_ctx(auth_ctx *ctx);

// The fields that two threads share, read and written atomically.
inline std::atomic_ref<int32_t> atomic_field(int32_t &field)
{
    return std::atomic_ref<int32_t>(field);
}

inline int32_t current_result(auth_ctx *ctx)
{
    return atomic_field(ctx->result).load(std::memory_order_acquire);
}

// Wakes the event loop of ctx, when there is one and the caller is not its
// thread (core/event_loop.cpp).
void wake_loop(auth_ctx *ctx);

// Records a decision; only a pending result is replaced, so the first
// decision stands. The loop sleeps until something happens: a decision
// wakes it. Returns whether this one decided.
inline bool decide(auth_ctx *ctx, int32_t result)
{
    int32_t pending = result_pending_value;
    if (!atomic_field(ctx->result).compare_exchange_strong(pending, result, std::memory_order_acq_rel))
        return false;
    wake_loop(ctx);
    return true;
}

// Holds the context's token lock: the token, and the PAM_AUTHTOK item that
// follows it, change only under it.
class token_lock_guard : mutex_guard {
public:
    explicit token_lock_guard(auth_ctx *ctx) : mutex_guard(module_state(ctx).token_lock) {}
};

// Replaces the token with text (owned from now on; null: none) under the
// token lock, wiping the one it replaces.
void replace_token(auth_ctx *ctx, char *text);

}  // namespace vorlix
