// SPDX-License-Identifier: LGPL-2.1-or-later
// Which calls write debug lines: those given the debug option, and every
// call while the caller's own switch (set_debug_flag) is on. Which option
// words turn a call's lines on, and that the option stays with its call.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <security/pam_appl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "common/unique_fd.hpp"
#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/log_capture.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/test_daemon.hpp"

using namespace vorlix::test;

namespace {

// Runs one call in a child process, and gives the child's exit code.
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

namespace {

// The exported switch, as a caller that links the module sees it: the copy
// of the module that libpam loads for the stacks.
class caller_switch {
public:
    caller_switch() : module_(dlopen(module_path().c_str(), RTLD_NOW))
    {
        if (!module_)
            throw std::runtime_error(dlerror());
        set_ = reinterpret_cast<void (*)(int)>(dlsym(module_, "set_debug_flag"));
        get_ = reinterpret_cast<uint8_t (*)()>(dlsym(module_, "get_debug_flag"));
    }
    ~caller_switch() { dlclose(module_); }
    caller_switch(const caller_switch &) = delete;
    caller_switch &operator=(const caller_switch &) = delete;

    void set(int flag) const { set_(flag); }
    uint8_t get() const { return get_(); }

private:
    void *module_;
    void (*set_)(int) = nullptr;
    uint8_t (*get_)() = nullptr;
};

// What becomes of the first handle once its attempt has returned.
enum class handle_fate { ended, left_open, cancelled_in_next_module };

// The text of the probe module (tests/flow/probe_module.c).
constexpr char probe_marker[] = "vorlix-flow-probe: run the body";

// The host cancels its thread inside the next module of the stack, which
// waits in the conversation: libpam then refuses to end the handle, and
// the host keeps it.
void cancel_in_next_module(const std::vector<std::string> &options, conversation &conv)
{
    pam_stack stack;
    std::string line = "auth required " + module_path();
    for (const auto &option : options)
        line += " " + option;
    stack.write_lines({line, std::string("auth optional ") + VORLIX_PROBE_MODULE});
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    vorlix::unique_fd never_written(ends[0]), writer(ends[1]);
    std::atomic<bool> in_next_module{false};
    conv.on_message = [&](const conv_message &message) {
        if (message.text != probe_marker)
            return;
        in_next_module = true;
        char c;
        (void)!read(never_written.get(), &c, 1);
    };
#ifdef __SANITIZE_ADDRESS__
    __lsan::ScopedDisabler libpam_keeps_the_handle;
#endif
    threaded_call call{new pam_client(stack, "alice", conv)};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, authenticate_on_thread, &call), 0);
    while (!in_next_module)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(pthread_cancel(thread), 0);
    void *exit_value = nullptr;
    ASSERT_EQ(pthread_join(thread, &exit_value), 0);
    EXPECT_EQ(exit_value, PTHREAD_CANCELED);
    EXPECT_EQ(pam_end(call.client->handle(), PAM_ABORT), PAM_SYSTEM_ERR);
}

}  // namespace

// A handle's debug lines follow its own option, on every thread of its call
// and in its record's clean-up, whatever becomes of the handle; a later
// handle without the option writes none. The caller's switch is the
// caller's: the module neither sets nor clears it, and while it is on every
// call writes its lines. The cases run one after the other in one process,
// each after the ones before it, as a host's attempts do.
TEST(DebugSwitch, FollowsOnlyWhatAskedForIt)
{
    private_bus bus;
    test_daemon daemon(daemon_scenario().user("alice", "pw"));
    module_data data;
    caller_switch caller;
    struct switch_case {
        const char *name;
        int caller_before;                  // set_debug_flag before the first handle
        bool option;                        // the first handle's debug option
        handle_fate fate;
        std::optional<int> caller_during;   // set_debug_flag at the first handle's prompt
        bool first_lines;                   // the first handle writes its debug lines
        bool later_lines;                   // so does a later handle without the option
        int caller_after;                   // get_debug_flag at the end
    } cases[] = {
        {"no option, no switch", 0, false, handle_fate::ended, {}, false, false, 0},
        {"the option, the handle ended", 0, true, handle_fate::ended, {}, true, false, 0},
        {"the option, the handle never ended", 0, true, handle_fate::left_open, {}, true, false, 0},
        {"the option, the thread cancelled in the next module", 0, true, handle_fate::cancelled_in_next_module, {},
         true, false, 0},
        {"the caller's switch, a handle without the option ended", 1, false, handle_fate::ended, {}, true, true, 1},
        {"the caller's switch, a handle with the option ended", 1, true, handle_fate::ended, {}, true, true, 1},
        {"the caller turns its switch off while a handle with the option runs", 1, true, handle_fate::ended, 0,
         true, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        caller.set(c.caller_before);
        log_capture log;
        const std::vector<std::string> options = c.option ? std::vector<std::string>{"debug"}
                                                          : std::vector<std::string>{};
        conversation first_conv;
        first_conv.on_prompt = [&](const conv_message &) -> std::optional<std::string> {
            if (c.caller_during)
                caller.set(*c.caller_during);
            return "pw";
        };
        if (c.fate == handle_fate::cancelled_in_next_module) {
            cancel_in_next_module(options, first_conv);
        } else {
            pam_stack stack(options);
#ifdef __SANITIZE_ADDRESS__
            __lsan::ScopedDisabler a_handle_left_open;
#endif
            auto *first = new pam_client(stack, "alice", first_conv);
            EXPECT_EQ(first->module_result(), PAM_SUCCESS) << log.dump();
            if (c.fate == handle_fate::ended)
                delete first;
        }
        // The call's own thread, its token thread and, at pam_end, its
        // record's clean-up.
        EXPECT_EQ(log.has("auth result: 0", LOG_DEBUG), c.first_lines) << log.dump();
        EXPECT_EQ(log.containing("[DEBUG] pam-module start get pass word thread: ").size(), c.first_lines ? 1u : 0u);
        EXPECT_EQ(log.has("free data!", LOG_DEBUG), c.first_lines && c.fate == handle_fate::ended);

        log.clear();
        {
            pam_stack without_option;
            conversation later_conv;
            later_conv.answers = {"pw"};
            pam_client later(without_option, "alice", later_conv);
            EXPECT_EQ(later.module_result(), PAM_SUCCESS) << log.dump();
        }
        EXPECT_TRUE(log.has("IsMFA: '0', Username: 'alice'", LOG_DEBUG)) << log.dump();
        EXPECT_EQ(!debug_only_lines(log).empty(), c.later_lines) << log.dump();
        EXPECT_EQ(caller.get(), c.caller_after);
    }
}
