// SPDX-License-Identifier: LGPL-2.1-or-later
// The context is PAM data of the handle: released once, at pam_end or when
// a later call on the same handle replaces it, also after the application
// cancelled its thread inside the call.
#include <gtest/gtest.h>

#include <pthread.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

#include <security/pam_appl.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "common/unique_fd.hpp"
#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/log_capture.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/test_daemon.hpp"

using namespace vorlix::test;

namespace {

std::size_t count(const log_capture &log, const char *text)
{
    return log.find(text, LOG_DEBUG).size();
}

}  // namespace

TEST(Cleanup, PamEndReleasesTheContextOnce)
{
    module_data data("/usr/bin/login\n");
    log_capture log;
    pam_stack stack({"debug"});
    conversation conv;
    pam_client client(stack, "alice", conv);
    EXPECT_EQ(client.module_result(), PAM_IGNORE);
    EXPECT_EQ(count(log, "cleanup userdata"), 0u);

    client.end();
    EXPECT_EQ(count(log, "cleanup userdata"), 1u) << log.dump();
    EXPECT_EQ(count(log, "free data!"), 1u);
    EXPECT_EQ(count(log, "cleanup userdata due to replacing"), 0u);
}

TEST(Cleanup, ASecondCallOnTheHandleReplacesTheFirstContext)
{
    module_data data;
    scoped_env no_bus = without_system_bus();
    log_capture log;
    pam_stack stack({"debug"});
    conversation conv;
    pam_client client(stack, "alice", conv);
    EXPECT_EQ(client.module_result(), PAM_ABORT);
    EXPECT_EQ(client.module_result(), PAM_ABORT);
    EXPECT_EQ(count(log, "cleanup userdata"), 1u) << log.dump();
    EXPECT_EQ(count(log, "cleanup userdata due to replacing"), 1u);
    EXPECT_EQ(count(log, "cleanup userdata due to cancellation"), 0u);
    EXPECT_EQ(count(log, "free data!"), 1u);

    client.end();
    EXPECT_EQ(count(log, "cleanup userdata"), 2u);
    EXPECT_EQ(count(log, "cleanup userdata due to replacing"), 1u);
    EXPECT_EQ(count(log, "free data!"), 2u);
}

namespace {

// Standard input of the test process on a pseudo-terminal of its own, as
// when a login program runs on a terminal.
class terminal_stdin {
public:
    terminal_stdin()
    {
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        master_.reset(master);
        slave_.reset(slave);
        saved_stdin_.reset(dup(STDIN_FILENO));
        dup2(slave, STDIN_FILENO);
    }
    ~terminal_stdin() { dup2(saved_stdin_.get(), STDIN_FILENO); }

    static bool echo_on()
    {
        termios attributes{};
        tcgetattr(STDIN_FILENO, &attributes);
        return attributes.c_lflag & ECHO;
    }
    static void set_echo(bool on)
    {
        termios attributes{};
        tcgetattr(STDIN_FILENO, &attributes);
        if (on)
            attributes.c_lflag |= ECHO;
        else
            attributes.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
    }

private:
    vorlix::unique_fd master_, slave_, saved_stdin_;
};

}  // namespace

// A conversation that leaves echo off (as one cut short in a password
// prompt would) does not leave the terminal that way: the call restores
// the attributes it found.
TEST(Cleanup, TheTerminalIsRestoredAtTheEndOfTheCall)
{
    module_data data;
    scoped_env no_bus = without_system_bus();
    log_capture log;
    terminal_stdin terminal;
    ASSERT_TRUE(terminal_stdin::echo_on());
    pam_stack stack({"debug"});
    conversation conv;
    conv.on_prompt = [](const conv_message &) -> std::optional<std::string> {
        terminal_stdin::set_echo(false);
        return "alice";
    };
    pam_client client(stack, nullptr, conv);
    EXPECT_EQ(client.module_result(), PAM_ABORT);
    EXPECT_TRUE(terminal_stdin::echo_on());
    EXPECT_EQ(log.containing(" is a tty, ttyname -> /dev/pts/").size(), 1u) << log.dump();
}

