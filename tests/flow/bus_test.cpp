// SPDX-License-Identifier: LGPL-2.1-or-later
// The machines' calls as the test daemon receives them: Start and End of
// each factor, and the limits that a session failure reads back.
#include <security/pam_appl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include <vorlix/flow.h>

#include "tests/flow/bus_flow_fixture.hpp"
#include "tests/harness/clock.hpp"

using namespace vorlix::test;
using namespace vorlix::test::flow;

namespace {

// The fingerprint (priority 3) before the password (priority 2).
constexpr char two_factor_alice[] = R"("alice": {"mfa": true, "factors": [{"type": 1, "priority": 2},
                                                                          {"type": 2, "priority": 3}]})";

void use_two_factors(context &target)
{
    // Each item is type, priority, input type and required, and the last list holds indexes into
    // the items. Position 0 therefore means item 1, the fingerprint, and position 1 means item 0,
    // the password.
    target.set_factors(true, {{1, 2, 1, 1}, {2, 3, 0, 1}}, {1, 0});
}

// Reduces the recorded Start calls to pairs of type and timeout, in the daemon's order, so that a
// test can compare the whole sequence at once, including that no extra call was made.
std::vector<std::pair<int64_t, int64_t>> start_calls(const test_daemon &daemon)
{
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const daemon_record &call : daemon.calls("Start"))
        out.emplace_back(call.int_arg(0), call.int_arg(1));
    return out;
}

using MachinesOnTheBus = bus_flow_test;

TEST_F(MachinesOnTheBus, MfaWalksTheFactorsInPriorityOrder)
{
    start_daemon(two_factor_alice);
    use_two_factors(ctx);

    // Position 0 leads through the order {1, 0} to item 1, so Start gets type 2 together with the
    // timeout of 30.
    ASSERT_EQ(mfa_start_verify(ctx.get(), 0, 30), 0);
    EXPECT_EQ(ctx->current_auth_type, 2);
    EXPECT_EQ(start_calls(*daemon), (std::vector<std::pair<int64_t, int64_t>>{{2, 30}}));

    // The fingerprint passed: its part ends, the password's starts.
    EXPECT_EQ(mfa_signal_deal(ctx.get(), 0, 2, "", record_send, record_body), -1);
    EXPECT_EQ(shown(), shown_texts{info("Verification successful")});
    EXPECT_EQ(ctx->current_auth_type, 1);
    auto ends = daemon->calls("End");
    ASSERT_EQ(ends.size(), 1u) << daemon->dump();
    EXPECT_EQ(ends[0].int_arg(0), 2);
    EXPECT_EQ(ends[0].path, session_path);
    auto starts = daemon->calls("Start");
    ASSERT_EQ(starts.size(), 2u) << daemon->dump();
    EXPECT_EQ(starts[1].int_arg(0), 1);
    // A factor started by the signal handler gets -1 as its timeout; the 30 given for the first
    // factor is not carried over.
    EXPECT_EQ(starts[1].int_arg(1), -1);
    // The sequence numbers allow comparing records of different methods: the End of the
    // fingerprint has to reach the daemon before the Start of the password.
    EXPECT_LT(ends[0].seq, starts[1].seq);

    // The last factor passed: the daemon's verdict is awaited, nothing ended.
    clear_shown();
    EXPECT_EQ(mfa_signal_deal(ctx.get(), 0, 1, "", record_send, record_body), -1);
    EXPECT_EQ(shown(), shown_texts{info("Verification successful")});
    EXPECT_EQ(daemon->calls("End").size(), 1u) << daemon->dump();
    EXPECT_EQ(daemon->calls("Start").size(), 2u) << daemon->dump();

    clear_shown();
    // Type -1 stands for the session as a whole. Only this signal turns the pending -1 of the
    // earlier ones into a PAM result, and it shows no text of its own.
    EXPECT_EQ(mfa_signal_deal(ctx.get(), 0, -1, "", record_send, record_body), PAM_SUCCESS);
    EXPECT_EQ(shown(), shown_texts{});
}

TEST_F(MachinesOnTheBus, MfaStartOutsideTheListCallsNothing)
{
    start_daemon(two_factor_alice);
    EXPECT_EQ(mfa_start_verify(ctx.get(), 0, 30), PAM_ABORT) << "no factor list";
    ctx.set_factors(true, {}, {});
    EXPECT_EQ(mfa_start_verify(ctx.get(), 0, 30), PAM_ABORT) << "an empty list";
    use_two_factors(ctx);
    // Two factors make 0 and 1 the valid positions, so 2 is the first one past the end.
    EXPECT_EQ(mfa_start_verify(ctx.get(), 2, 30), PAM_ABORT) << "position == count";
    // The daemon handles calls in order: a call answered now comes after
    // any the machine made.
    EXPECT_EQ(mfa_start_verify(ctx.get(), 1, 45), 0);
    EXPECT_EQ(start_calls(*daemon), (std::vector<std::pair<int64_t, int64_t>>{{1, 45}}));
}

