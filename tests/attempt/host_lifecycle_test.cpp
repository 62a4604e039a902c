// SPDX-License-Identifier: LGPL-2.1-or-later
// The host's own thread controls at any moment of an attempt: a host that
// cancels its authentication thread (a user switches away, a dialog is
// closed), and a host that forks while another of its threads is inside
// the module.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/attempt/attempt.hpp"
#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/descriptors.hpp"
#include "tests/harness/process.hpp"

using namespace vorlix::test;
using namespace std::chrono_literals;

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>

// The cancellation test reads the leak report itself (see below); the
// report at exit would repeat what it found to be libpam's.
extern "C" const char *__lsan_default_options()
{
    return "exitcode=0";
}
#endif

namespace {

std::size_t resident_kib()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

// One attempt on a thread of its own, the password typed after a moment,
// as a screen locker's or a display manager's authentication thread runs it.
struct attempt_thread {
    explicit attempt_thread(const pam_stack &stack, std::chrono::microseconds typing)
    {
        conv.on_prompt = [typing](const conv_message &) -> std::optional<std::string> {
            std::this_thread::sleep_for(typing);
            return "pw";
        };
        client = std::make_unique<pam_client>(stack, "alice", conv);
    }

    static void *run(void *data)
    {
        auto *self = static_cast<attempt_thread *>(data);
        self->result = self->client->authenticate();
        return nullptr;
    }

