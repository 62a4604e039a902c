// SPDX-License-Identifier: LGPL-2.1-or-later
// Figures of an open password prompt, printed rather than asserted:
//  - how long after the conversation returns the answer the token is on the
//    bus (the daemon's record of SetTokenByFD, on the same monotonic clock);
//  - how much CPU the process spends while the prompt stays open, and how
//    often its threads are woken meanwhile: in this process, and in the
//    real client pamtester at the module's prompt beside pamtester at
//    pam_unix's (a process blocked in read).
//
//     attempt_bench [attempts] [seconds the prompt stays open]
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "tests/attempt/attempt.hpp"
#include "tests/harness/pamtester.hpp"

using namespace vorlix::test;

namespace {

int64_t monotonic_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

double cpu_ms()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// What the scheduler counts of a process's threads: how often they were
// put on a processor (each a wake-up of a sleeping thread, or a turn of a
// busy one), and the time they ran.
struct scheduling {
    uint64_t runs = 0;
    double cpu_ms = 0;
};

scheduling scheduling_of(const std::string &process)
{
    scheduling out;
    const std::string tasks = "/proc/" + process + "/task";
    DIR *folder = opendir(tasks.c_str());
    if (!folder)
        return out;
    while (dirent *entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        uint64_t run_ns = 0, wait_ns = 0, runs = 0;
        if (stat >> run_ns >> wait_ns >> runs) {
            out.runs += runs;
            out.cpu_ms += run_ns / 1e6;
        }
    }
    closedir(folder);
    return out;
}

void print_idle(const char *what, const scheduling &before, const scheduling &after, double seconds)
{
    std::printf("%s: %.1f wake-ups and %.3f ms CPU per second over %.1f s\n", what,
                (after.runs - before.runs) / seconds, (after.cpu_ms - before.cpu_ms) / seconds, seconds);
}

// pamtester at the prompt of stack, its standard input a pipe that nobody
// writes to: its wake-ups while the prompt stays open.
void measure_client_at_prompt(const char *what, attempt_setup &setup, const pam_stack &stack, double seconds)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return;
    vorlix::unique_fd never_written(ends[0]), writer(ends[1]);
    process_options options = pamtester_options(stack, "alice", setup.data.folder());
    options.fds = {{0, never_written.get()}};
    process client(options);
    for (int i = 0; i < 500 && client.err().find("assword") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string pid = std::to_string(client.pid());
    const scheduling before = scheduling_of(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    print_idle(what, before, scheduling_of(pid), seconds);
}

}  // namespace

int main(int argc, char **argv)
{
    const int attempts = argc > 1 ? std::atoi(argv[1]) : 200;
    const double open_seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    attempt_setup setup(R"({"users": {"alice": {"password": "pw"}}})", "lock", {});

    std::vector<double> latency_ms;
    for (int i = 0; i < attempts; ++i) {
        int64_t answered = 0;
        conversation conv;
        conv.on_prompt = [&](const conv_message &) -> std::optional<std::string> {
            answered = monotonic_us();
            return "pw";
        };
        if (setup.run("alice", conv).result != 0) {
            std::fprintf(stderr, "attempt %d failed\n%s", i, setup.log.dump().c_str());
            return 1;
        }
        auto calls = setup.daemon->calls("SetTokenByFD");
        latency_ms.push_back((calls.back().number("monotonic_us") - answered) / 1000.0);
    }
    std::printf("answer to SetTokenByFD on the bus: median %.3f ms, max %.3f ms over %d attempts\n",
                median(latency_ms), *std::max_element(latency_ms.begin(), latency_ms.end()), attempts);

    double spent = 0;
    scheduling before, after;
    conversation slow;
    slow.on_prompt = [&](const conv_message &) -> std::optional<std::string> {
        const double cpu_before = cpu_ms();
        before = scheduling_of("self");
        std::this_thread::sleep_for(std::chrono::duration<double>(open_seconds));
        after = scheduling_of("self");
        spent = cpu_ms() - cpu_before;
        return "pw";
    };
    if (setup.run("alice", slow).result != 0)
        return 1;
    std::printf("CPU while the prompt is open: %.2f ms per second over %.1f s\n", spent / open_seconds, open_seconds);
    // The conversation's own sleep ends with one wake-up of its thread.
    print_idle("this process at the prompt", before, after, open_seconds);

    setup.data.write("allowlist", pamtester + "\n");
    setup.data.write("app-type-list", app_type_list(pamtester, "lock"));
    measure_client_at_prompt("pamtester at the module's prompt", setup, setup.stack, open_seconds);
    pam_stack unix_stack;
    unix_stack.write_lines({"auth required pam_unix.so"});
    measure_client_at_prompt("pamtester at pam_unix's prompt", setup, unix_stack, open_seconds);
    return 0;
}