TEST_F(MachinesOnTheBus, SfaStartsEveryMethodWithTheTimeoutUnchanged)
{
    start_daemon(R"("alice": {"factors": [{"type": 1}, {"type": 2}]})");
    // Besides an ordinary value these are the edges: -1, zero and the largest int, none of which
    // may be clamped or replaced on the way to the daemon.
    const int timeouts[] = {30, -1, 0, 2147483647};
    std::vector<std::pair<int64_t, int64_t>> expected;
    for (int timeout : timeouts) {
        SCOPED_TRACE(timeout);
        // Set to a real type before every call, so that the -1 checked below must come from the
        // call itself. The position 5 does not show in the Start arguments either, which carry
        // type -1 each time.
        ctx->current_auth_type = 2;
        EXPECT_EQ(sfa_start_verify(ctx.get(), 5, timeout), 0);
        EXPECT_EQ(ctx->current_auth_type, -1);
        expected.emplace_back(-1, timeout);
    }
    EXPECT_EQ(start_calls(*daemon), expected);
}

// The daemon records a call even when it answers with an error, so the refused Starts still appear
// in the list at the end. The current type is already 2 after the refused multi-factor start,
// which lets the following signal for type 2 count as the current factor's success.
TEST_F(MachinesOnTheBus, RefusedStartGives26)
{
    start_daemon(two_factor_alice, R"("replies": {"Start": {"error": {"name": "org.vorlix.tavu.Error.Failed"}}})");
    use_two_factors(ctx);
    EXPECT_EQ(sfa_start_verify(ctx.get(), -1, 30), PAM_ABORT);
    EXPECT_EQ(mfa_start_verify(ctx.get(), 0, 30), PAM_ABORT);
    EXPECT_EQ(ctx->current_auth_type, 2);

    // The next factor cannot start: the first part was ended all the same.
    EXPECT_EQ(mfa_signal_deal(ctx.get(), 0, 2, "", record_send, record_body), PAM_ABORT);
    EXPECT_EQ(daemon->calls("End").size(), 1u) << daemon->dump();
    EXPECT_EQ(start_calls(*daemon), (std::vector<std::pair<int64_t, int64_t>>{{-1, 30}, {2, 30}, {1, -1}}));
}

// The session's failure message reads the daemon's counters, whatever the
// slots held before.
TEST_F(MachinesOnTheBus, SfaFailureReadsTheDaemonsLimits)
{
    const json_value two_types = json_array({json_object_of({{"type", 1}}), json_object_of({{"type", 2}})});
    start_daemon(daemon_scenario()
                     .user("alice")
                     .user_field("finger", "factors", two_types)
                     .user_field("finger", "limits", json_value::parse(R"({"2": {"maxTries": 5, "numFailures": 3}})"))
                     .user_field("locked", "limits",
                                 json_object_of({{"1", json_object_of({{"locked", true}, {"unlockTime", utc_after(90)}})}}))
                     .user_field("fresh", "factors", two_types));
    // "finger" has 5 tries and 3 failures, which leaves 2 chances; its message begins with a
    // newline only when a terminal is in use. "locked" has 90 seconds to go, shown as 2 minutes
    // because the rest is rounded up. "fresh" fails with type 2 and then type 1, and the message
    // names the password, the method that failed last.
    struct row {
        const char *user;
        std::vector<int> failed_methods;
        bool terminal;
        std::string message;
    } rows[] = {
        {"finger", {2}, true, "\nFingerprint verification failed, 2 chances left"},
        {"finger", {2}, false, "Fingerprint verification failed, 2 chances left"},
        {"locked", {}, true, "Password locked, Please try again 2 minutes later"},
        {"fresh", {2, 1}, true, "Password verification failed, 5 chances left"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.user) + (r.terminal ? ", terminal" : ""));
        clear_shown();
        log.clear();
        // Each row gets a context of its own beside the fixture's ctx, so failed methods
        // remembered from one row cannot choose the message of the next.
        context fresh;
        fresh.connect();
        std::snprintf(fresh->username, sizeof fresh->username, "%s", r.user);
        fresh.terminal(r.terminal);
        // Non-zero leftovers with a time long past: a slot that is not refreshed would hold these
        // instead of the zeros of a new context.
        for (limit_info &slot : fresh->limits)
            slot = limit_info{1, 1, 1, "2000-01-01T00:00:00Z"};
        // A single method's failure leaves the attempt pending and shows nothing. The one text
        // expected below comes from the session failure that follows.
        for (int type : r.failed_methods)
            ASSERT_EQ(sfa_signal_deal(fresh.get(), 1, type, "", record_send, record_body), -1);

        EXPECT_EQ(sfa_signal_deal(fresh.get(), 1, -1, "", record_send, record_body), PAM_AUTH_ERR);
        EXPECT_EQ(shown(), shown_texts{error(r.message)});
        EXPECT_FALSE(log.has("get limits failed")) << log.dump();
        fresh.disconnect();
    }
    // One read for each session failure, 4 in total, although the rows also deliver four failures
    // of single methods.
    EXPECT_EQ(daemon->calls("GetLimits").size(), std::size(rows));
}

}  // namespace
