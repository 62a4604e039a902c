// SPDX-License-Identifier: LGPL-2.1-or-later
// Whole attempts as real clients meet them: pamtester on a terminal, a
// screen locker's thousand attempts in one process, and valgrind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tests/attempt/attempt.hpp"
#include "tests/harness/descriptors.hpp"
#include "tests/harness/pamtester.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/pty_process.hpp"

using namespace vorlix::test;
namespace fs = std::filesystem;

namespace {


// pamtester's working folder, with the data files that admit it.
struct client_folder {
    client_folder()
    {
        fs::create_directory(work.file("vorlix-data"));
        write_file(work.file("vorlix-data/allowlist"), pamtester + "\n");
        write_file(work.file("vorlix-data/app-type-list"), app_type_list(pamtester, "login"));
    }
    temp_dir work;
};

// One run of pamtester against a daemon that takes its time, and what the
// module's own bound on the wait for the verdict makes of it.
struct bound_case {
    const char *name;
    std::string scenario;
    const char *option;
    bool succeeds;  // otherwise the module gives up with PAM_ABORT
    double at_least_s;
    double at_most_s;
};

void run_bound_cases(const std::vector<bound_case> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + c.option);
        private_bus bus;
        test_daemon daemon(c.scenario);
        client_folder folder;
        log_capture log;
        pam_stack stack({c.option});
        process_options options = pamtester_options(stack, "alice", folder.work.path());
        options.stdin_text = "pw\n";
        const auto start = std::chrono::steady_clock::now();
        run_result got = run(options);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s, %s: pamtester exited %d after %.2f s\n", c.name, c.option, got.code, took);
        EXPECT_EQ(got.code, c.succeeds ? 0 : 1) << got.out << got.err << log.dump();
        const std::string said = got.out + got.err;
        EXPECT_NE(said.find(c.succeeds ? "pamtester: successfully authenticated" : "Critical error - immediate abort"),
                  std::string::npos)
            << said;
        EXPECT_EQ(log.containing("no verdict from the authentication daemon").size(), c.succeeds ? 0u : 1u)
            << log.dump();
        EXPECT_GE(took, c.at_least_s);
        EXPECT_LE(took, c.at_most_s);
    }
}

std::size_t resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6));
    return 0;
}

}  // namespace

TEST(Client, PamtesterOnATerminal)
{
    struct client_case {
        const char *name;
        std::string scenario;
        const char *answer;
        std::vector<std::string> shown;
        const char *verdict;
        int code;
        std::size_t tokens;  // SetTokenByFD calls
    } cases[] = {
        {"the password", R"({"users": {"alice": {"password": "pw"}}})", "pw\n", {"Verification successful"},
         "pamtester: successfully authenticated", 0, 1},
        {"a wrong password", R"({"users": {"alice": {"password": "pw"}}})", "nope\n",
         {"Password verification failed, 4 chances left"}, "Authentication failure", 1, 1},
        {"fingerprint, then password",
         R"({"device_delay_ms": 100, "users": {"alice": {"password": "pw", "mfa": true,
             "factors": [{"type": 2, "priority": 3}, {"type": 1, "priority": 2}]}}})",
         "pw\n", {"Verification successful", "Verification successful"}, "pamtester: successfully authenticated", 0,
         1},
        // The fingerprint decides while the password prompt is open: the
        // prompt is cut short with echo off, and the call turns it back on.
        {"a fingerprint while the prompt is open",
         R"({"users": {"alice": {"password": "pw", "factors": [{"type": 1}, {"type": 2}]}},
             "status": {"start": {"extend": [{"type": 2, "code": 0, "delay_ms": 500},
                                             {"type": -1, "code": 0, "delay_ms": 500}]}}})",
         nullptr, {"Verification successful"}, "pamtester: successfully authenticated", 0, 0},
        // Ctrl-D: pamtester's conversation (libpam_misc's) answers with no
        // text, echo back on. The attempt ends at once, long before the
        // daemon's verdict would be overdue, so nothing is left to read
        // what the user types next, in clear, as a password.
        {"Ctrl-D at the prompt", R"({"users": {"alice": {"password": "pw"}}})", "\x04", {},
         "Critical error - immediate abort", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        private_bus bus;
        test_daemon daemon(c.scenario);
        client_folder folder;
        log_capture log;
        pam_stack stack({"debug"});
        pty_process client(pamtester_options(stack, "alice", folder.work.path()));
        // On a terminal the prompt ends with a colon, and echo is off while it is open.
        ASSERT_TRUE(client.expect("Password:")) << client.output() << log.dump();
        EXPECT_FALSE(client.echo_on());
        if (c.answer)
            client.send(c.answer);
        for (const auto &text : c.shown)
            EXPECT_TRUE(client.expect(text)) << client.output();
        EXPECT_TRUE(client.expect(c.verdict)) << client.output();
        EXPECT_EQ(client.wait(), c.code) << client.output();
        EXPECT_TRUE(client.echo_on());
        EXPECT_EQ(daemon.calls("End").back().int_arg(0), -1);
        // What is typed once the client has ended reaches no attempt.
        client.send("typed afterwards\n");
        EXPECT_EQ(daemon.calls("SetTokenByFD").size(), c.tokens) << daemon.dump();
    }
}

