// SPDX-License-Identifier: LGPL-2.1-or-later
#include "core/context.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/secret.hpp"

extern "C" void *dalloc(size_t size)
{
    void *block = std::calloc(1, size);
    if (!block)
        std::abort();
    return block;
}

extern "C" void cleanup_data(pam_handle_t *, void *data, int)
{
    vorlix::free_secret(static_cast<char *>(data));
}

namespace vorlix {

auth_ctx *new_auth_ctx(pam_handle_t *pamh)
{
    auto *ctx = static_cast<auth_ctx *>(std::calloc(1, sizeof(auth_ctx)));
    if (!ctx)
        return nullptr;
    ctx->pamh = pamh;
    // The zero from calloc would count as a decision already made, and decide() replaces only -1.
    ctx->result = result_pending_value;
    pthread_mutex_init(&module_state(ctx).token_lock, nullptr);
    return ctx;
}

void replace_token(auth_ctx *ctx, char *text)
{
    token_lock_guard held(ctx);
    // text must come from malloc and differ from the current token, which is freed here.
    free_secret(std::exchange(ctx->token, text));
}

// Takes no lock, so no other thread may still use ctx.
void free_auth_ctx(auth_ctx *ctx)
{
    free_secret(ctx->token);
    ctx->token = nullptr;
    pthread_mutex_destroy(&module_state(ctx).token_lock);
    std::free(ctx);
}

}  // namespace vorlix
