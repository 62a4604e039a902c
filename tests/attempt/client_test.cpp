// Whole attempts as real clients meet them: pamtester on a terminal, a
// screen locker's thousand attempts in one process, and valgrind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/attempt/attempt.hpp"
#include "tests/harness/pamtester.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/pty_process.hpp"

using namespace vorlix::test;
namespace fs = std::filesystem;

namespace {

const std::string pamtester = "/usr/bin/pamtester";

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
    } cases[] = {
        {"the password", R"({"users": {"alice": {"password": "pw"}}})", "pw\n", {"Verification successful"},
         "pamtester: successfully authenticated", 0},
        {"a wrong password", R"({"users": {"alice": {"password": "pw"}}})", "nope\n",
         {"Password verification failed, 4 chances left"}, "Authentication failure", 1},
        {"fingerprint, then password",
         R"({"device_delay_ms": 100, "users": {"alice": {"password": "pw", "mfa": true,
             "factors": [{"type": 2, "priority": 3}, {"type": 1, "priority": 2}]}}})",
         "pw\n", {"Verification successful", "Verification successful"}, "pamtester: successfully authenticated", 0},
        // The fingerprint decides while the password prompt is open: the
        // prompt is cut short with echo off, and the call turns it back on.
        {"a fingerprint while the prompt is open",
         R"({"users": {"alice": {"password": "pw", "factors": [{"type": 1}, {"type": 2}]}},
             "status": {"start": {"extend": [{"type": 2, "code": 0, "delay_ms": 500},
                                             {"type": -1, "code": 0, "delay_ms": 500}]}}})",
         nullptr, {"Verification successful"}, "pamtester: successfully authenticated", 0},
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
    const std::size_t descriptors = open_descriptors(), threads = running_threads(), resident = resident_kib();
    for (int i = 0; i < 1000; ++i)
        attempt();
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(running_threads(), threads);
    // The address sanitizer holds freed memory back on purpose.
    if (std::string(VORLIX_SANITIZER_PRELOAD).empty()) {
        EXPECT_LT(resident_kib(), resident + 2048) << "resident memory grew from " << resident << " KiB";
    }
    std::printf("after 1000 attempts: %zu descriptors, %zu threads, %zu KiB resident (was %zu)\n",
                open_descriptors(), running_threads(), resident_kib(), resident);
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
