// The user's locale settings applied in a whole attempt, with users of the
// test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/attempt/attempt.hpp"
#include "tests/harness/test_users.hpp"

using namespace vorlix::test;

namespace {
const std::string alice = R"({"users": {"alice": {"password": "pw"}}})";
}  // namespace

TEST(Attempt, TheUsersLocaleSettingsAreApplied)
{
    temp_dir home;
    write_file(home.file(".locale"), "LANG=de_DE.UTF-8\nPATH=/tmp/evil\n");
    // Alice's folder and file are hers: as root the module opens the file
    // with her rights.
    for (const std::string &path : {home.path(), home.file(".locale")})
        ASSERT_EQ(chown(path.c_str(), 1000, 1000), 0) << path;
    set_test_users({{"alice", 1000, home.path()}});
    const std::string path_before = std::getenv("PATH");
    attempt_setup setup(alice, "lock", {"debug", "user_locale=.locale"});
    EXPECT_EQ(setup.run("alice", {"pw"}).result, PAM_SUCCESS);
    EXPECT_STREQ(std::getenv("LANG"), "de_DE.UTF-8");
    EXPECT_EQ(std::getenv("PATH"), path_before);
    EXPECT_TRUE(setup.log.has("setenv(LANG, de_DE.UTF-8)", LOG_DEBUG)) << setup.log.dump();
}