// What a screen locker does: one attempt after the other in one process.
// Descriptors, threads and memory stay where they were.
TEST(Client, AThousandAttemptsInOneProcess)
{
    attempt_setup setup(R"({"users": {"alice": {"password": "pw"}}})", "lock", {});
    auto attempt = [&] { ASSERT_EQ(setup.run("alice", {"pw"}).result, PAM_SUCCESS); };
    for (int i = 0; i < 50; ++i)
        attempt();
    const std::size_t descriptors = descriptor_count(), threads = running_threads(), resident = resident_kib();
    for (int i = 0; i < 1000; ++i)
        attempt();
    EXPECT_EQ(descriptor_count(), descriptors);
    EXPECT_EQ(running_threads(), threads);
    // The address sanitizer holds freed memory back on purpose.
    if (std::string(VORLIX_SANITIZER_PRELOAD).empty()) {
        EXPECT_LT(resident_kib(), resident + 2048) << "resident memory grew from " << resident << " KiB";
    }
    std::printf("after 1000 attempts: %zu descriptors, %zu threads, %zu KiB resident (was %zu)\n",
                descriptor_count(), running_threads(), resident_kib(), resident);
}

TEST(Client, ACompleteAttemptUnderValgrind)
{
    if (std::string(VORLIX_SANITIZER_PRELOAD) != "")
        GTEST_SKIP() << "valgrind does not run sanitized code";
    private_bus bus;
    test_daemon daemon(R"({"users": {"alice": {"password": "pw"}}})");
    client_folder folder;
    pam_stack stack;
    process_options options = pamtester_options(stack, "alice", folder.work.path());
    options.argv.insert(options.argv.begin(),
                        {"valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
                         "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite",
                         "--suppressions=" VORLIX_VALGRIND_SUPPRESSIONS});
    options.stdin_text = "pw\n";
    run_result got = run(options, std::chrono::minutes(3));
    EXPECT_EQ(got.code, 0) << got.out << got.err;
    EXPECT_NE(got.out.find("Verification successful"), std::string::npos) << got.out << got.err;
}

// The misbehaviours that a real client meets, through pamtester: what its
// verdict is, what a later module of the stack gets as PAM_AUTHTOK
// (pam_exec hands it to a command), and what reaches the log.
TEST(Client, PamtesterAgainstAMisbehavingDaemon)
{
    const std::string alice = R"("alice": {"password": "pw", "factors": [{"type": 1}, {"type": 2}]})";
    struct client_case {
        const char *name;
        std::string scenario;
        std::string user;
        std::vector<std::string> inputs;  // standard input of each run, one after the other
        std::vector<std::string> options;
        int code;                          // of the last run
        std::optional<std::string> authtok;  // what the stack's later module got, in the last run
        std::vector<std::string> lines;    // in the log
        std::vector<std::string> absent;   // parts that no log line holds
    } cases[] = {
        {"the rejected password, then a finger",
         "{\"users\": {" + alice + R"(}, "status": {"token_bad:-1": [{"type": 1, "code": 1}, {"type": 2, "code": 0},
             {"type": -1, "code": 0}]}})",
         "alice", {"wrong\n"}, {}, 0, std::nullopt, {}, {}},
        {"the password", "{\"users\": {" + alice + "}}", "alice", {"pw\n"}, {}, 0, "pw", {}, {}},
        {"a replayed session path", "{\"users\": {" + alice + "}}", "alice",
         {"pw\n", "/org/vorlix/tavu/Authenticate1/Session1;anything\n"}, {}, 1, std::nullopt, {}, {}},
        {"a password with a semicolon, with debug", "{\"users\": {" + alice + "}}", "alice", {"Pr3fix;R3st\n"},
         {"debug"}, 1, std::nullopt, {}, {"Pr3fix", "R3st"}},
        {"a user name with a newline", R"({"users": {"ali\nce": {"password": "pw"}}})", "ali\nce", {"pw\n"}, {}, 0,
         "pw", {"IsMFA: '0', Username: 'ali\\nce'"}, {}},
        {"a silent daemon", R"({"users": {"alice": {"password": "pw"}}, "status": {"token_ok": []}})", "alice",
         {"pw\n"}, {"timeout=2000"}, 1, std::nullopt, {"no verdict from the authentication daemon within 7000 ms"},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        private_bus bus;
        test_daemon daemon(c.scenario);
        client_folder folder;
        log_capture log;
        pam_stack stack(c.options);
        const std::string authtok_file = folder.work.file("authtok");
        std::string module_line = "auth required " + module_path();
        for (const auto &option : c.options)
            module_line += " " + option;
        const std::string save_authtok = folder.work.file("save-authtok");
        write_file(save_authtok, "#!/bin/sh\ncat > " + authtok_file + "\n");
        fs::permissions(save_authtok, fs::perms::owner_all);
        stack.write_lines({module_line, "auth optional pam_exec.so expose_authtok quiet " + save_authtok});
        run_result got{};
        for (const auto &input : c.inputs) {
            fs::remove(authtok_file);
            process_options options = pamtester_options(stack, c.user, folder.work.path());
            options.stdin_text = input;
            got = run(options);
        }
        EXPECT_EQ(got.code, c.code) << got.out << got.err << log.dump();
        std::optional<std::string> authtok;
        if (fs::exists(authtok_file)) {
            std::ifstream file(authtok_file);
            authtok = std::string(std::istreambuf_iterator<char>(file), {});
            if (authtok->empty())
                authtok.reset();
            else if (authtok->back() == '\0')
                authtok->pop_back();
        }
        EXPECT_EQ(authtok, c.authtok);
        for (const auto &line : c.lines)
            EXPECT_EQ(log.find(line).size(), 1u) << line << "\n" << log.dump();
        for (const auto &part : c.absent)
            EXPECT_TRUE(log.containing(part).empty()) << part << "\n" << log.dump();
    }
}

