// SPDX-License-Identifier: LGPL-2.1-or-later
// A whole attempt through the real libpam: the module on a stack file,
// a scripted conversation, a private system bus and the test daemon.
#pragma once

#include <security/pam_appl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness/log_capture.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_daemon.hpp"

namespace vorlix::test {

struct attempt_result {
    int result;
    std::optional<std::string> authtok;  // PAM_AUTHTOK after the call
    std::vector<conv_message> messages;
};

// The calling program is this test executable; the application-kind file
// names it with kind.
class attempt_setup {
public:
    explicit attempt_setup(const std::string &scenario, const std::string &kind = "login",
                           std::vector<std::string> options = {"debug"});

    // One call of pam_authenticate on a new handle, the answers given in
    // order at the prompts.
    attempt_result run(const std::string &user, std::vector<std::string> answers = {});
    attempt_result run(const std::string &user, conversation &conv);

    // The daemon's calls, methods and property reads, as "Member(args)" in
    // the order they came: the conversation between module and daemon.
    std::vector<std::string> call_trace() const;

    private_bus bus;
    module_data data;
    log_capture log;
    std::unique_ptr<test_daemon> daemon;
    pam_stack stack;
};

// Users of the test's own, user_name(n) with password_of(n) for n below
// count, each with a home folder of their own (uid 2000 + n, which is
// theirs) holding the locale file text_of(n) as .locale.
std::string user_name(int n);
std::string password_of(int n);

class users_with_locale_files {
public:
    users_with_locale_files(int count, const std::function<std::string(int)> &text_of);
    // The daemon's scenario that knows the first count of them.
    static std::string scenario_for(int count);

private:
    temp_dir homes_;
};

}  // namespace vorlix::test
