// SPDX-License-Identifier: LGPL-2.1-or-later
// The single-factor machine, row by row, with the conversation and the token
// thread replaced by doubles. Without a bus the refresh of the limits fails,
// so the failure messages are driven by the limits the test puts in place.
// A prompt while the token thread is busy: token_control_test.cpp.
#include <security/pam_appl.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <vorlix/flow.h>

#include "tests/flow/flow_support.hpp"
#include "tests/harness/clock.hpp"

using namespace vorlix::test;
using namespace vorlix::test::flow;

namespace {

// The counterpart of the line in mfa_test.cpp, with this machine's name in it, so a match also
// shows which machine handled the signal.
std::string deal_line(int code, int type, const std::string &message)
{
    return "in sfa_signal_deal, signalCode is " + std::to_string(code) + ", authType is " + std::to_string(type) +
           ", signalMsg is " + message;
}

// Builds a slot value for the tables. Unless told otherwise the limit is open and has an empty
// unlock time.
limit_info limit(int max_tries, int failures, bool locked = false, const std::string &unlock = "")
{
    limit_info out{};
    out.max_tries = max_tries;
    out.num_failures = failures;
    out.locked = locked ? 1 : 0;
    // strncpy adds no NUL when it fills its range. The last byte is left out and is already zero
    // from the initialisation, so a text that is too long is cut but stays terminated.
    std::strncpy(out.unlock_time, unlock.c_str(), sizeof out.unlock_time - 1);
    return out;
}

using SfaMachine = flow_test;

// Rows that show a text, note a line, or do nothing: none changes the context.
struct quiet_row {
    const char *name;
    int code;
    int type;
    std::string message;
    bool terminal;
    // Either PAM_SUCCESS, which ends the session, or -1, which means go on waiting.
    int answer;
    shown_texts shown;
    std::string debug_line = {};
};

TEST_F(SfaMachine, RowsThatLeaveTheContextAlone)
{
    // The same text serves two rows: for the session it is decoded and shown as "Password", while
    // for type 128 it is shown as it stands.
    const std::string password_json = R"({"flag": 2, "code": 5})";
    const std::string not_centered = R"({"flag": 2, "code": 3, "msg": "{\"subcode\": 2}"})";
    // Only the session's own signals, type -1, count here. Code 0 of a single method is passed
    // over without a text, and so is a prompt addressed to one method, even to the password. A
    // type 128 message is shown raw, and only without a terminal. JSON that is broken or has no
    // text to offer shows nothing and is not treated as a failure.
    const quiet_row rows[] = {
        {"session verified", 0, -1, "", false, PAM_SUCCESS, {info("Verification successful")}},
        {"session verified on a terminal", 0, -1, "", true, PAM_SUCCESS, {info("Verification successful")}},
        {"one method verified", 0, 2, "", false, -1, {}},
        {"the password verified", 0, 1, "", false, -1, {}},
        {"verdict 2", 2, -1, "", false, -1, {}, "[DEBUG] set result code: 2"},
        {"verdict 3", 3, 2, "", false, -1, {}, "[DEBUG] set result code: 3"},
        {"verdict 4", 4, 1, "", false, -1, {}, "[DEBUG] set result code: 4"},
        {"code 6", 6, -1, "x", false, -1, {}},
        {"code 6 of a method", 6, 2, "x", true, -1, {}},
        {"code 8", 8, -1, "x", false, -1, {}},
        {"code 9", 9, 2, "x", false, -1, {}},
        {"code -2", -2, -1, "x", false, -1, {}},
        {"prompt of one method", 7, 2, "Password", true, -1, {}},
        {"prompt of the password alone", 7, 1, "Password", true, -1, {}},
        {"type 128 without a terminal", 5, 128, "Scan the code", false, -1, {info("Scan the code")}},
        {"type 128 on a terminal", 5, 128, "Scan the code", true, -1, {}},
        {"type 128 is not a verify message", 5, 128, password_json, false, -1, {info(password_json)}},
        {"verify message of the reader", 5, 2, not_centered, true, -1, {error("Finger not centered")}},
        {"verify message of the session", 5, -1, password_json, false, -1, {info("Password")}},
        {"verify message with nothing to show", 5, 2, R"({"flag": 1, "code": 5})", false, -1, {}},
        {"verify message that is not JSON", 5, 2, "{", false, -1, {}},
    };
    for (const quiet_row &row : rows) {
        SCOPED_TRACE(row.name);
        clear_shown();
        log.clear();
        ctx.terminal(row.terminal);
        // Taken after the terminal setting, so that only what the machine itself does can make the
        // bytes differ.
        const auto before = ctx.bytes();
        EXPECT_EQ(sfa_signal_deal(ctx.get(), row.code, row.type, row.message.c_str(), record_send, record_body),
                  row.answer);
        EXPECT_EQ(shown(), row.shown);
        EXPECT_TRUE(ctx.bytes() == before) << "the context changed";
        // None of these rows may start the token thread, the two prompts for a single method
        // included.
        EXPECT_EQ(body_runs(), 0);
        EXPECT_TRUE(log.has(deal_line(row.code, row.type, row.message), LOG_DEBUG)) << log.dump();
        if (!row.debug_line.empty()) {
            EXPECT_TRUE(log.has(row.debug_line, LOG_DEBUG)) << log.dump();
        }
        ctx.terminal(false);
    }
}

