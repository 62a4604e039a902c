// SPDX-License-Identifier: LGPL-2.1-or-later
// The token thread's start and reclaim, as both machines reach them on a
// prompt, with the conversation and the token thread replaced by doubles.
// Each machine names the thread in its own line, kept as the module has
// always written it.
#include <security/pam_appl.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

#include <vorlix/flow.h>

#include "tests/flow/flow_support.hpp"

using namespace vorlix::test;
using namespace vorlix::test::flow;

namespace {

using TokenControl = flow_test;

using signal_deal_fn = int (*)(auth_ctx *, int, int, const char *, conv_send_fn, token_thread_fn);

struct machine_row {
    const char *name;
    signal_deal_fn deal;
    bool multi_factor;  // then the password is the factor being verified
    int type;           // of the prompt
    const char *busy_line;
};

// A prompt that comes while the thread of the one before is still busy
// ends the attempt and leaves that thread and its prompt alone; once the
// thread has ended, it is reclaimed and the next prompt gets a thread.
TEST_F(TokenControl, APromptWhileTheThreadIsBusyEndsTheAttempt)
{
    const machine_row rows[] = {
        {"single factor", sfa_signal_deal, false, -1, "more then one token thread!"},
        {"multi-factor", mfa_signal_deal, true, 1, "more then one token threed!"},
    };
    for (const machine_row &row : rows) {
        SCOPED_TRACE(row.name);
        log.clear();
        clear_shown();
        reset_body_double();
        close_body_gate();
        context fresh;
        if (row.multi_factor) {
            fresh.set_factors(true, {{1, 2, 1, 1}, {2, 3, 0, 1}}, {1, 0});
            fresh->current_auth_type = row.type;
        }
        auto prompt = [&](const char *text) {
            return row.deal(fresh.get(), 7, row.type, text, record_send, record_body);
        };

        ASSERT_EQ(prompt("Password"), -1);
        ASSERT_TRUE(wait_body_runs(1));
        const pthread_t first = fresh->token_thread;

        EXPECT_EQ(prompt("PIN"), PAM_ABORT);
        EXPECT_EQ(log.find(row.busy_line, LOG_ERR).size(), 1u) << log.dump();
        EXPECT_EQ(std::string(fresh->prompt), "Password");
        EXPECT_TRUE(pthread_equal(fresh->token_thread, first));
        EXPECT_EQ(body_runs(), 1);

        open_body_gate();
        ASSERT_TRUE(wait_body_ended());
        EXPECT_EQ(prompt("Password again"), -1);
        ASSERT_TRUE(wait_body_runs(2));
        EXPECT_EQ(body_prompt(), "Password again");
        EXPECT_EQ(std::string(fresh->prompt), "Password again");
        EXPECT_EQ(log.find(row.busy_line).size(), 1u) << log.dump();
        EXPECT_EQ(shown(), shown_texts{});
    }
}

}  // namespace
