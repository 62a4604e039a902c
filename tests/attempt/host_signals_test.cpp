// SPDX-License-Identifier: LGPL-2.1-or-later
// The host's signals while the module waits for the daemon: a signal that
// ends the host ends it at once, the host's own handlers run when the
// signal comes, and a handler that interrupts a wait fails nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "tests/attempt/attempt.hpp"
#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/pamtester.hpp"

using namespace vorlix::test;
using namespace std::string_literals;
using namespace std::chrono_literals;

namespace {

constexpr auto late = 4000;  // ms the daemon holds the reply back

int64_t now_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

// What the host tells the test, through a pipe, as it happens.
struct report {
    enum kind : int32_t { started, handled, ended } what;
    int32_t value;  // the signal handled, or the attempt's result
    int64_t at_us;
};

int report_fd = -1;

void send_report(report::kind what, int32_t value)
{
    const report line{what, value, now_us()};
    (void)!write(report_fd, &line, sizeof line);
}

extern "C" void on_signal(int number)
{
    const int saved = errno;
    send_report(report::handled, number);
    errno = saved;
}

extern "C" void on_tick(int)
{
}

enum class host_signal { none, handled, alarm_after_a_second, every_100_us };

struct host_plan {
    int signal = 0;  // installed with a handler unless default_action
    host_signal how = host_signal::handled;
    bool default_action = false;
    std::string answer = "pw";
    int attempts = 1;
};

// The host: a child of the test that installs its handlers, then makes its
// attempts through libpam on new handles. No SA_RESTART: an interrupted
// wait sees EINTR.
[[noreturn]] void run_host(attempt_setup &setup, const host_plan &plan, int fd)
{
    report_fd = fd;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = plan.how == host_signal::every_100_us ? on_tick : on_signal;
    if (plan.signal && !plan.default_action)
        sigaction(plan.signal, &action, nullptr);
    if (plan.how == host_signal::alarm_after_a_second)
        alarm(1);
    if (plan.how == host_signal::every_100_us) {
        const itimerval every{{0, 100}, {0, 100}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    send_report(report::started, 0);
    for (int i = 0; i < plan.attempts; ++i)
        send_report(report::ended, setup.run("alice", {plan.answer}).result);
    _exit(0);
}

struct host_run {
    int64_t started_us = 0;
    int64_t signalled_us = 0;
    std::vector<report> handled;
    std::vector<int> results;
    std::optional<int> killed_by;
    int64_t gone_us = 0;
};

std::optional<report> next_report(int fd, int64_t until_us)
{
    pollfd ready{fd, POLLIN, 0};
    const int64_t left = until_us - now_us();
    if (left <= 0 || poll(&ready, 1, static_cast<int>(left / 1000) + 1) <= 0)
        return std::nullopt;
    report line{};
    if (read(fd, &line, sizeof line) != sizeof line)
        return std::nullopt;
    return line;
}

// Starts the host, sends it plan.signal a second after its attempt began
// (unless the host arms its own), and follows it to its end.
host_run follow_host(attempt_setup &setup, const host_plan &plan)
{
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    vorlix::unique_fd reader(ends[0]), writer(ends[1]);
    const pid_t host = fork();
    if (host == 0)
        run_host(setup, plan, writer.get());
    writer.reset();

    host_run out;
    const int64_t deadline = now_us() + 60'000'000;
    bool signalled = plan.how != host_signal::handled;
    for (;;) {
        const int64_t until = !signalled && out.started_us ? out.started_us + 1'000'000 : deadline;
        std::optional<report> line = next_report(reader.get(), until);
        if (!line && !signalled && out.started_us) {
            kill(host, plan.signal);
            out.signalled_us = now_us();
            signalled = true;
            continue;
        }
        if (!line)
            break;
        if (line->what == report::started)
            out.started_us = line->at_us;
        else if (line->what == report::handled)
            out.handled.push_back(*line);
        else
            out.results.push_back(line->value);
    }
    int status = 0;
    waitpid(host, &status, 0);
    out.gone_us = now_us();
    if (WIFSIGNALED(status))
        out.killed_by = WTERMSIG(status);
    return out;
}

json_value held_back(int ms = late)
{
    return json_object_of({{"delay_ms", ms}});
}

}  // namespace

// A handler of the host runs within half a second of its signal, wherever
// the module waits for the daemon, and the attempt still ends as it would
// have.
TEST(HostSignals, TheHostsHandlersRunAtOnceAndTheAttemptGoesOn)
{
    struct signal_case {
        const char *name;
        std::string late_reply;  // a member, or a property read
        int signal;
        host_signal how;
        std::string answer;
        int result;
    } cases[] = {
        {"SIGTERM while Authenticate is late", "Authenticate", SIGTERM, host_signal::handled, "pw", PAM_SUCCESS},
        {"SIGCHLD while Start is late", "Start", SIGCHLD, host_signal::handled, "pw", PAM_SUCCESS},
        {"alarm() while the accounts service is late", "PasswordExpiredInfo", SIGALRM,
         host_signal::alarm_after_a_second, "pw", PAM_SUCCESS},
        {"SIGTERM while the session's reads are late", "IsMFA", SIGTERM, host_signal::handled, "pw", PAM_SUCCESS},
        {"SIGALRM while the limits after a wrong password are late", "GetLimits", SIGALRM, host_signal::handled,
         "wrong", PAM_AUTH_ERR},
        {"SIGTERM while the other session's user is read", "Username", SIGTERM, host_signal::handled,
         prepared_path + ";pw"s, PAM_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // GetLimits is asked once before the prompt: only the second call is late.
        json_value rule = c.late_reply == "GetLimits"
                              ? json_array({json_object_of({{"count", 1}}), held_back()})
                              : held_back();
        attempt_setup setup(
            daemon_scenario().user("alice", "pw").session(prepared_path, "alice", 0).reply(c.late_reply, rule), "login",
            {});
        const host_run run = follow_host(setup, {c.signal, c.how, false, c.answer});
        ASSERT_EQ(run.handled.size(), 1u);
        EXPECT_EQ(run.handled[0].value, c.signal);
        const int64_t due = c.how == host_signal::alarm_after_a_second ? run.started_us + 1'000'000 : run.signalled_us;
        std::printf("%s: handled %lld us after it was due\n", c.name, static_cast<long long>(run.handled[0].at_us - due));
        EXPECT_LT(run.handled[0].at_us - due, 500'000);
        EXPECT_EQ(run.results, std::vector<int>{c.result});
        EXPECT_FALSE(run.killed_by);
    }
}

// SIGTERM with the default action ends the host within half a second,
// whether the module waits for one reply or for the replies of its reads;
// also the real client pamtester.
TEST(HostSignals, SigtermWithTheDefaultActionEndsTheHostAtOnce)
{
    for (const char *late_reply : {"Authenticate", "IsMFA"}) {
        SCOPED_TRACE(late_reply);
        attempt_setup setup(daemon_scenario().user("alice", "pw").reply(late_reply, held_back()), "login", {});
        host_plan plan;
        plan.signal = SIGTERM;
        plan.default_action = true;
        const host_run run = follow_host(setup, plan);
        EXPECT_EQ(run.killed_by, SIGTERM);
        std::printf("%s late: gone %lld us after SIGTERM\n", late_reply,
                    static_cast<long long>(run.gone_us - run.signalled_us));
        EXPECT_LT(run.gone_us - run.signalled_us, 500'000);
        EXPECT_TRUE(run.results.empty());
    }

    attempt_setup setup(daemon_scenario().user("alice", "pw").reply("Authenticate", held_back()), "login", {});
    setup.data.write("allowlist", pamtester + "\n");
    setup.data.write("app-type-list", app_type_list(pamtester, "login"));
    process_options options = pamtester_options(setup.stack, "alice", setup.data.folder());
    options.stdin_text = "pw\n";
    process client(options);
    setup.daemon->wait_for("Authenticate");
    std::this_thread::sleep_for(1s);
    const auto signalled = std::chrono::steady_clock::now();
    client.signal(SIGTERM);
    EXPECT_EQ(client.wait(5s), 128 + SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 500ms);
}

// A host whose timer interrupts every wait of the module, every 100
// microseconds: every attempt still succeeds.
TEST(HostSignals, ATimerEveryHundredMicrosecondsFailsNoAttempt)
{
    attempt_setup setup(daemon_scenario()
                            .user("alice", "pw")
                            .reply("Authenticate", held_back(200))
                            .reply("IsMFA", held_back(100))
                            .reply("Start", held_back(100)),
                        "login", {});
    host_plan plan;
    plan.signal = SIGALRM;
    plan.how = host_signal::every_100_us;
    plan.attempts = 10;
    const host_run run = follow_host(setup, plan);
    EXPECT_EQ(run.results, std::vector<int>(10, PAM_SUCCESS));
    EXPECT_FALSE(run.killed_by);
}
