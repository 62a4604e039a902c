// SPDX-License-Identifier: LGPL-2.1-or-later
// The multi-factor machine, row by row, with the conversation and the token
// thread replaced by doubles; the steps that call the daemon are in
// bus_test.cpp, a prompt while the token thread is busy in
// token_control_test.cpp. The session's factors: the fingerprint (priority
// 3) before the password (priority 2), listed by the daemon the other way
// round.
#include <security/pam_appl.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <vorlix/flow.h>

#include "tests/flow/flow_support.hpp"

using namespace vorlix::test;
using namespace vorlix::test::flow;

namespace {

// Rebuilds the debug line the machine is expected to write for a signal. The wording has to follow
// the module's text exactly.
std::string deal_line(int code, int type, const std::string &message)
{
    return "in mfa_signal_deal, signalCode is " + std::to_string(code) + ", authType is " + std::to_string(type) +
           ", signalMsg is " + message;
}

class MfaMachine : public flow_test {
protected:
    MfaMachine() { use_two_factors(ctx); }

    // Static and with the context as a parameter, so that tests which make a fresh context for
    // each row can give it the same two factors.
    static void use_two_factors(context &target)
    {
        // The order holds positions in the item list, not types: {1, 0} puts the second item, type
        // 2, before the first, type 1.
        target.set_factors(true, {{1, 2, 1, 1}, {2, 3, 0, 1}}, {1, 0});
    }
};

// One signal and what it must lead to while the context stays as it was. An answer of -1 means
// that the signal decides nothing, and an empty debug_line leaves the extra log line unchecked.
struct quiet_row {
    const char *name;
    // A value of -1 stands for a session whose methods are verified at once; a prompt for a single
    // method is then ignored.
    int current;  // the type being verified
    int code;
    int type;
    std::string message;
    bool terminal;
    int answer;
    shown_texts shown;
    std::string debug_line = {};
};

TEST_F(MfaMachine, RowsThatLeaveTheContextAlone)
{
    const std::string password_json = R"({"flag": 2, "code": 5})";
    // The msg member is itself JSON packed in a string, so it has to be decoded a second time to
    // reach the subcode that selects the text.
    const std::string not_centered = R"({"flag": 2, "code": 3, "msg": "{\"subcode\": 2}"})";
    // Type -1 is the session and other types are single methods. Code 0 for the last method still
    // answers -1, and only code 0 for the session gives PAM_SUCCESS. A failure works the other way
    // round: that of a method ends with PAM_AUTH_ERR, while that of the session decides nothing.
    // On a terminal the failure text starts on a new line, except for the typed methods, password
    // and PIN.
    const quiet_row rows[] = {
        {"session verified", 1, 0, -1, "", true, PAM_SUCCESS, {}},
        {"another method verified", 1, 0, 2, "", false, -1, {info("Verification successful")},
         "authType not equal: 1"},
        {"the last method verified", 1, 0, 1, "", true, -1, {info("Verification successful")},
         "authType is same: 1, try next auth"},
        {"session failed", 2, 1, -1, "", true, -1, {}},
        {"fingerprint failed on a terminal", 2, 1, 2, "", true, PAM_AUTH_ERR,
         {error("\nFingerprint verification failed")}},
        {"fingerprint failed, no terminal", 2, 1, 2, "", false, PAM_AUTH_ERR,
         {error("Fingerprint verification failed")}},
        {"password failed on a terminal", 1, 1, 1, "", true, PAM_AUTH_ERR, {error("Password verification failed")}},
        {"PIN failed on a terminal", 16, 1, 16, "", true, PAM_AUTH_ERR, {error("PIN verification failed")}},
        {"face failed on a terminal", 4, 1, 4, "", true, PAM_AUTH_ERR,
         {error("\nFace recognition verification failed")}},
        {"a method without a name failed", 2, 1, 128, "", true, PAM_AUTH_ERR,
         {error("\nUnknown verification failed")}},
        {"verdict 2", 2, 2, -1, "", false, -1, {}, "[DEBUG] set result code: 2"},
        {"verdict 3", 2, 3, 2, "", false, -1, {}, "[DEBUG] set result code: 3"},
        {"verdict 4", 2, 4, 1, "", false, -1, {}, "[DEBUG] set result code: 4"},
        {"verify message of the reader", 2, 5, 2, not_centered, true, -1, {error("Finger not centered")}},
        {"verify message of type 128", 2, 5, 128, not_centered, true, -1, {error("Finger not centered")}},
        {"type 128 plain text is no verify message", 2, 5, 128, "Scan the code", false, -1, {}},
        {"verify message of the session", 2, 5, -1, password_json, false, -1, {info("Password")}},
        {"code 6", 2, 6, 2, "x", false, -1, {}},
        {"code 8", 2, 8, -1, "x", false, -1, {}},
        {"code 9", 2, 9, 2, "x", true, -1, {}},
        {"code -2", 2, -2, 2, "x", false, -1, {}},
        {"prompt of the session", 2, 7, -1, "Touch the sensor", true, -1, {info("Touch the sensor")}},
        {"prompt of a method not being verified", 2, 7, 1, "Password", true, -1, {}},
        {"prompt while the session is verified at once", -1, 7, 1, "Password", true, -1, {}},
    };
    for (const quiet_row &row : rows) {
        SCOPED_TRACE(row.name);
        clear_shown();
        log.clear();
        ctx.terminal(row.terminal);
        // Set before the snapshot is taken, so that this assignment does not count as a change
        // made by the machine.
        ctx->current_auth_type = row.current;
        // The context is compared as raw bytes, so a change in a field the test does not know by
        // name is noticed as well.
        const auto before = ctx.bytes();
        EXPECT_EQ(mfa_signal_deal(ctx.get(), row.code, row.type, row.message.c_str(), record_send, record_body),
                  row.answer);
        EXPECT_EQ(shown(), row.shown);
        EXPECT_TRUE(ctx.bytes() == before) << "the context changed";
        // A prompt that does not concern the method being verified must not start the token
        // thread.
        EXPECT_EQ(body_runs(), 0);
        EXPECT_TRUE(log.has(deal_line(row.code, row.type, row.message), LOG_DEBUG)) << log.dump();
        if (!row.debug_line.empty()) {
            EXPECT_TRUE(log.has(row.debug_line, LOG_DEBUG)) << log.dump();
        }
        // The last factor waits for the daemon's verdict: nothing is ended.
        EXPECT_TRUE(log.containing("Failed to call").empty()) << log.dump();
        // The rows share one context, so the terminal setting is put back before the next one.
        ctx.terminal(false);
    }
}

