// SPDX-License-Identifier: LGPL-2.1-or-later
// The demo, as a user at a terminal sees it.
#include <gtest/gtest.h>

#include <string>

#include "tests/harness/pty_process.hpp"

using namespace vorlix::test;

// The code compared at the end is pamtester's own status, which the demo passes on as its exit
// code. Each row starts a separate demo, so the wrong password in the second row costs no later
// row a chance.
TEST(Demo, EachScenarioEndsAsTheUserExpects)
{
    struct demo_case {
        const char *scenario;
        const char *answer;    // typed at the prompt, or nullptr
        const char *shown;     // what the user sees before the verdict
        const char *verdict;
        int code;
    } cases[] = {
        {"password", "demo\n", "Verification successful", "successfully authenticated", 0},
        {"password", "wrong\n", "Password verification failed, 4 chances left", "Authentication failure", 1},
        {"locked", nullptr, "Please try again 5 minutes later", "Have exhausted maximum number of retries for service", 1},
        {"mfa", "demo\n", "Verification successful", "successfully authenticated", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " " + (c.answer ? c.answer : ""));
        pty_process demo({.argv = {VORLIX_DEMO, c.scenario}});
        // The locked row sends nothing: its lock of 300 seconds shows up as "5 minutes later"
        // without a password prompt to wait for.
        if (c.answer) {
            ASSERT_TRUE(demo.expect("Password:")) << demo.output();
            // Echo is looked at between the prompt and the answer, while the password read is
            // still waiting for input.
            EXPECT_FALSE(demo.echo_on());
            demo.send(c.answer);
        }
        EXPECT_TRUE(demo.expect(c.shown)) << demo.output();
        EXPECT_TRUE(demo.expect(c.verdict)) << demo.output();
        EXPECT_EQ(demo.wait(), c.code) << demo.output();
    }
}
