// SPDX-License-Identifier: LGPL-2.1-or-later
// The module as a guest in a host with threads of its own, as greeters,
// lock screens and policy agents are: while the module's attempts run, the
// host's own threads switch their locale, translate their own texts and
// read the environment, and fork children that make attempts of their own.
// Every attempt gets the user's language; nothing crashes, no sanitizer
// speaks, and every child finishes.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <libintl.h>
#include <locale.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/attempt/attempt.hpp"
#include "tests/harness/catalogues.hpp"
#include "tests/harness/process.hpp"

using namespace vorlix::test;
using namespace std::chrono_literals;

namespace {

constexpr int user_count = 4;

// Users of the test's own, half of them Chinese, half German, and the test
// copy's catalogues of both languages.
struct guest_users : users_with_locale_files {
    guest_users()
        : users_with_locale_files(user_count, [](int n) {
              return "LANG=C.UTF-8\nLANGUAGE=" + std::string(n % 2 ? "de" : "zh_CN") + "\n";
          })
    {
    }

    static std::string scenario() { return scenario_for(user_count); }

    // In the working folder of the attempts' setup.
    static void write_catalogues()
    {
        write_catalogue(module_catalogue("zh_CN"), {{"Verification successful", "验证成功"}});
        write_catalogue(module_catalogue("de"), {{"Verification successful", "Überprüfung erfolgreich"}});
    }

    static const char *success_of(int n) { return n % 2 ? "Überprüfung erfolgreich" : "验证成功"; }
};

// glibc's user lookups are safe from several threads at once, nss_wrapper's
// (which stands in for the system's user database) are not: its answers
// are taken one at a time, under a lock that a fork waits for, so that a
// child finds it free.
std::mutex nss_wrapper_lock;

int register_fork_handlers()
{
    return pthread_atfork([] { nss_wrapper_lock.lock(); }, [] { nss_wrapper_lock.unlock(); },
                          [] { nss_wrapper_lock.unlock(); });
}

}  // namespace

// Defined in the test executable, which exports it: the module's lookup
// comes here, and the next definition (nss_wrapper's) answers it.
extern "C" int getpwnam_r(const char *name, passwd *entry, char *buffer, size_t size, passwd **result)
{
    using lookup = int (*)(const char *, passwd *, char *, size_t, passwd **);
    static const auto next = reinterpret_cast<lookup>(dlsym(RTLD_NEXT, "getpwnam_r"));
    [[maybe_unused]] static const int registered = register_fork_handlers();
    std::lock_guard<std::mutex> one_at_a_time(nss_wrapper_lock);
    return next(name, entry, buffer, size, result);
}

namespace {

// One attempt of user n: succeeded, with its success in the user's language.
bool attempt_in_language(attempt_setup &setup, int n)
{
    const attempt_result got = setup.run(user_name(n), {password_of(n)});
    const std::string success = guest_users::success_of(n);
    const bool in_language = got.result == PAM_SUCCESS &&
                             std::any_of(got.messages.begin(), got.messages.end(),
                                         [&](const conv_message &message) { return message.text == success; });
    if (!in_language) {
        std::string shown;
        for (const conv_message &message : got.messages)
            shown += " \"" + message.text + "\"";
        std::fprintf(stderr, "%s: result %d, shown%s\n", user_name(n).c_str(), got.result, shown.c_str());
    }
    return in_language;
}

// What a host thread does with its own locale and environment meanwhile.
void use_the_hosts_own(bool switch_locale, int round)
{
    static const char *const names[] = {"C", "C.UTF-8", ""};
    if (switch_locale)
        setlocale(LC_ALL, names[round % 3]);
    // glibc's own catalogue domain, looked up in the host's locale.
    volatile const char *text = dgettext("libc", "No such file or directory");
    (void)text;
    std::size_t length = 0;
    for (char **entry = environ; *entry; ++entry)
        length += std::strlen(*entry);
    volatile const char *lang = std::getenv("LANG");
    (void)lang;
    (void)length;
}

}  // namespace

TEST(GuestHost, AttemptsWhileTheHostSwitchesItsLocaleTranslatesAndReadsItsEnvironment)
{
    guest_users users;
    attempt_setup setup(guest_users::scenario(), "lock", {"user_locale=.locale"});
    guest_users::write_catalogues();
    std::atomic<bool> stop{false};
    std::atomic<long> host_rounds{0};
    std::thread host([&] {
        for (int round = 0; !stop; ++round) {
            use_the_hosts_own(true, round);
            ++host_rounds;
        }
    });

    constexpr int attempts_each = 30;
    std::atomic<int> in_language{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < user_count; ++n)
        threads.emplace_back([&, n] {
            for (int i = 0; i < attempts_each; ++i)
                in_language += attempt_in_language(setup, n);
        });
    for (std::thread &thread : threads)
        thread.join();
    stop = true;
    host.join();
    setlocale(LC_ALL, "C");
    std::printf("%d attempts, %d in the user's language, while the host went %ld rounds\n",
                user_count * attempts_each, in_language.load(), host_rounds.load());
    EXPECT_EQ(in_language, user_count * attempts_each);
    EXPECT_GT(host_rounds, 0);
}