TEST_F(MfaMachine, VerifiedMethodThatIsNotInTheList)
{
    struct row {
        const char *name;
        // Both rows report type 4, which use_two_factors does not list. The second row has no list
        // to search at all.
        bool with_factors;
    } rows[] = {{"another type", true}, {"no factor list", false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        clear_shown();
        log.clear();
        context fresh;
        if (r.with_factors)
            use_two_factors(fresh);
        fresh->current_auth_type = 4;
        EXPECT_EQ(mfa_signal_deal(fresh.get(), 0, 4, "", record_send, record_body), PAM_ABORT);
        // The success text is shown although the call ends in PAM_ABORT, and the type being
        // verified stays 4, so no next factor was started.
        EXPECT_EQ(shown(), shown_texts{info("Verification successful")});
        EXPECT_TRUE(log.has("can not find current auth type", LOG_ERR)) << log.dump();
        EXPECT_EQ(fresh->current_auth_type, 4);
    }
}

TEST_F(MfaMachine, StartRefusesPositionsOutsideTheList)
{
    struct row {
        const char *name;
        // nullopt leaves the context without a factor list, while an empty vector sets a list of
        // no items. Both must be refused for position 0.
        std::optional<std::vector<factor_info>> items;
        std::vector<int32_t> order;
        int position;
    } rows[] = {
        {"no factor list", std::nullopt, {}, 0},
        {"an empty list", std::vector<factor_info>{}, {}, 0},
        {"position == count", std::vector<factor_info>{{1, 2, 1, 1}, {2, 3, 0, 1}}, {1, 0}, 2},
        {"position past the list", std::vector<factor_info>{{1, 2, 1, 1}}, {0}, 7},
        {"negative position", std::vector<factor_info>{{1, 2, 1, 1}}, {0}, -1},
        {"an order entry outside the items", std::vector<factor_info>{{1, 2, 1, 1}}, {3}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        context fresh;
        if (r.items)
            fresh.set_factors(true, *r.items, r.order);
        // A marker that is no type in the lists: it survives only if the refusal comes before the
        // current type is stored.
        fresh->current_auth_type = 77;
        log.clear();
        EXPECT_EQ(mfa_start_verify(fresh.get(), r.position, 30), PAM_ABORT);
        EXPECT_EQ(fresh->current_auth_type, 77);
        // The refusal is silent, so the caller has only the return value to go by.
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
}

// One prompt signal and the text that must reach both the context and the token thread's body.
struct prompt_row {
    const char *name;
    bool terminal;
    int type;
    std::string message;
    std::string prompt;
    std::string debug_line = {};  // the line that shows the message's last characters
};

TEST_F(MfaMachine, PromptOfTheMethodBeingVerified)
{
    const std::string long_text(300, 'p');
    // On a terminal a typed method gets a colon unless its message already ends in a colon or in a
    // colon and a space. The debug line gives the codes of the last two characters: for "Password"
    // they are 100 (d) and 114 (r), so a colon is added; for "Password: " they are 32 and 58, so
    // nothing is. A character that does not exist counts as 0. The 300 character message is cut to
    // 255, which leaves no room for the colon.
    const prompt_row rows[] = {
        {"no colon", true, 1, "Password", "Password:", "Password, -1 is 100, -2 is 114"},
        {"a colon", true, 1, "Password:", "Password:", "Password:, -1 is 58, -2 is 100"},
        {"a colon and a space", true, 1, "Password: ", "Password: ", "Password: , -1 is 32, -2 is 58"},
        {"a space without a colon", true, 1, "Password ", "Password :", "Password , -1 is 32, -2 is 100"},
        {"empty", true, 1, "", ":", ", -1 is 0, -2 is 0"},
        {"one colon alone", true, 1, ":", ":", ":, -1 is 58, -2 is 0"},
        {"one character", true, 1, "x", "x:", "x, -1 is 120, -2 is 0"},
        {"one space", true, 1, " ", " :", " , -1 is 32, -2 is 0"},
        {"another typed method", true, 16, "PIN", "PIN:", "PIN, -1 is 78, -2 is 73"},
        {"no terminal", false, 1, "Password", "Password"},
        {"a device on a terminal", true, 2, "Touch the sensor", "Touch the sensor"},
        {"a prompt that fills the area", true, 1, long_text, long_text.substr(0, 255),
         long_text + ", -1 is 112, -2 is 112"},
    };
    for (const prompt_row &row : rows) {
        SCOPED_TRACE(row.name);
        clear_shown();
        log.clear();
        // The run counter and the recorded prompt of the double outlive a row; without the reset
        // the count of 1 below would fail from the second row on.
        reset_body_double();
        // A new context for each row, so that no row meets a token thread started by the one
        // before.
        context fresh;
        use_two_factors(fresh);
        fresh.terminal(row.terminal);
        fresh->current_auth_type = row.type;

        EXPECT_EQ(mfa_signal_deal(fresh.get(), 7, row.type, row.message.c_str(), record_send, record_body), -1);
        // The body runs on another thread. What it recorded is read only after it has ended, and a
        // timeout stops the test before that.
        ASSERT_TRUE(wait_body_ended());
        EXPECT_EQ(body_runs(), 1);
        EXPECT_EQ(body_prompt(), row.prompt);
        EXPECT_EQ(std::string(fresh->prompt), row.prompt);
        EXPECT_EQ(shown(), shown_texts{});
        // The log text is matched letter by letter, odd spelling included.
        EXPECT_TRUE(log.has("[DEBUG] start password authenticate for Forcty: " + std::to_string(row.type) + "!",
                            LOG_DEBUG))
            << log.dump();
        if (row.debug_line.empty()) {
            // Without a terminal, or for a device that takes no typing, the ending of the message
            // is not examined and so the line must be absent.
            EXPECT_TRUE(log.containing(", -1 is ").empty()) << log.dump();
        } else {
            EXPECT_TRUE(log.has(row.debug_line, LOG_DEBUG)) << log.dump();
        }
    }
}

}  // namespace
