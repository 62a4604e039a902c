// SPDX-License-Identifier: LGPL-2.1-or-later
// A daemon that floods the session's Status signal while the module's
// Start call waits for its late reply, when the event loop handles no
// signal and every one waits in its queue: what the flood costs the host,
// and that it changes no verdict.
#include <gtest/gtest.h>

#include <malloc.h>
#include <syslog.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/attempt/attempt.hpp"
#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/temp_dir.hpp"

using namespace vorlix::test;

namespace {

// The sanitizers slow every signal down many times; the memory is measured
// without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int flood_size = 10000;
#else
constexpr int flood_size = 100000;
#endif
const std::string four_kib(4096, 'x');

// A field of /proc/self/status, in KiB.
std::size_t status_kib(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stoul(line.substr(field.size() + 1));
    return 0;
}

// The process's peak resident memory (VmHWM) taken back to what is
// resident now, once the allocator has given back what it keeps free.
std::size_t reset_peak()
{
    malloc_trim(0);
    write_file("/proc/self/clear_refs", "5");
    return status_kib("VmHWM");
}

// One attempt, and how far its peak resident memory rose above what was
// resident before it.
attempt_result measured_attempt(attempt_setup &setup, std::size_t &rise_kib)
{
    const std::size_t before = reset_peak();
    attempt_result got = setup.run("alice", {"pw"});
    // Another thread (the thread sanitizer's own) may give memory back
    // meanwhile, below the mark taken before.
    const std::size_t peak = status_kib("VmHWM");
    rise_kib = peak > before ? peak - before : 0;
    return got;
}

// flood_size copies of a signal of 4 KiB, without record lines.
json_value flood(int code, int type)
{
    json_value signal = status_signal(code, type, four_kib);
    signal.set("repeat", flood_size).set("recorded", false);
    return signal;
}

// A test daemon whose Start reply is late, with signals on Start's arrival;
// a multi-factor session asks for the password alone.
std::string late_start(const std::vector<json_value> &signals, bool mfa = false)
{
    json_value on_arrival = json_array();
    for (const json_value &signal : signals)
        on_arrival.push(signal);
    return daemon_scenario()
        .user("alice", "pw")
        .user_field("alice", "mfa", mfa)
        .reply("Start", json_object_of({{"delay_ms", 100}}))
        .status("start_received", on_arrival);
}

}  // namespace

// The signals come when Start arrives, before its reply, which is late:
// the call waits and the loop handles none of them until then. Tips are
// kept only while there is room for them; the signals that decide keep
// theirs, a verdict after the flood included, and nothing is queued after
// a verdict. The verdicts are those of the same attempts without the flood.
TEST(StatusFlood, CostsBoundedMemoryAndChangesNoVerdict)
{
    struct flood_case {
        const char *name;
        std::vector<json_value> signals;
        bool mfa;
        int result;
        bool dropped;  // the line that counts what was dropped
    } cases[] = {
        {"tips, then the prompt after the reply", {flood(5, 128)}, false, PAM_SUCCESS, true},
        {"tips, then the session's failure", {flood(5, 128), status_signal(1)}, false, PAM_AUTH_ERR, true},
        {"the session's failure, then tips", {status_signal(1), flood(5, 128)}, false, PAM_AUTH_ERR, false},
        // Only the first seven shape the failure message; the others do
        // nothing, as tips do.
        {"a method's failures, then the prompt after the reply", {flood(1, 2)}, false, PAM_SUCCESS, true},
        {"multi-factor: tips, then the factor's failure", {flood(5, 2), status_signal(1, 1)}, true, PAM_AUTH_ERR,
         true},
        // The session's failure ends nothing in a multi-factor session.
        {"multi-factor: the session's failures, then the prompt after the reply", {flood(1, -1)}, true, PAM_SUCCESS,
         true},
    };
    std::size_t rise = 0;
    {
        // Once, for what the first attempt of a process loads and keeps.
        attempt_setup setup(late_start({}), "lock", {});
        ASSERT_EQ(measured_attempt(setup, rise).result, PAM_SUCCESS);
        ASSERT_EQ(measured_attempt(setup, rise).result, PAM_SUCCESS);
        std::printf("no flood: the peak rose %zu KiB above the resident memory before the attempt\n", rise);
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(late_start(c.signals, c.mfa), "lock", {});
        attempt_result got = measured_attempt(setup, rise);
        std::printf("%s: %d signals of 4 KiB, the peak rose %zu KiB\n", c.name, flood_size, rise);
        EXPECT_EQ(got.result, c.result) << setup.log.dump();
        EXPECT_EQ(setup.log.containing(" Status signals (").size(), c.dropped ? 1u : 0u) << setup.log.dump();
        for (const auto &line : setup.log.containing(" Status signals ("))
            EXPECT_EQ(line.level, LOG_WARNING);
        EXPECT_LE(got.messages.size(), 70u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The sanitizers keep memory of their own per allocation. The queue holds at most 1 MiB of texts and 1024 signals; what the
        // bus library reads meanwhile is one signal at a time.
        EXPECT_LT(rise, 8u * 1024) << "KiB";
#endif
    }
}

// Signals that may decide, more than the queue holds: the daemon cannot
// be followed any more, and the attempt ends. A second prompt while the
// first is open would have ended it all the same.
TEST(StatusFlood, MoreSignalsThatMayDecideThanTheQueueHoldsEndTheAttempt)
{
    attempt_setup setup(late_start({flood(7, -1)}), "lock", {});
    std::size_t rise = 0;
    attempt_result got = measured_attempt(setup, rise);
    std::printf("prompts: %d signals of 4 KiB, the peak rose %zu KiB\n", flood_size, rise);
    EXPECT_EQ(got.result, PAM_ABORT);
    EXPECT_EQ(setup.log.containing("Status signals (or ").size(), 1u) << setup.log.dump();
    EXPECT_TRUE(setup.daemon->calls("SetTokenByFD").empty());
}