namespace {

// A child hung: whose wait it is. The module's when the child waits in a
// lock of the module's; in the system logger's lock (the host here writes
// no log lines: a line of the module's was being written at the fork); in
// glibc's locale lock, which only setlocale, newlocale, duplocale and the
// text domain's calls take for writing, asked for by the module; or in the
// module's own code. The host's when it waits in a lock that only the
// host's own threads took (the loader's, or the locale lock for a read).
bool hung_in_the_module(const std::string &frames)
{
    for (const char *mark : {"vorlix::process_lock", "vorlix::mutex_guard", "__vsyslog_internal"})
        if (frames.find(mark) != std::string::npos)
            return true;
    for (const char *writer : {"__newlocale", "setlocale", "__duplocale", "set_binding_values", "textdomain"})
        if (frames.find(writer) != std::string::npos && frames.find("vorlix::") != std::string::npos)
            return true;
    // The innermost frame of the attempt's thread.
    const std::size_t first = frames.find("\n#0 ");
    if (first == std::string::npos)
        return false;
    const std::string innermost = frames.substr(first, frames.find('\n', first + 1) - first);
    return innermost.find("vorlix") != std::string::npos;
}

// An attempt takes milliseconds.
constexpr std::chrono::seconds child_bound{10};
constexpr int children_per_host = 100;

struct fork_counts {
    int finished = 0, failed = 0;
    std::vector<std::string> in_the_module;
    int outside_the_module = 0;
};

// Forks children while threads of the host translate (and, with
// authenticating, make attempts), each child making one attempt of its
// own; a child that has not finished within its bound is shown with its
// frames and ended.
fork_counts fork_attempting_children(attempt_setup &setup, int children, bool authenticating)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int n = 0; authenticating && n < 2; ++n)
        threads.emplace_back([&, n] {
            while (!stop)
                EXPECT_TRUE(attempt_in_language(setup, n));
        });
    threads.emplace_back([&] {
        for (int round = 0; !stop; ++round)
            use_the_hosts_own(false, round);
    });

    fork_counts counts;
    for (int i = 0; i < children; ++i) {
        use_the_hosts_own(false, i);
        const int n = i % user_count;
        const pid_t child = fork();
        if (child < 0) {
            ADD_FAILURE() << "fork failed";
            break;
        }
        if (child == 0) {
            alarm(static_cast<unsigned>(child_bound.count()) + 60);  // ended after its frames are taken
            _exit(attempt_in_language(setup, n) ? 0 : 1);
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + child_bound;
        pid_t ended = 0;
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        if (ended != 0) {
            ++(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? counts.finished : counts.failed);
            continue;
        }
        const run_result traced =
            run({.argv = {"gdb", "-batch", "-p", std::to_string(child), "-ex", "thread apply all bt"}}, 60s);
        const std::string frames = traced.out + traced.err;
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        if (hung_in_the_module(frames))
            counts.in_the_module.push_back(frames);
        else
            ++counts.outside_the_module;
        std::printf("child %d hung:\n%s\n", i, frames.c_str());
        std::fflush(stdout);
    }
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    return counts;
}

}  // namespace

// glibc does not make its locale lock ready for a child: a child forked
// while a host thread was inside gettext waits for ever at its first
// setlocale, newlocale or duplocale. The module calls none of them in such
// a child, and takes no lock of its own that a thread of the parent held.
TEST(GuestHost, ChildrenForkedMeanwhileMakeTheirOwnAttempts)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // ThreadSanitizer does not follow a threaded process into a child that
    // starts threads, and AddressSanitizer's allocator is not made ready
    // for such a child: one of this host's children hung in its mutex.
    GTEST_SKIP() << "the sanitizer's runtime is not made for a child of a threaded process";
#endif
    // libpam loads and unloads the other modules of the stack with every
    // handle, and glibc's loader refuses to load in a child forked while
    // another thread was loading: those stay loaded here.
    for (const char *loaded : {pam_get_items_path(), VORLIX_PAM_DENY})
        ASSERT_NE(dlopen(loaded, RTLD_NOW | RTLD_NODELETE), nullptr) << dlerror();
    guest_users users;
    setlocale(LC_ALL, "C.UTF-8");  // the host's texts are looked up in earnest
    struct host_case {
        const char *name;
        std::vector<std::string> options;
        bool authenticating;  // the host's own threads make attempts too
    } cases[] = {
        // The children's language is never chosen in the parent.
        {"a host that only translates", {"user_locale=.locale"}, false},
        {"a host that authenticates too", {"user_locale=.locale"}, true},
        {"a host that authenticates too, with debug", {"debug", "user_locale=.locale"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(guest_users::scenario(), "lock", c.options);
        guest_users::write_catalogues();
        const fork_counts counts = fork_attempting_children(setup, children_per_host, c.authenticating);
        std::printf("%s: %d children, %d finished, %d failed, %zu hung in the module, %d hung outside it\n", c.name,
                    children_per_host, counts.finished, counts.failed, counts.in_the_module.size(), counts.outside_the_module);
        EXPECT_EQ(counts.in_the_module, std::vector<std::string>{});
        EXPECT_EQ(counts.failed, 0);
    }
    setlocale(LC_ALL, "C");
}
