// SPDX-License-Identifier: LGPL-2.1-or-later
// Several threads of one process authenticating at once, each on its own
// handle, as a display manager or an agent serving several users does; and
// what the host had chosen for itself (its text domain, its log identity)
// is as it was after an attempt.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <libintl.h>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/attempt/attempt.hpp"
#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/test_users.hpp"

using namespace vorlix::test;

namespace {

constexpr int user_count = 8;

// Users whose locale files differ from the next user's, so that every call
// has its locale step to take.
struct users_with_locales : users_with_locale_files {
    users_with_locales()
        : users_with_locale_files(user_count,
                                  [](int n) { return n % 2 ? "LANG=C.UTF-8\nLANGUAGE=de:en\n" : "LANG=C\nLC_TIME=C.UTF-8\n"; })
    {
    }
    static std::string scenario() { return scenario_for(user_count); }
};

std::string current_text_domain()
{
    return textdomain(nullptr);
}

}  // namespace

TEST(Concurrent, EightThreadsOfAttemptsOnTheirOwnHandlesAllSucceed)
{
    users_with_locales users;
    attempt_setup setup(users_with_locales::scenario(), "login", {"user_locale=.locale"});
    textdomain("its-own");
    constexpr int attempts_each = 25;
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < user_count; ++n) {
        threads.emplace_back([&, n] {
            for (int i = 0; i < attempts_each; ++i) {
                attempt_result got = setup.run(user_name(n), {password_of(n)});
                if (got.result == PAM_SUCCESS && got.authtok == password_of(n))
                    ++succeeded;
                else
                    ADD_FAILURE() << user_name(n) << " attempt " << i << ": " << got.result;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(succeeded, user_count * attempts_each);
    EXPECT_EQ(current_text_domain(), "its-own");
    EXPECT_EQ(setup.daemon->calls("SetTokenByFD").size(), std::size_t{user_count * attempts_each});
}

// A call whose user takes their time at the prompt holds up no other call.
TEST(Concurrent, AnOpenPromptHoldsUpNoOtherCall)
{
    users_with_locales users;
    attempt_setup setup(users_with_locales::scenario(), "login", {"user_locale=.locale"});
    std::mutex lock;
    std::condition_variable changed;
    bool prompt_open = false, other_done = false;

    conversation slow;
    slow.on_prompt = [&](const conv_message &) -> std::optional<std::string> {
        std::unique_lock<std::mutex> held(lock);
        prompt_open = true;
        changed.notify_all();
        if (!changed.wait_for(held, std::chrono::seconds(20), [&] { return other_done; }))
            return std::nullopt;
        return password_of(0);
    };
    std::thread waiting([&] { EXPECT_EQ(setup.run(user_name(0), slow).result, PAM_SUCCESS); });
    {
        std::unique_lock<std::mutex> held(lock);
        EXPECT_TRUE(changed.wait_for(held, std::chrono::seconds(20), [&] { return prompt_open; }));
    }
    EXPECT_EQ(setup.run(user_name(1), {password_of(1)}).result, PAM_SUCCESS);
    {
        std::lock_guard<std::mutex> held(lock);
        other_done = true;
    }
    changed.notify_all();
    waiting.join();
}

namespace {

// The user database's lookups, slowed as a network directory slows them:
// while slow is set, each takes half a second and waits (two seconds at
// most) until `expected` lookups are under way at once.
struct slow_directory {
    std::mutex lock;
    std::condition_variable changed;
    int inside = 0;
    int most_inside = 0;
    int expected = 0;
    std::atomic<bool> slow{false};
};
slow_directory directory;

// glibc's lookups are safe from several threads at once, nss_wrapper's
// (which stands in for the system's user database) are not: its answers
// are taken one at a time.
std::mutex nss_wrapper_lock;

}  // namespace

// Defined in the test executable, which exports it: the module's lookup
// comes here, and the next definition (nss_wrapper's) answers it.
extern "C" int getpwnam_r(const char *name, passwd *entry, char *buffer, size_t size, passwd **result)
{
    using lookup = int (*)(const char *, passwd *, char *, size_t, passwd **);
    static const auto next = reinterpret_cast<lookup>(dlsym(RTLD_NEXT, "getpwnam_r"));
    auto answer = [&] {
        std::lock_guard<std::mutex> one_at_a_time(nss_wrapper_lock);
        return next(name, entry, buffer, size, result);
    };
    if (!directory.slow)
        return answer();
    const auto done = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    {
        std::unique_lock<std::mutex> held(directory.lock);
        directory.most_inside = std::max(directory.most_inside, ++directory.inside);
        directory.changed.notify_all();
        directory.changed.wait_for(held, std::chrono::seconds(2),
                                   [] { return directory.inside >= directory.expected; });
    }
    std::this_thread::sleep_until(done);
    const int status = answer();
    std::lock_guard<std::mutex> held(directory.lock);
    --directory.inside;
    return status;
}

// The user lookups of the locale steps wait for nothing of the module: four
// attempts whose lookups each take half a second look up at once, and take
// about as long as one.
TEST(Concurrent, SlowUserLookupsOfConcurrentAttemptsOverlap)
{
    users_with_locales users;
    attempt_setup setup(users_with_locales::scenario(), "login", {"user_locale=.locale"});
    constexpr int threads_at_once = 4;
    directory.expected = threads_at_once;
    directory.slow = true;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int n = 0; n < threads_at_once; ++n)
        threads.emplace_back([&, n] { EXPECT_EQ(setup.run(user_name(n), {password_of(n)}).result, PAM_SUCCESS); });
    for (std::thread &thread : threads)
        thread.join();
    directory.slow = false;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%d attempts with 500 ms lookups at once: %lld ms\n", threads_at_once,
                static_cast<long long>(took.count()));
    EXPECT_EQ(directory.most_inside, threads_at_once);
}

// Attempts with and without the debug option at once, each on a handle of
// its own: an attempt with the option writes its debug lines whichever
// handles end meanwhile, and once every handle has ended, an attempt
// without it writes none.
TEST(Concurrent, AttemptsWithTheDebugOptionAmongOthersWriteTheirLines)
{
    attempt_setup setup(users_with_locales::scenario(), "lock", {"debug"});
    pam_stack without_debug;
    constexpr int attempts_each = 10;
    std::vector<std::thread> threads;
    for (int n = 0; n < user_count; ++n) {
        threads.emplace_back([&, n] {
            for (int i = 0; i < attempts_each; ++i) {
                conversation conv;
                conv.answers = {password_of(n)};
                pam_client client(n % 2 ? without_debug : setup.stack, user_name(n).c_str(), conv);
                EXPECT_EQ(client.module_result(), PAM_SUCCESS) << user_name(n) << " attempt " << i;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int n = 0; n < user_count; n += 2) {
        const std::string line = "[DEBUG] start auth with username:---" + user_name(n) + "---";
        EXPECT_EQ(setup.log.find(line, LOG_DEBUG).size(), std::size_t{attempts_each}) << line;
    }

    setup.log.clear();
    conversation conv;
    conv.answers = {password_of(1)};
    pam_client last(without_debug, user_name(1).c_str(), conv);
    EXPECT_EQ(last.module_result(), PAM_SUCCESS);
    last.end();
    // Only the line that is written whatever the switch.
    for (const auto &line : setup.log.lines()) {
        if (line.level == LOG_DEBUG) {
            EXPECT_EQ(line.text.rfind("IsMFA: '", 0), 0u) << line.text;
        }
    }
}

TEST(HostState, TheHostsTextDomainAndLogIdentityAreAsTheyWere)
{
    users_with_locales users;
    attempt_setup setup(users_with_locales::scenario(), "login", {"debug", "user_locale=.locale"});
    textdomain("its-own");
    openlog("host-ident", LOG_PID, LOG_LOCAL3);
    struct attempt_case {
        const char *name;
        std::string answer;
        int result;
    } cases[] = {{"success", password_of(1), PAM_SUCCESS}, {"wrong password", "nope", PAM_AUTH_ERR}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setup.log.clear();
        EXPECT_EQ(setup.run(user_name(1), {c.answer}).result, c.result);
        EXPECT_TRUE(setup.log.has("loading user locale", LOG_INFO)) << setup.log.dump();
        EXPECT_EQ(current_text_domain(), "its-own");
        syslog(LOG_NOTICE, "the host's own line");
        const auto lines = setup.log.find("the host's own line");
        ASSERT_EQ(lines.size(), 1u) << setup.log.dump();
        EXPECT_EQ(lines[0].ident, "host-ident");
        EXPECT_EQ(lines[0].facility, LOG_LOCAL3 >> 3);
    }
    closelog();
}
