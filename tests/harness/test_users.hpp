// SPDX-License-Identifier: LGPL-2.1-or-later
// Users of the test's own, through nss_wrapper, so that the module's user
// lookups (getpwnam) see them without touching /etc.
//
// nss_wrapper must be preloaded when a process starts: a test executable
// that needs test users calls reexec_with_test_users() first thing in its
// main (or links vorlix_test_users_main, whose main does so), which starts the program again with the wrapper in place and a
// user database in a temporary folder. Clients started by such a test
// (pamtester) inherit the database and get the wrapper preloaded too.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vorlix::test {

struct test_user {
    std::string name;
    uid_t uid;
    std::string home;
};

void reexec_with_test_users(int argc, char **argv);
// The uid the tests give their user "alice".
inline constexpr uid_t alice_uid = 1000;

// Replaces the user database; root is always in it.
void set_test_users(const std::vector<test_user> &users);

}  // namespace vorlix::test
