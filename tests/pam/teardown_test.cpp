// SPDX-License-Identifier: LGPL-2.1-or-later
// The teardown releases what a context holds and may run any number of times.
#include <gtest/gtest.h>

#include <vorlix/bus.h>

#include "core/context.hpp"
#include "pam/teardown.hpp"
#include "tests/harness/log_capture.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/test_daemon.hpp"

using namespace vorlix;

// The teardown ends the daemon's session, when there is one, and closes the
// connection; run again, it does nothing.
TEST(Teardown, EndsTheSessionAndClosesTheBusOnce)
{
    vorlix::test::private_bus bus;
    vorlix::test::test_daemon daemon(R"({"users": {"alice": {"password": "pw"}}})");
    vorlix::test::bare_pam_handle pamh;
    struct teardown_case {
        const char *name;
        bool with_session;
    } cases[] = {{"with a session", true}, {"before the session was known", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auth_ctx *ctx = new_auth_ctx(pamh.get());
        ASSERT_GE(sd_bus_open_system(&ctx->bus), 0);
        if (c.with_session) {
            // Fills ctx->session_path, which the End call is compared with below.
            ASSERT_EQ(dbus_method_authenticate(ctx, "alice", 3, 1, ctx->session_path), 0);
        }
        // The daemon serves both cases, so its count carries over from one to the next.
        const std::size_t ends_before = daemon.calls("End").size();

        vorlix::test::log_capture log;
        close_auth_session(ctx);
        EXPECT_EQ(ctx->bus, nullptr);
        if (c.with_session) {
            // Waiting here also keeps a late End record from being counted against the second
            // teardown.
            auto end = daemon.wait_for("End", ends_before + 1);
            EXPECT_EQ(end.path, ctx->session_path);
            EXPECT_EQ(end.int_arg(0), -1);
        }
        // Taken after the first teardown: the second may add neither a daemon record nor a log
        // line.
        const std::size_t records = daemon.records().size();
        const std::size_t lines = log.lines().size();
        close_auth_session(ctx);
        EXPECT_EQ(daemon.records().size(), records);
        EXPECT_EQ(log.lines().size(), lines);
        // Closing leaves the context itself allocated, which is why its fields could still be read
        // above.
        free_auth_ctx(ctx);
    }
    // One End for two cases: without a session path the teardown only closes the connection.
    EXPECT_EQ(daemon.calls("End").size(), 1u) << daemon.dump();
}