// The application cancels its thread while the user-name prompt is open.
// The cancellation handler restores the terminal at once. libpam itself
// then refuses pam_end on the handle (it believes a module is still
// running), so the handler releases the record too, once, and leaves the
// handle without it: nothing is released twice and the process goes on.
TEST(Cleanup, CancellingTheThreadInsideTheCall)
{
    module_data data;
    log_capture log;
    terminal_stdin terminal;
    pam_stack stack({"debug"});
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    vorlix::unique_fd never_written(ends[0]), writer(ends[1]);
    conversation conv;
    // The prompt switches echo off and waits in read(), a cancellation
    // point, as a terminal conversation would.
    conv.on_prompt = [&](const conv_message &) -> std::optional<std::string> {
        terminal_stdin::set_echo(false);
        char c;
        (void)!read(never_written.get(), &c, 1);
        return std::nullopt;
    };
#ifdef __SANITIZE_ADDRESS__
    __lsan::ScopedDisabler libpam_keeps_the_handle;
#endif
    auto *client = new pam_client(stack, nullptr, conv);
    threaded_call call{client};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, authenticate_on_thread, &call), 0);
    while (conv.messages().empty())
        usleep(1000);
    ASSERT_EQ(pthread_cancel(thread), 0);
    void *exit_value = nullptr;
    ASSERT_EQ(pthread_join(thread, &exit_value), 0);
    EXPECT_EQ(exit_value, PTHREAD_CANCELED);
    EXPECT_EQ(call.result, -1);
    EXPECT_TRUE(terminal_stdin::echo_on());

    // Nothing replaced the record: its clean-up says why it runs.
    EXPECT_EQ(count(log, "cleanup userdata"), 1u) << log.dump();
    EXPECT_EQ(count(log, "cleanup userdata due to cancellation"), 1u) << log.dump();
    EXPECT_EQ(count(log, "cleanup userdata due to replacing"), 0u) << log.dump();
    EXPECT_EQ(count(log, "free data!"), 1u) << log.dump();
    EXPECT_EQ(pam_end(client->handle(), PAM_ABORT), PAM_SYSTEM_ERR);
    EXPECT_EQ(count(log, "free data!"), 1u) << log.dump();

    // Nor do the handle's debug lines outlive its call: a later call without
    // the option writes no debug line.
    scoped_env no_bus = without_system_bus();
    log.clear();
    pam_stack without_debug;
    conversation later_conv;
    pam_client later(without_debug, "alice", later_conv);
    EXPECT_EQ(later.module_result(), PAM_ABORT);
    later.end();
    for (const auto &line : log.lines())
        EXPECT_NE(line.level, LOG_DEBUG) << line.text;
}

// The application cancels its thread while the call waits for the replies
// of the session's reads, which went out together: the teardown still ends
// the session, and nothing is left waiting.
TEST(Cleanup, CancellingTheThreadWhileTheSessionIsRead)
{
    private_bus bus;
    test_daemon daemon(daemon_scenario().user("alice", "pw").reply("IsMFA", json_object_of({{"delay_ms", 5000}})));
    module_data data;
    log_capture log;
    pam_stack stack({"debug"});
    conversation conv;
#ifdef __SANITIZE_ADDRESS__
    __lsan::ScopedDisabler libpam_keeps_the_handle;
#endif
    auto *client = new pam_client(stack, "alice", conv);
    threaded_call call{client};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, authenticate_on_thread, &call), 0);
    daemon.wait_for("GetLimits");
    ASSERT_EQ(pthread_cancel(thread), 0);
    void *exit_value = nullptr;
    ASSERT_EQ(pthread_join(thread, &exit_value), 0);
    EXPECT_EQ(exit_value, PTHREAD_CANCELED);
    EXPECT_EQ(daemon.wait_for("End").int_arg(0), -1) << daemon.dump();
    EXPECT_TRUE(daemon.calls("Start").empty());
    EXPECT_EQ(pam_end(client->handle(), PAM_ABORT), PAM_SYSTEM_ERR);
}
