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

// The auth lines of an example stack, with the test copy of the module and
// the stand-in in place of pam_unix and its options.
std::vector<std::string> example_stack(const std::string &name, const std::string &mark)
{
    std::vector<std::string> stack;
    for (std::string line : lines_of(VORLIX_CONFIG_DIR "/pam.d/" + name)) {
        if (!line.starts_with("auth"))
            continue;
        replace_word(line, "pam_vorlix_authentication.so", module_path());
        if (auto at = line.find("pam_unix.so"); at != std::string::npos)
            line.replace(at, std::string::npos, fallback_module(mark));
        stack.push_back(line);
    }
    return stack;
}

// common-auth as pam-auth-update writes it from the profile and pam_unix's
// own profile: the profile's Auth line first, its "end" a jump over the rest
// of the primary block, then pam_unix, pam_deny and pam_permit.
std::vector<std::string> profile_stack(const std::string &mark)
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
        replace_word(line, "pam_vorlix_authentication.so", module_path());
        stack.push_back("auth " + line);
    }
    EXPECT_EQ(stack.size(), 1u) << "one Auth line in the profile";
    stack.push_back("auth [success=1 default=ignore] " + fallback_module(mark));
    stack.push_back("auth requisite pam_deny.so");
    stack.push_back("auth required pam_permit.so");
    return stack;
}

enum class daemon_state { present, no_daemon, no_bus };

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
    const char *stacks[] = {"pam-auth-update profile", "login", "screen-locker", "authorization-agent"};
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
            stack.write_lines(stack_name == stacks[0] ? profile_stack(mark) : example_stack(stack_name, mark));
            conversation conv;
            conv.answers = c.answers;
            pam_client client(stack, "alice", conv);
            EXPECT_EQ(client.authenticate(), c.result) << log.dump();
            EXPECT_EQ(fs::exists(mark), c.falls_back);
        }
    }
}