    conversation conv;
    std::unique_ptr<pam_client> client;
    int result = -1;
};

struct cancel_counts {
    int cancelled = 0;
    int finished = 0;
};

// libpam refuses pam_end on a handle whose thread was cancelled inside
// pam_authenticate, so such a handle stays in memory for good; a host would
// keep it, and so does the test, so that what libpam keeps for it is no
// leak. What the module allocated must be gone with the cancellation.
std::mutex refused_lock;
std::vector<pam_handle_t *> refused_handles;

void end_handle(pam_client &client)
{
    pam_handle_t *handle = client.handle();
    if (client.end() != PAM_SUCCESS) {
        std::lock_guard<std::mutex> held(refused_lock);
        refused_handles.push_back(handle);
    }
}

// Runs attempts, each cancelled after delay (it may end first), then ends
// the handle as a host does.
cancel_counts cancel_attempts(const pam_stack &stack, int attempts, std::chrono::microseconds longest,
                              unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay(0, longest.count());
    std::uniform_int_distribution<long> typing(0, 2000);
    cancel_counts counts;
    for (int i = 0; i < attempts; ++i) {
        attempt_thread attempt(stack, std::chrono::microseconds(typing(random)));
        pthread_t thread;
        if (pthread_create(&thread, nullptr, attempt_thread::run, &attempt) != 0) {
            ADD_FAILURE() << "no thread";
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        pthread_cancel(thread);
        void *exit_value = nullptr;
        pthread_join(thread, &exit_value);
        if (exit_value == PTHREAD_CANCELED) {
            ++counts.cancelled;
        } else {
            ++counts.finished;
            EXPECT_EQ(attempt.result, PAM_SUCCESS);
        }
        end_handle(*attempt.client);
    }
    return counts;
}

std::chrono::microseconds median_attempt(attempt_setup &setup)
{
    std::vector<std::chrono::microseconds> took;
    for (int i = 0; i < 21; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(setup.run("alice", {"pw"}).result, PAM_SUCCESS);
        took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
    }
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
}

bool is_audit_socket(int fd)
{
    int protocol = -1;
    socklen_t size = sizeof protocol;
    return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == NETLINK_AUDIT;
}

// The descriptors the process holds, apart from the ones the harness opens
// and closes on its own (the log file, the daemon's record). libpam writes
// an audit record after the modules have answered, through a socket it
// opens for that: a host that cancels its thread in that very step leaves
// libpam's socket open, which no module can close.
std::map<int, std::string> descriptors_of_the_process(int &libpam_audit_sockets)
{
    std::map<int, std::string> open = descriptor_targets();
    std::erase_if(open, [](const auto &entry) { return entry.second.find("/tmp/") == 0; });
    libpam_audit_sockets = static_cast<int>(std::erase_if(open, [](const auto &entry) {
        return entry.second.find("socket:") == 0 && is_audit_socket(entry.first);
    }));
    return open;
}

#ifdef __SANITIZE_ADDRESS__
// The leak report's entries whose allocation passed through the module's
// own code. libpam also leaks when the host cancels inside its own steps
// after the modules have answered (its audit record): those are libpam's.
std::vector<std::string> leaks_of_the_module(const std::string &report)
{
    const std::string source = VORLIX_SOURCE_DIR "/";
    const char *layers[] = {"common/", "core/", "bus/", "flow/", "keyx/", "pam/", "pkg/"};
    std::vector<std::string> found;
    std::istringstream lines(report);
    std::string line, entry;
    bool module = false;
    auto close_entry = [&] {
        if (module)
            found.push_back(entry);
        entry.clear();
        module = false;
    };
    while (std::getline(lines, line)) {
        if (line.find(" leak of ") != std::string::npos)
            close_entry();
        entry += line + "\n";
        for (const char *layer : layers)
            module = module || line.find(source + layer) != std::string::npos;
    }
    close_entry();
    return found;
}
#endif

#ifdef __SANITIZE_ADDRESS__
void expect_no_leak_of_the_module()
{
    temp_dir reports;
    const std::string path = reports.file("leaks");
    __sanitizer_set_report_path(path.c_str());
    __lsan_do_recoverable_leak_check();
    std::string report;
    for (const auto &file : std::filesystem::directory_iterator(reports.path()))
        report += read_file(file.path());
    EXPECT_EQ(leaks_of_the_module(report), std::vector<std::string>{});
}
#endif

}  // namespace

// Several host threads, each running attempts on threads of their own and
// cancelling each one after a random delay from none to the end of the
// attempt, then ending its handle. No cancellation ever ends the process,
// every attempt that was not cancelled succeeds, and what the cancelled
// attempts opened is gone: descriptors, threads and memory.
TEST(HostCancels, AttemptsCancelledAtAnyMomentLeaveNothingBehind)
{
    attempt_setup setup(daemon_scenario().user("alice", "pw"), "lock", {});
    const auto longest = median_attempt(setup) * 6 / 5 + 2000us;
    int audit_sockets_before = 0, audit_sockets_after = 0;
    const auto descriptors = descriptors_of_the_process(audit_sockets_before);
    const std::size_t threads = running_threads();
    // A first round brings the allocator and libpam's own caches to their size.
    cancel_attempts(setup.stack, 40, longest, 1);
    const std::size_t resident_before = resident_kib();

    constexpr int host_threads = 4, attempts_each = 150;
    std::vector<cancel_counts> counts(host_threads);
    std::vector<std::thread> hosts;
    for (int n = 0; n < host_threads; ++n)
        hosts.emplace_back([&, n] { counts[n] = cancel_attempts(setup.stack, attempts_each, longest, 100 + n); });
    for (std::thread &host : hosts)
        host.join();

    int cancelled = 0;
    for (const cancel_counts &each : counts)
        cancelled += each.cancelled;
    const std::size_t resident_after = resident_kib();
    EXPECT_EQ(descriptors_of_the_process(audit_sockets_after), descriptors);
    std::printf("%d attempts cancelled within %lld us, %d of them ended by it; resident %zu KiB, then %zu KiB; "
                "libpam's audit sockets left: %d\n",
                host_threads * attempts_each, static_cast<long long>(longest.count()), cancelled, resident_before,
                resident_after, audit_sockets_after - audit_sockets_before);
    EXPECT_GT(cancelled, host_threads * attempts_each / 4);
    EXPECT_EQ(running_threads(), threads);
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer keeps freed memory back for a while: its leak check
    // tells instead.
    expect_no_leak_of_the_module();
#else
    // libpam keeps a few KiB of every handle it refuses to end.
    EXPECT_LT(resident_after, resident_before + 8 * 1024);
#endif
}

// Threads authenticate in a loop while the main thread forks children that
// each make an attempt of their own: every child ends its attempt, wherever
// the other threads were when it forked.
//
// libpam loads and unloads the other modules of the test's stack with
// every handle (pam_deny too, as its fallback), and glibc's loader refuses
// to load anything in a child forked while another thread was loading or
// unloading ("Inconsistency detected by ld.so"). Those modules are kept
// loaded here, so that only the module's own part of a fork is tested.
// Other loads of the busy threads remain (libpam's dlopen of the stack's
// modules at each handle, the user database's): a child that the loader
// ends so (exit status 127, "Inconsistency detected by ld.so") is counted
// apart and reported, as glibc's, not the module's.
//
// The log lines go to glibc's own syslog, as in a host without the log
// capture: glibc does not make its syslog lock ready for a child, so a
// child forked while another thread was inside one of the module's lines
// would wait for ever at its own first line. Nor does glibc make its other
// locks ready for a child (the locale's, the time zone's): a child forked
// while another thread held one of them waits for it for ever. Such a
// child is reported with its frames; one that waits in a log line or in a
// lock of the module fails the test.
namespace {

struct fork_counts {
    int failed = 0;
    int ended_by_the_loader = 0;
    int hung_elsewhere = 0;
    std::vector<std::string> in_a_log_line;
    std::vector<std::string> in_the_module;
};

// Waits for the child's attempt, at most 10 s; a child that hangs is
// reported with its frames, then killed.
void collect_child(pid_t child, int index, fork_counts &counts)
{
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (ended != 0) {
        // glibc's loader ends a process whose loader state a fork caught
        // half changed with this status.
        constexpr int loader_inconsistent = 127;
        if (WIFEXITED(status) && WEXITSTATUS(status) == loader_inconsistent)
            ++counts.ended_by_the_loader;
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++counts.failed;
        return;
    }
    const std::string frames =
        run({.argv = {"gdb", "-batch", "-p", std::to_string(child), "-ex", "thread apply all bt"}}, 60s).out;
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    if (frames.find("pam_vsyslog") != std::string::npos)
        counts.in_a_log_line.push_back(frames);
    else if (frames.find("vorlix::process_lock") != std::string::npos)
        counts.in_the_module.push_back(frames);
    else
        ++counts.hung_elsewhere;
    std::printf("child %d hung:\n%s\n", index, frames.c_str());
}

}  // namespace

TEST(HostForks, ChildrenForkedWhileAnotherThreadAuthenticatesMakeTheirOwnAttempt)
{
    // Each child's attempt takes many times as long under the sanitizer.
#ifdef __SANITIZE_ADDRESS__
    constexpr int children = 300;
#else
    constexpr int children = 1000;
#endif
    for (const char *loaded : {pam_get_items_path(), VORLIX_PAM_DENY})
        ASSERT_NE(dlopen(loaded, RTLD_NOW | RTLD_NODELETE), nullptr) << dlerror();
    scoped_env to_glibc_syslog("VORLIX_LOG_SYSTEM", "1");
    struct fork_case {
        const char *name;
        std::vector<std::string> options;
    } cases[] = {
        {"without debug", {"user_locale=.locale"}},
        // Some thirty lines an attempt: a fork often finds the other
        // thread inside one.
        {"with debug", {"user_locale=.locale", "debug"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(daemon_scenario().user("alice", "pw"), "lock", c.options);
        std::atomic<bool> stop{false};
        std::vector<std::thread> busy;
        for (int n = 0; n < 4; ++n)
            busy.emplace_back([&] {
                while (!stop)
                    EXPECT_EQ(setup.run("alice", {"pw"}).result, PAM_SUCCESS);
            });

        fork_counts counts;
        for (int i = 0; i < children; ++i) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                alarm(30);
                _exit(setup.run("alice", {"pw"}).result == PAM_SUCCESS ? 0 : 1);
            }
            collect_child(child, i, counts);
        }
        stop = true;
        for (std::thread &thread : busy)
            thread.join();
        std::printf("%s: %d children, %d failed, %d ended by the loader, %zu hung in a log line, %zu hung in a "
                    "lock of the module, %d hung elsewhere\n",
                    c.name, children, counts.failed, counts.ended_by_the_loader, counts.in_a_log_line.size(),
                    counts.in_the_module.size(), counts.hung_elsewhere);
        EXPECT_EQ(counts.in_a_log_line, std::vector<std::string>{});
        EXPECT_EQ(counts.in_the_module, std::vector<std::string>{});
        EXPECT_EQ(counts.failed, 0);
    }
}

// The module writes its lines one way, the one that holds the lock a fork
// waits for: of the C library's and libpam's writers it calls pam_vsyslog
// alone, from that writer (core/log.cpp), whatever its layers call.
TEST(HostForks, TheModuleWritesItsLinesOneWay)
{
    std::istringstream imports(run({.argv = {"nm", "-D", "--undefined-only", module_path()}}).out);
    std::vector<std::string> writers;
    for (std::string line; std::getline(imports, line);) {
        std::string name = line.substr(line.find_last_of(' ') + 1);
        name = name.substr(0, name.find('@'));
        if (name.find("syslog") != std::string::npos || name == "openlog" || name == "closelog")
            writers.push_back(name);
    }
    EXPECT_EQ(writers, std::vector<std::string>{"pam_vsyslog"});
}