// A fingerprint with a prompt of its own, then the password, on a
// terminal: the sensor's prompt is cut short once the finger has passed.
TEST(Client, PamtesterFingerprintPromptThenPassword)
{
    private_bus bus;
    test_daemon daemon(R"({"device_delay_ms": 300, "users": {"alice": {"password": "pw", "mfa": true,
        "factors": [{"type": 2, "priority": 3}, {"type": 1, "priority": 2}]}},
        "status": {"start:2": {"extend": [{"type": 2, "code": 7, "msg": "Touch the sensor"}]}}})");
    client_folder folder;
    log_capture log;
    pam_stack stack({"debug"});
    pty_process client(pamtester_options(stack, "alice", folder.work.path()));
    ASSERT_TRUE(client.expect("Touch the sensor")) << client.output() << log.dump();
    ASSERT_TRUE(client.expect("Password:")) << client.output() << log.dump();
    client.send("pw\n");
    EXPECT_TRUE(client.expect("pamtester: successfully authenticated")) << client.output() << log.dump();
    EXPECT_EQ(client.wait(), 0) << client.output();
    EXPECT_TRUE(client.echo_on());
    auto sent = daemon.calls("SetTokenByFD");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].int_arg(0), 1);
}

// The module bounds the wait for a verdict only for a positive time-out,
// by the time-out and five seconds; 0, a negative value and a text that is
// no number (read as 0) leave the wait to the daemon.
TEST(Client, TheVerdictBoundFollowsTheTimeoutOption)
{
    const std::string late = R"({"users": {"alice": {"password": "pw"}},
        "status": {"token_ok": [{"type": 1, "code": 0, "delay_ms": 7000}, {"code": 0, "delay_ms": 7000}]}})";
    const std::string silent = R"({"users": {"alice": {"password": "pw"}}, "status": {"token_ok": []}})";
    run_bound_cases({
        {"a verdict after 7 s", late, "timeout=0", true, 7.0, 12.0},
        {"a verdict after 7 s", late, "timeout=-1", true, 7.0, 12.0},
        {"a verdict after 7 s", late, "timeout=abc", true, 7.0, 12.0},
        {"no verdict", silent, "timeout=2000", false, 7.0, 9.0},
    });
}

// Multi-factor: the second factor is started with -1, and still its wait is
// bounded by the option, from its own Start. The fingerprint takes 3 s;
// then the password passes 3 s after it was typed and the attempt's verdict
// comes 3 s later, 9 s after the first Start; or nothing more comes, and the
// module gives up 7 s after the second Start.
TEST(Client, EachFactorsWaitIsBoundedFromItsOwnStart)
{
    const std::string factors = R"("device_delay_ms": 3000, "users": {"alice": {"password": "pw", "mfa": true,
        "factors": [{"type": 2, "priority": 3}, {"type": 1, "priority": 2}]}})";
    run_bound_cases({
        {"the second factor takes 3 s", "{" + factors + R"(, "status": {"token_ok:1": [
             {"type": 1, "code": 0, "delay_ms": 3000}, {"code": 0, "delay_ms": 6000}]}})",
         "timeout=2000", true, 9.0, 12.0},
        {"the second factor never ends", "{" + factors + R"(, "status": {"token_ok:1": []}})", "timeout=2000",
         false, 10.0, 12.5},
    });
}
