// SPDX-License-Identifier: LGPL-2.1-or-later
// Caller admission as a real client meets it: pamtester, under pam_wrapper,
// started the ways programs are started (through a link, from a deep
// folder, with a pipe or a terminal as standard input).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/harness/log_capture.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/pamtester.hpp"
#include "tests/harness/pty_process.hpp"

using namespace vorlix::test;
namespace fs = std::filesystem;

namespace {


// The verdicts pamtester prints: without a system bus an admitted call is
// refused, and a stack in which the module ignored the call has nothing to
// allow it with.
const std::string admitted_verdict = "Critical error - immediate abort";
const std::string ignored_verdict = "Permission denied";

struct client_run {
    int code;
    std::string output;
};

client_run run_client(const std::string &allowlist, const std::string &program, log_capture &)
{
    scoped_env no_bus = without_system_bus();
    temp_dir work;
    fs::create_directory(work.file("vorlix-data"));
    write_file(work.file("vorlix-data/allowlist"), allowlist);
    pam_stack stack({"debug"});
    auto result = run(pamtester_options(stack, "alice", work.path(), program));
    return {result.code, result.out + result.err};
}

// A copy of pamtester whose real path has exactly length characters.
std::string pamtester_at_length(const temp_dir &dir, std::size_t length)
{
    std::string folder = dir.path();
    const std::string name = "/pamtester";
    while (folder.size() + name.size() < length) {
        std::size_t step = std::min<std::size_t>(60, length - folder.size() - name.size());
        folder += "/" + std::string(step - 1, 'd');
        fs::create_directory(folder);
    }
    std::string path = folder + name;
    fs::copy_file(pamtester, path);
    fs::permissions(path, fs::perms::owner_all);
    EXPECT_EQ(path.size(), length);
    return path;
}

}  // namespace

TEST(ClientAdmission, AProgramStartedThroughALinkIsKnownByItsTarget)
{
    temp_dir links;
    const std::string link = links.file("login-helper");
    fs::create_symlink(pamtester, link);
    struct link_case {
        std::string allowlist;
        std::string verdict;
    } cases[] = {{pamtester + "\n", admitted_verdict}, {link + "\n", ignored_verdict}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.allowlist);
        log_capture log;
        client_run got = run_client(c.allowlist, link, log);
        EXPECT_NE(got.output.find(c.verdict), std::string::npos) << got.output;
        EXPECT_TRUE(log.has("exe path: " + pamtester, LOG_DEBUG)) << log.dump();
    }
}

TEST(ClientAdmission, AProgramPathMustFitWhole)
{
    temp_dir deep;
    const std::string fits = pamtester_at_length(deep, 255);
    temp_dir deeper;
    const std::string too_long = pamtester_at_length(deeper, 256);
    {
        log_capture log;
        client_run got = run_client(fits + "\n", fits, log);
        EXPECT_NE(got.output.find(admitted_verdict), std::string::npos) << got.output;
    }
    {
        log_capture log;
        // Even an allowlist that names the path cut to 255 characters does
        // not admit it.
        client_run got = run_client(too_long.substr(0, 255) + "\n" + too_long + "\n", too_long, log);
        EXPECT_NE(got.output.find(ignored_verdict), std::string::npos) << got.output;
        EXPECT_TRUE(log.has("program path exceeds 255 characters", LOG_ERR)) << log.dump();
    }
}

TEST(ClientAdmission, StandardInputThatIsNoTerminalSavesNothing)
{
    log_capture log;
    client_run got = run_client(pamtester + "\n", pamtester, log);
    EXPECT_NE(got.output.find(admitted_verdict), std::string::npos) << got.output;
    EXPECT_TRUE(log.containing(" is a tty, ttyname -> ").empty()) << log.dump();
    EXPECT_TRUE(log.has("[DEBUG] start auth with username:---alice---", LOG_DEBUG));
}

TEST(ClientAdmission, OnATerminalTheAttributesAreSavedAndEchoIsOnAfterwards)
{
    scoped_env no_bus = without_system_bus();
    log_capture log;
    temp_dir work;
    fs::create_directory(work.file("vorlix-data"));
    write_file(work.file("vorlix-data/allowlist"), pamtester + "\n");
    pam_stack stack({"debug"});
    pty_process client(pamtester_options(stack, "alice", work.path()));
    EXPECT_TRUE(client.expect(admitted_verdict)) << client.output();
    EXPECT_EQ(client.wait(), 1);
    EXPECT_TRUE(client.echo_on());
    EXPECT_EQ(log.containing(pamtester + " is a tty, ttyname -> /dev/pts/").size(), 1u) << log.dump();
}
