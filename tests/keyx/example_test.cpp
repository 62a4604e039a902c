// SPDX-License-Identifier: LGPL-2.1-or-later
// The example program, a caller of the module's exported helpers, against
// the test daemon: its token reaches the daemon encrypted under the key it
// exchanged, and it ends cleanly (in the sanitizer build: without a report).
#include "tests/harness/process.hpp"
#include "tests/keyx/support.hpp"

namespace vorlix::test::keyx {
namespace {

using Example = exchange_test;

TEST_F(Example, SendsItsTokenUnderTheExchangedKey)
{
    start_daemon();
    write_file(dir.file("vorlix-keyx-example"), "");
    std::string preload = VORLIX_SANITIZER_PRELOAD;
    preload += (preload.empty() ? "" : ":") + std::string(VORLIX_LOGCAPTURE);

    run_result ran = run({.argv = {VORLIX_KEYX_EXAMPLE, "-d", "-c", dir.path(), "alice"},
                          .env = {{"LD_PRELOAD", preload}},
                          .stdin_text = std::string(alice_password) + "\n"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.err, "");

    auto handed = calls("SetSymmetricKey");
    ASSERT_EQ(handed.size(), 1u) << daemon->dump();
    EXPECT_FALSE(handed[0].has("decrypt_error")) << handed[0].line();
    EXPECT_TRUE(is_digit_key(handed[0].text("plaintext")));
    auto token = calls("SetToken");
    ASSERT_EQ(token.size(), 1u) << daemon->dump();
    EXPECT_EQ(token[0].path, handed[0].path);
    EXPECT_EQ(token[0].text("token"), alice_password) << token[0].line();
    EXPECT_EQ(calls("End").size(), 1u);
    // Its debug lines were captured, and are checked for secrets with the rest.
    EXPECT_EQ(cap.find("[DEBUG] call SetToken finished", LOG_DEBUG).size(), 1u) << cap.dump();
}

}  // namespace
}  // namespace vorlix::test::keyx
