// The debug switch: which option words turn it on, and that it stays on for
// the whole process once any call was given it, until the last handle that
// the module served has ended.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <security/pam_appl.h>

#include <string>
#include <vector>

#include "tests/harness/log_capture.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/test_daemon.hpp"

using namespace vorlix::test;

namespace {

// Runs one call in a child process, where the process-wide switch starts
// off, and gives the child's exit code.
int call_in_child(const std::vector<std::string> &args)
{
    pid_t child = fork();
    if (child == 0) {
        pam_stack stack(args);
        conversation conv;
        pam_client client(stack, "alice", conv);
        client.module_result();
        client.end();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The lines that only the switch lets through: every LOG_DEBUG line but the
// one that is written whatever the switch.
std::vector<std::string> debug_only_lines(const log_capture &log)
{
    std::vector<std::string> texts;
    for (const auto &line : log.lines())
        if (line.level == LOG_DEBUG && line.text.rfind("IsMFA: '", 0) != 0)
            texts.push_back(line.text);
    return texts;
}

}  // namespace

TEST(DebugSwitch, OptionWordsThatTurnItOn)
{
    struct word_case {
        std::vector<std::string> args;
        bool debug;
    };
    const std::string long_key(300, 'd');
    const word_case cases[] = {
        {{"debug"}, true},
        {{"debug=0"}, true},
        {{"debug="}, true},
        {{"timeout=5", "debug=no", "user_locale=x"}, true},
        {{"Debug"}, false},
        {{"debugging"}, false},
        {{"nodebug"}, false},
        {{long_key + "=1"}, false},
        {{}, false},
    };
    module_data data("/usr/bin/login\n");  // not admitted: the switch shows in "new auth" alone
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        log_capture log;
        ASSERT_EQ(call_in_child(c.args), 0);
        EXPECT_EQ(log.has("new auth", LOG_DEBUG), c.debug) << log.dump();
    }
}

TEST(DebugSwitch, UnknownWordsAreIgnoredWithoutALogLine)
{
    module_data data("/usr/bin/login\n");
    log_capture log;
    const std::vector<std::string> words = {"foo=bar", "timeout", "user_locale", std::string(300, 'k'),
                                            std::string(300, 'k') + "=v", "=", "==x"};
    ASSERT_EQ(call_in_child(words), 0);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// The switch lives while a handle that used the module is open: here the
// first handle is still open while the second one is used.
TEST(DebugSwitch, StaysOnForLaterCallsOnOtherHandles)
{
    module_data data("/usr/bin/login\n");
    log_capture log;
    conversation conv;
    pam_stack with_debug({"debug"});
    pam_client first(with_debug, "alice", conv);
    EXPECT_EQ(first.module_result(), PAM_IGNORE);
    log.clear();
    pam_stack without_debug;
    pam_client second(without_debug, "alice", conv);
    EXPECT_EQ(second.module_result(), PAM_IGNORE);
    EXPECT_TRUE(log.has("new auth", LOG_DEBUG)) << log.dump();
    EXPECT_TRUE(log.has("this program is not in allow list", LOG_DEBUG));
}

// The switch lives as long as it did when libpam unloaded the module at the
// pam_end of the last handle that used it: while the handle whose attempt
// had the option is open, an attempt without it on another handle writes
// its debug lines too; once that handle has ended, it writes none. The
// cases run in one process, one after the other: the second one's first
// attempt turns the switch on again.
TEST(DebugSwitch, LastsUntilTheLastHandleThatUsedTheModuleEnds)
{
    private_bus bus;
    test_daemon daemon(R"({"users": {"alice": {"password": "pw"}}})");
    module_data data;
    pam_stack with_debug({"debug"});
    pam_stack without_debug;
    struct life_case {
        const char *name;
        bool first_open;
        bool debug_lines;  // in the second attempt
    } cases[] = {
        {"the handle with the option still open", true, true},
        {"the handle with the option ended", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log;
        conversation first_conv;
        first_conv.answers = {"pw"};
        pam_client first(with_debug, "alice", first_conv);
        ASSERT_EQ(first.module_result(), PAM_SUCCESS) << log.dump();
        EXPECT_TRUE(log.has("[DEBUG] start auth with username:---alice---", LOG_DEBUG)) << log.dump();
        if (!c.first_open) {
            first.end();
            // The context's clean-up still wrote its lines.
            EXPECT_TRUE(log.has("free data!", LOG_DEBUG)) << log.dump();
        }

        log.clear();
        conversation second_conv;
        second_conv.answers = {"pw"};
        pam_client second(without_debug, "alice", second_conv);
        ASSERT_EQ(second.module_result(), PAM_SUCCESS) << log.dump();
        second.end();
        EXPECT_TRUE(log.has("IsMFA: '0', Username: 'alice'", LOG_DEBUG)) << log.dump();
        EXPECT_EQ(!debug_only_lines(log).empty(), c.debug_lines) << log.dump();
    }
}
