// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/harness/test_users.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/harness/temp_dir.hpp"

namespace vorlix::test {
namespace {

// Gives a test program a user database of its own by running the program twice. The first run
// creates the folder, fills it, sets the environment and executes itself again; the second finds
// this variable set and goes on into the tests. set_test_users can then rewrite both database
// files as often as a test needs.
const char *const users_dir_variable = "VORLIX_TEST_USERS_DIR";

std::string users_dir()
{
    const char *dir = std::getenv(users_dir_variable);
    if (!dir)
        throw std::logic_error("test users need reexec_with_test_users() in main");
    return dir;
}

void remove_users_dir()
{
    std::error_code ignored;
    std::filesystem::remove_all(users_dir(), ignored);
}

}  // namespace

void reexec_with_test_users(int argc, char **argv)
{
    (void)argc;
    if (std::getenv(users_dir_variable)) {
        // Registered in the second run, since execv discards the exit handlers of the first.
        std::atexit(remove_users_dir);
        return;
    }
    std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/vorlix-users.XXXXXX";
    if (!mkdtemp(dir.data()))
        throw std::runtime_error("mkdtemp failed");
    setenv(users_dir_variable, dir.c_str(), 1);
    setenv("NSS_WRAPPER_PASSWD", (dir + "/passwd").c_str(), 1);
    setenv("NSS_WRAPPER_GROUP", (dir + "/group").c_str(), 1);
    // Needs the folder variable set above, because users_dir() reads it from the environment.
    set_test_users({});
    std::string preload = VORLIX_SANITIZER_PRELOAD;
    preload += (preload.empty() ? "" : ":") + std::string(VORLIX_NSS_WRAPPER);
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // Returns only on failure; the new image takes over the environment set here.
    execv("/proc/self/exe", argv);
    throw std::runtime_error("re-executing the test failed");
}

void set_test_users(const std::vector<test_user> &users)
{
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
    std::string group = "root:x:0:\n";
    for (const auto &user : users) {
        // The uid also serves as the group id: alice with uid 1000 and home /home/alice becomes
        // "alice:x:1000:1000::/home/alice:/bin/sh".
        passwd += user.name + ":x:" + std::to_string(user.uid) + ":" + std::to_string(user.uid) + "::" + user.home +
                  ":/bin/sh\n";
        group += user.name + ":x:" + std::to_string(user.uid) + ":\n";
    }
    write_file(users_dir() + "/passwd", passwd);
    write_file(users_dir() + "/group", group);
}

}  // namespace vorlix::test
