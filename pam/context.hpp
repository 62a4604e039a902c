// Creation, shared fields and release of the per-call context.
#pragma once

#include <pthread.h>

#include <atomic>

#include <vorlix/context.h>

namespace vorlix {

inline constexpr const char *user_data_name = "vorlix-authenticate-user-data";
inline constexpr int32_t result_pending_value = -1;

// A zero-filled context for the call on pamh, its result pending; null when
// memory is short.
auth_ctx *new_auth_ctx(pam_handle_t *pamh);
// Releases the record and its token; the live resources must be gone.
void free_auth_ctx(auth_ctx *ctx);

// The fields that two threads share, read and written atomically.
inline std::atomic_ref<int32_t> shared(int32_t &field)
{
    return std::atomic_ref<int32_t>(field);
}

inline int32_t current_result(auth_ctx *ctx)
{
    return shared(ctx->result).load(std::memory_order_acquire);
}

// Records a decision; only a pending result is replaced, so the first
// decision stands. Returns whether this one did.
inline bool decide(auth_ctx *ctx, int32_t result)
{
    int32_t pending = result_pending_value;
    return shared(ctx->result).compare_exchange_strong(pending, result, std::memory_order_acq_rel);
}

// Holds the context's token lock: the token, and the PAM_AUTHTOK item that
// follows it, change only under it.
class token_lock_guard {
public:
    explicit token_lock_guard(auth_ctx *ctx) : ctx_(ctx) { pthread_mutex_lock(&ctx_->token_lock); }
    ~token_lock_guard() { pthread_mutex_unlock(&ctx_->token_lock); }
    token_lock_guard(const token_lock_guard &) = delete;
    token_lock_guard &operator=(const token_lock_guard &) = delete;

private:
    auth_ctx *ctx_;
};

// Teardown (pam/teardown.cpp).
void close_auth_session(auth_ctx *ctx);
extern "C" void cleanup_user_data(pam_handle_t *pamh, void *data, int status);
extern "C" void cancel_cleanup(void *ctx);

}  // namespace vorlix
