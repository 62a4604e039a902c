// SPDX-License-Identifier: LGPL-2.1-or-later
// The pam-auth-update profile and the example stacks, as the real libpam
// runs them: the module first, and pam_unix (here a stand-in that leaves a
// mark) only when the program is not admitted or the daemon is absent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness/clock.hpp"
#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/log_capture.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/test_daemon.hpp"

using namespace vorlix::test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void replace_word(std::string &line, const std::string &word, const std::string &by)
{
    if (auto at = line.find(word); at != std::string::npos)
        line.replace(at, word.size(), by);
}

// pam_unix's stand-in: it succeeds and leaves the mark.
std::string fallback_module(const std::string &mark)
{
    return "pam_exec.so quiet /usr/bin/touch " + mark;
}

// The auth lines of an example stack, with the module file (the test copy,
// or a path where there is none) and the stand-in in place of pam_unix and
// its options.
std::vector<std::string> example_stack(const std::string &name, const std::string &mark, const std::string &module)
{
    std::vector<std::string> stack;
    for (std::string line : lines_of(VORLIX_CONFIG_DIR "/pam.d/" + name)) {
        if (!line.starts_with("auth"))
            continue;
        replace_word(line, "pam_vorlix_authentication.so", module);
        if (auto at = line.find("pam_unix.so"); at != std::string::npos)
            line.replace(at, std::string::npos, fallback_module(mark));
        stack.push_back(line);
    }
    return stack;
}

// common-auth as pam-auth-update writes it from the profile and pam_unix's
// own profile: the profile's Auth line first, its "end" a jump over the rest
// of the primary block, then pam_unix, pam_deny and pam_permit.
std::vector<std::string> profile_stack(const std::string &mark, const std::string &module)
{
    std::vector<std::string> stack;
    bool in_auth = false;
    for (std::string line : lines_of(VORLIX_CONFIG_DIR "/pam-configs/vorlix-authentication")) {
        if (!line.starts_with("\t")) {
            in_auth = line == "Auth:";
            continue;
        }
        if (!in_auth)
            continue;
        replace_word(line, "success=end", "success=2");
        replace_word(line, "pam_vorlix_authentication.so", module);
        stack.push_back("auth " + line);
    }
    EXPECT_EQ(stack.size(), 1u) << "one Auth line in the profile";
    stack.push_back("auth [success=1 default=ignore] " + fallback_module(mark));
    stack.push_back("auth requisite pam_deny.so");
    stack.push_back("auth required pam_permit.so");
    return stack;
}

enum class daemon_state { present, no_daemon, no_bus };

const char *const stacks[] = {"pam-auth-update profile", "login", "screen-locker", "authorization-agent"};

std::vector<std::string> stack_lines(const std::string &name, const std::string &mark, const std::string &module)
{
    return name == stacks[0] ? profile_stack(mark, module) : example_stack(name, mark, module);
}

struct stack_case {
    const char *name;
    bool admitted;
    daemon_state daemon;
    std::string scenario;
    std::vector<std::string> answers;
    int result;
    bool falls_back;
};

}  // namespace

TEST(Stacks, TheFallbackToPamUnixIsForAProgramNotAdmittedOrADaemonAbsent)
{
    const std::string alice = daemon_scenario().user("alice", "pw");
    const std::string locked = daemon_scenario().user("alice", "pw").user_field(
        "alice", "limits", json_object_of({{"1", json_object_of({{"locked", true}, {"unlockTime", utc_after(299)}})}}));
    const stack_case cases[] = {
        {"the daemon verifies", true, daemon_state::present, alice, {"pw"}, PAM_SUCCESS, false},
        {"the daemon refuses", true, daemon_state::present, alice, {"wrong"}, PAM_AUTH_ERR, false},
        {"the password is locked", true, daemon_state::present, locked, {}, PAM_MAXTRIES, false},
        {"the program is not admitted", false, daemon_state::present, alice, {}, PAM_SUCCESS, true},
        {"no daemon on the bus", true, daemon_state::no_daemon, alice, {}, PAM_SUCCESS, true},
        {"no system bus", true, daemon_state::no_bus, alice, {}, PAM_SUCCESS, true},
    };
    for (const std::string stack_name : stacks) {
        for (const auto &c : cases) {
            SCOPED_TRACE(stack_name + ": " + c.name);
            temp_dir marks;
            const std::string mark = marks.file("pam_unix-ran");
            std::optional<scoped_env> no_bus;
            std::optional<private_bus> bus;
            std::unique_ptr<test_daemon> daemon;
            if (c.daemon == daemon_state::no_bus)
                no_bus.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
            else
                bus.emplace();
            if (c.daemon == daemon_state::present)
                daemon = std::make_unique<test_daemon>(c.scenario);
            module_data data(c.admitted ? module_data::this_program() + "\n" : "");
            log_capture log;
            pam_stack stack;
            stack.write_lines(stack_lines(stack_name, mark, module_path()));
            conversation conv;
            conv.answers = c.answers;
            pam_client client(stack, "alice", conv);
            EXPECT_EQ(client.authenticate(), c.result) << log.dump();
            EXPECT_EQ(fs::exists(mark), c.falls_back);
        }
    }
}

// The package removed while its line stayed (pam-auth-update does not touch
// a locally edited common-auth): libpam cannot load the module, and the
// control's module_unknown decides. Every shipped stack passes the line over
// and pam_unix authenticates; the control without module_unknown=ignore, as
// the profile had it before, fails every program of the stack.
TEST(Stacks, AMissingModuleFileFallsThroughToPamUnix)
{
    temp_dir gone;
    const std::string missing = gone.file("pam_vorlix_authentication.so");
    struct missing_case {
        std::string name;
        std::vector<std::string> lines;  // empty: the shipped stack
        int result;
        bool falls_back;
    };
    std::vector<missing_case> cases;
    for (const std::string name : stacks)
        cases.push_back({name, {}, PAM_SUCCESS, true});
    cases.push_back({"without module_unknown=ignore",
                     {"auth [success=2 ignore=ignore abort=ignore default=die] " + missing},
                     PAM_MODULE_UNKNOWN,
                     false});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir marks;
        const std::string mark = marks.file("pam_unix-ran");
        std::vector<std::string> lines = c.lines;
        if (lines.empty()) {
            lines = stack_lines(c.name, mark, missing);
        } else {
            lines.push_back("auth [success=1 default=ignore] " + fallback_module(mark));
            lines.push_back("auth requisite pam_deny.so");
            lines.push_back("auth required pam_permit.so");
        }
        private_bus bus;
        test_daemon daemon(daemon_scenario().user("alice", "pw"));
        module_data data;
        pam_stack stack;
        stack.write_lines(lines);
        conversation conv;
        pam_client client(stack, "alice", conv);
        EXPECT_EQ(client.authenticate(), c.result);
        EXPECT_EQ(fs::exists(mark), c.falls_back);
        EXPECT_TRUE(daemon.calls().empty()) << daemon.dump();
    }
}