TEST_F(SfaMachine, MethodFailuresAreRecordedUpToSeven)
{
    // Eight failures for a record of seven places. Types 2 and 4 come twice, which shows that a
    // repeated type takes a place of its own.
    const int types[] = {2, 4, 2, 16, 64, 8, 4, 32};
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sfa_signal_deal(ctx.get(), 1, types[i], "", record_send, record_body), -1);
        // The logged number is the count before the new entry. The eighth signal therefore logs 7,
        // although nothing more is stored.
        EXPECT_TRUE(log.has("failedIndexs: " + std::to_string(i), LOG_DEBUG)) << log.dump();
    }
    // The count stops at 7 and the first seven types stay in the order they came; the eighth, 32,
    // is dropped and overwrites nothing.
    EXPECT_EQ(ctx->failed_count, 7);
    EXPECT_EQ(std::vector<int32_t>(ctx->failed_types, ctx->failed_types + 7),
              std::vector<int32_t>(types, types + 7));
    EXPECT_EQ(shown(), shown_texts{});
    EXPECT_EQ(body_runs(), 0);
}

// The method failures sent first, the limits put in place and the one text the session's failure
// must then show.
struct failure_row {
    const char *name;
    std::vector<int> failed_methods;  // code 1 signals before the session's
    std::vector<std::pair<int, limit_info>> slots;
    bool terminal;
    // With no value the machine shows nothing, yet it still answers PAM_AUTH_ERR.
    std::optional<std::string> message;  // none: nothing is shown
    std::string error_line = {};
};

