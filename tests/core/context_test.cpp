// SPDX-License-Identifier: LGPL-2.1-or-later
// The per-call context: a fresh one is undecided and empty, the first
// decision stands, and the PAM data clean-up takes what it is given.
#include <gtest/gtest.h>

#include <cstring>

#include <vorlix/context.h>

#include "core/context.hpp"

using namespace vorlix;

TEST(Context, AFreshContextIsUndecidedAndEmpty)
{
    auth_ctx *ctx = new_auth_ctx(nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->result, -1);
    EXPECT_EQ(ctx->current_auth_type, 0);
    EXPECT_EQ(ctx->factors, nullptr);
    for (const auto &limit : ctx->limits) {
        EXPECT_EQ(limit.locked, 0);
        EXPECT_STREQ(limit.unlock_time, "");
    }
    EXPECT_TRUE(decide(ctx, 7));
    EXPECT_FALSE(decide(ctx, 0));
    EXPECT_EQ(current_result(ctx), 7);
    free_auth_ctx(ctx);
}

TEST(Context, CleanupDataTakesNullAndReleasesText)
{
    cleanup_data(nullptr, nullptr, 0);
    cleanup_data(nullptr, strdup("a secret"), 0);  // the leak checker of the sanitizer build watches this
}
