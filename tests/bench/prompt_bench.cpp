// Figures of an open password prompt, printed rather than asserted:
//  - how long after the conversation returns the answer the token is on the
//    bus (the daemon's record of SetTokenByFD, on the same monotonic clock);
//  - how much CPU the process spends while the prompt stays open.
//
//     attempt_bench [attempts] [seconds the prompt stays open]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/attempt/attempt.hpp"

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
    conversation slow;
    slow.on_prompt = [&](const conv_message &) -> std::optional<std::string> {
        const double before = cpu_ms();
        std::this_thread::sleep_for(std::chrono::duration<double>(open_seconds));
        spent = cpu_ms() - before;
        return "pw";
    };
    if (setup.run("alice", slow).result != 0)
        return 1;
    std::printf("CPU while the prompt is open: %.2f ms per second over %.1f s\n", spent / open_seconds, open_seconds);
    return 0;
}
