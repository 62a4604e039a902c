// SPDX-License-Identifier: LGPL-2.1-or-later
// A host whose own functions happen to carry the names of the module's
// exported ones. Programs with plugins are often linked with
// --export-dynamic (this test is), so the loader sees the host's
// definitions first; the module's calls of its own functions must still
// reach its own code.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/attempt/attempt.hpp"

using namespace vorlix::test;

namespace {

std::mutex called_lock;
std::vector<std::string> called;

int host_function(const char *name)
{
    std::lock_guard<std::mutex> held(called_lock);
    called.emplace_back(name);
    return 0;
}

}  // namespace

// The host's own meanings of these names: none of them is ever meant to be
// reached from the module.
extern "C" {
int get_app_type() { return host_function("get_app_type"); }
int load_app_type() { return host_function("load_app_type"); }
int read_file_data() { return host_function("read_file_data"); }
int cleanup_data() { return host_function("cleanup_data"); }
int get_debug_flag() { return host_function("get_debug_flag"); }
int split_data() { return host_function("split_data"); }
int send_conv_message() { return host_function("send_conv_message"); }
int resolve_verify_msg() { return host_function("resolve_verify_msg"); }
int type_to_tr() { return host_function("type_to_tr"); }
int sfa_start_verify() { return host_function("sfa_start_verify"); }
int dbus_method_start() { return host_function("dbus_method_start"); }
}

TEST(HostNames, TheHostsFunctionsOfTheModulesNamesAreNeverCalled)
{
    attempt_setup setup(R"({"users": {"alice": {"password": "pw"}}})", "login", {"debug"});
    struct attempt_case {
        const char *name;
        std::string answer;
        int result;
    } cases[] = {{"the password", "pw", PAM_SUCCESS},
                 {"a wrong password", "nope", PAM_AUTH_ERR},
                 {"a path and a token", daemon_session_path(1) + ";pw", PAM_AUTH_ERR}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(setup.run("alice", {c.answer}).result, c.result) << setup.log.dump();
    }
    std::lock_guard<std::mutex> held(called_lock);
    std::string names;
    for (const std::string &name : called)
        names += " " + name;
    EXPECT_TRUE(called.empty()) << "the module called the host's" << names;
}
