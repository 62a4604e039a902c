// SPDX-License-Identifier: LGPL-2.1-or-later
// The main of a test executable that needs the test users: the program
// starts again with nss_wrapper preloaded before any test runs.
#include <gtest/gtest.h>

#include "tests/harness/test_users.hpp"

int main(int argc, char **argv)
{
    vorlix::test::reexec_with_test_users(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