TEST_F(SfaMachine, FailureMessageOfTheSession)
{
    // The password is named if it is among the failed methods or if none was recorded; otherwise
    // the first recorded one is, so {4, 2} names the face. The chances are the maximum less the
    // failures: 5 and 3 leave 2. One, zero or fewer read "only one chance left", so 5 and 7 give
    // that text, and so does a slot still at zero. INT_MAX and -5 would overflow an int, and the
    // text stays at 2147483647. A lock of 90 seconds rounds up to 2 minutes and has 30 seconds to
    // spare before it would read 1.
    const failure_row rows[] = {
        {"fingerprint failed, on a terminal", {2}, {{1, limit(5, 3)}}, true,
         "\nFingerprint verification failed, 2 chances left"},
        {"fingerprint failed, no terminal", {2}, {{1, limit(5, 3)}}, false,
         "Fingerprint verification failed, 2 chances left"},
        {"the password is named when it failed too", {2, 1}, {{0, limit(5, 3)}, {1, limit(5, 0)}}, true,
         "Password verification failed, 2 chances left"},
        {"the password failed after another method", {4, 1}, {{0, limit(5, 4)}}, true,
         "Password verification failed, only one chance left"},
        {"nothing recorded, the password locked", {}, {{0, limit(5, 5, true, utc_after(90))}}, true,
         "Password locked, Please try again 2 minutes later"},
        {"limits never read", {}, {}, false, "Password verification failed, only one chance left"},
        {"only type 128 failed", {128}, {}, true, std::nullopt, "index(7) error of limit type"},
        {"a method without any bit", {0}, {}, true, std::nullopt, "index(32) error of limit type"},
        {"fingerprint locked", {2}, {{1, limit(5, 5, true, utc_after(600))}}, true,
         "\nFingerprint locked, use password please"},
        {"fingerprint, last chance", {2}, {{1, limit(5, 4)}}, true,
         "\nFingerprint verification failed, only one chance left"},
        {"fingerprint, no chance left", {2}, {{1, limit(5, 7)}}, false,
         "Fingerprint verification failed, only one chance left"},
        {"the first method is named", {4, 2}, {{1, limit(5, 0)}, {2, limit(3, 1)}}, true,
         "\nFace recognition verification failed, 2 chances left"},
        {"a typed method keeps its line", {16}, {{4, limit(5, 1)}}, true, "PIN verification failed, 4 chances left"},
        {"a method without a name", {32}, {{5, limit(9, 0)}}, true, "\nUnknown verification failed, 9 chances left"},
        {"counters far apart", {}, {{0, limit(INT_MAX, -5)}}, false,
         "Password verification failed, 2147483647 chances left"},
    };
    for (const failure_row &row : rows) {
        SCOPED_TRACE(row.name);
        clear_shown();
        log.clear();
        // Recorded failures add up within a context, so each row needs its own or it would name a
        // method that failed in an earlier row.
        context fresh;
        fresh.terminal(row.terminal);
        // These signals fill the record from which the session's failure picks the method to name.
        for (int type : row.failed_methods)
            ASSERT_EQ(sfa_signal_deal(fresh.get(), 1, type, "", record_send, record_body), -1);
        // Put straight into the context before the deciding signal. Slots that a row does not name
        // stay as the fresh context has them.
        for (const auto &[slot, value] : row.slots)
            fresh->limits[slot] = value;

        EXPECT_EQ(sfa_signal_deal(fresh.get(), 1, -1, "", record_send, record_body), PAM_AUTH_ERR);
        EXPECT_EQ(shown(), row.message ? shown_texts{error(*row.message)} : shown_texts{});
        // Shows that the machine did try to refresh the limits and failed. Had the refresh worked,
        // the slots set above might have been replaced.
        EXPECT_TRUE(log.has("get limits failed", LOG_ERR)) << log.dump();
        if (!row.error_line.empty()) {
            EXPECT_TRUE(log.has(row.error_line, LOG_ERR)) << log.dump();
        }
        EXPECT_EQ(body_runs(), 0);
    }
}

// Prompts here are always the session's, type -1, so a row needs no type.
struct prompt_row {
    const char *name;
    bool terminal;
    std::string message;
    std::string prompt;
};

TEST_F(SfaMachine, PromptStartsTheTokenThread)
{
    const std::string long_text(300, 'p');
    // This machine adds the colon on a terminal without looking at how the message ends, so
    // "Password:" becomes "Password::", unlike in the multi-factor machine. Without a terminal the
    // text is unchanged. In both cases 255 characters is the most that is kept, and a message that
    // fills them loses the colon.
    const prompt_row rows[] = {
        {"terminal", true, "Password", "Password:"},
        {"terminal, a colon already there", true, "Password:", "Password::"},
        {"terminal, empty prompt", true, "", ":"},
        {"no terminal", false, "Password", "Password"},
        {"terminal, a prompt that fills the area", true, long_text, long_text.substr(0, 255)},
        {"no terminal, a prompt that fills the area", false, long_text, long_text.substr(0, 255)},
    };
    for (const prompt_row &row : rows) {
        SCOPED_TRACE(row.name);
        clear_shown();
        log.clear();
        reset_body_double();
        context fresh;
        fresh.terminal(row.terminal);

        EXPECT_EQ(sfa_signal_deal(fresh.get(), 7, -1, row.message.c_str(), record_send, record_body), -1);
        // The recorded prompt and run count belong to the other thread until the body has ended,
        // so the wait has to come before the checks.
        ASSERT_TRUE(wait_body_ended());
        EXPECT_EQ(body_runs(), 1);
        EXPECT_EQ(body_prompt(), row.prompt);
        // The context must hold the same text that the body saw, not just pass it on.
        EXPECT_EQ(std::string(fresh->prompt), row.prompt);
        // The handle differs from a zero value once the thread has been started and stored in the
        // context.
        EXPECT_NE(fresh->token_thread, pthread_t{});
        EXPECT_EQ(shown(), shown_texts{});
        EXPECT_TRUE(log.has("[DEBUG] start password authenticate for Forcty: -1!", LOG_DEBUG)) << log.dump();
    }
}

}  // namespace
