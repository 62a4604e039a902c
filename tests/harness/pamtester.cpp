// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/harness/pamtester.hpp"

#include <cstdlib>

namespace vorlix::test {

std::string client_preload()
{
    std::string preload = VORLIX_SANITIZER_PRELOAD;
    if (!preload.empty())
        preload += ":";
    preload += VORLIX_PAM_WRAPPER ":" VORLIX_LOGCAPTURE;
    // The test users, when the test has them (see test_users.hpp).
    if (std::getenv("NSS_WRAPPER_PASSWD"))
        preload += ":" VORLIX_NSS_WRAPPER;
    return preload;
}

process_options pamtester_options(const pam_stack &stack, const std::string &user, const std::string &cwd,
                                  const std::string &program)
{
    process_options options;
    options.argv = {program, stack.service(), user, "authenticate"};
    options.cwd = cwd;
    options.env = {
        {"LD_PRELOAD", client_preload()},
        {"PAM_WRAPPER", "1"},
        {"PAM_WRAPPER_SERVICE_DIR", stack.confdir()},
        {"PAM_WRAPPER_USE_SYSLOG", "1"},
        // A client that is not instrumented leaks by its own design.
        {"ASAN_OPTIONS", "detect_leaks=0"},
    };
    return options;
}

}  // namespace vorlix::test
