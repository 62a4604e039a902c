// SPDX-License-Identifier: LGPL-2.1-or-later
// Whole attempts against a daemon that misbehaves, or a user whose answers
// and name are not what the module expects: what decides the call, what
// becomes PAM_AUTHTOK, and what reaches the log.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/unique_fd.hpp"
#include "tests/attempt/attempt.hpp"
#include "tests/harness/bus_names.hpp"
#include "tests/harness/clock.hpp"
#include "tests/harness/daemon_scenario.hpp"

using namespace vorlix::test;
using namespace std::string_literals;
using testing::ElementsAre;

namespace {

constexpr int text_info = PAM_TEXT_INFO;
constexpr int error_msg = PAM_ERROR_MSG;
constexpr int echo_off = PAM_PROMPT_ECHO_OFF;

// A prompt that stays open, at a cancellation point, until the module
// cancels it: a user who never answers.
class open_prompt {
public:
    open_prompt()
    {
        int ends[2];
        if (pipe(ends) != 0)
            throw std::runtime_error("pipe failed");
        never_written_.reset(ends[0]);
        writer_.reset(ends[1]);
    }
    std::optional<std::string> wait() const
    {
        char c;
        (void)!read(never_written_.get(), &c, 1);
        return std::nullopt;
    }

private:
    vorlix::unique_fd never_written_, writer_;
};

bool has_line_containing(const log_capture &log, const std::string &part)
{
    return !log.containing(part).empty();
}

}  // namespace

// A typed answer that a method rejected never becomes PAM_AUTHTOK, even
// when another method then decides the session; an accepted one does.
TEST(Misbehaving, OnlyAnAcceptedAnswerBecomesTheToken)
{
    const std::string two_methods = R"("password": "pw", "secrets": {"16": "1234"}, "factors": [{"type": 1}, {"type": 2}])";
    struct token_case {
        const char *name;
        std::string status;  // the daemon's reaction to the typed answer
        std::string answer;
        int result;
        std::optional<std::string> authtok;
    } cases[] = {
        {"the rejected password, then a finger",
         R"("token_bad:-1": [{"type": 1, "code": 1}, {"type": 2, "code": 0}, {"type": -1, "code": 0}])", "wrong",
         PAM_SUCCESS, std::nullopt},
        {"a rejected PIN, then a finger",
         R"("token_bad:-1": [{"type": 16, "code": 1}, {"type": 2, "code": 0}, {"type": -1, "code": 0}])", "wrong",
         PAM_SUCCESS, std::nullopt},
        {"a failed finger, then the password",
         R"("token_ok:-1": [{"type": 2, "code": 1}, {"type": 1, "code": 0}, {"type": -1, "code": 0}])", "pw",
         PAM_SUCCESS, "pw"},
        {"the password", "", "pw", PAM_SUCCESS, "pw"},
        {"the rejected password", "", "wrong", PAM_AUTH_ERR, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(R"({"users": {"alice": {)" + two_methods + R"(}}, "status": {)" + c.status + "}}",
                            "lock");
        attempt_result got = setup.run("alice", {c.answer});
        EXPECT_EQ(got.result, c.result) << setup.log.dump() << setup.daemon->dump();
        EXPECT_EQ(got.authtok, c.authtok);
    }
}

// The token thread's success through another session races with the
// daemon's own failure verdict, which follows GetResult's reply at once:
// whichever decision comes first is the call's result, and PAM_AUTHTOK is
// set only with a success.
TEST(Misbehaving, AnotherSessionsSuccessRacesTheDaemonsFailure)
{
    const std::string scenario = R"({"users": {"alice": {"password": "pw"}},
        "sessions": [{"path": ")"s + prepared_path + R"(", "user": "alice", "result": 0}],
        "status": {"result": [{"code": 1, "path": "/org/vorlix/tavu/Authenticate1/Session1"}]}})";
    int successes = 0, failures = 0;
    for (int run = 0; run < 100; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        attempt_setup setup(scenario, "lock", {});
        attempt_result got = setup.run("alice", {prepared_path + ";tok"s});
        if (got.result == PAM_SUCCESS) {
            ++successes;
            EXPECT_EQ(got.authtok, "tok");
        } else {
            ++failures;
            EXPECT_EQ(got.result, PAM_AUTH_ERR) << setup.log.dump();
            EXPECT_EQ(got.authtok, std::nullopt);
        }
        EXPECT_TRUE(setup.daemon->calls("SetTokenByFD").empty());
    }
    std::printf("100 races: %d decided by the other session, %d by the daemon's failure\n", successes, failures);
}

// Multi-factor, the fingerprint first with a prompt of its own: once the
// finger has passed, its prompt is stopped and the password is asked for.
TEST(Misbehaving, AFinishedFactorsPromptMakesWayForTheNext)
{
    const std::string scenario = R"({"device_delay_ms": 300, "users": {"alice": {"password": "pw", "mfa": true,
        "factors": [{"type": 2, "priority": 3}, {"type": 1, "priority": 2}]}},
        "status": {"start:2": {"extend": [{"type": 2, "code": 7, "msg": "Touch the sensor"}]}}})";
    struct prompt_case {
        const char *name;
        bool answers_late;  // the sensor prompt answers after the finger passed, deaf to cancellation
    } cases[] = {{"the sensor prompt stays open", false}, {"the sensor prompt answers late", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(scenario, "lock");
        open_prompt sensor;
        conversation conv;
        conv.on_prompt = [&](const conv_message &message) -> std::optional<std::string> {
            if (message.text != "Touch the sensor")
                return "pw";
            if (!c.answers_late)
                return sensor.wait();
            int state;
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
            setup.daemon->wait_for([](const daemon_record &r) {
                return r.kind == "signal" && r.int_arg(0) == 2 && r.int_arg(1) == 0;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            pthread_setcancelstate(state, nullptr);
            return "late";
        };
        attempt_result got = setup.run("alice", conv);
        EXPECT_EQ(got.result, PAM_SUCCESS) << setup.log.dump();
        EXPECT_EQ(got.authtok, "pw");
        EXPECT_THAT(got.messages,
                    ElementsAre(conv_message{echo_off, "Touch the sensor"},
                                conv_message{text_info, "Verification successful"}, conv_message{echo_off, "Password"},
                                conv_message{text_info, "Verification successful"}));
        auto sent = setup.daemon->calls("SetTokenByFD");
        ASSERT_EQ(sent.size(), 1u) << setup.daemon->dump();
        EXPECT_EQ(sent[0].int_arg(0), 1);
        EXPECT_EQ(sent[0].text("token"), "pw");
        EXPECT_FALSE(setup.log.has("more then one token threed!", LOG_ERR)) << setup.log.dump();
    }
}

// A daemon that prompts and then never gives its verdict: the call ends
// once the time-out handed to Start and five seconds have passed.
TEST(Misbehaving, ASilentDaemonDoesNotHoldTheCall)
{
    struct silent_case {
        const char *name;
        bool user_answers;
    } cases[] = {{"the user answered", true}, {"the prompt is still open", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(R"({"users": {"alice": {"password": "pw"}}, "status": {"token_ok": []}})", "lock",
                            {"timeout=2000"});
        open_prompt user;
        conversation conv;
        conv.on_prompt = [&](const conv_message &) -> std::optional<std::string> {
            return c.user_answers ? std::optional<std::string>("pw") : user.wait();
        };
        attempt_result got = setup.run("alice", conv);
        EXPECT_EQ(got.result, PAM_ABORT);
        EXPECT_TRUE(setup.log.has("no verdict from the authentication daemon within 7000 ms", LOG_ERR))
            << setup.log.dump();
        EXPECT_EQ(setup.daemon->calls("End").back().int_arg(0), -1);
    }
}

// The bound counts from each Start, and a time-out of 0 or less sets none.
TEST(Misbehaving, ALateVerdictWithinTheBoundStillDecides)
{
    struct late_case {
        const char *name;
        std::string scenario;
        const char *option;
    } cases[] = {
        {"no limit asked", R"({"users": {"alice": {"password": "pw"}},
             "status": {"token_ok": [{"type": 1, "code": 0, "delay_ms": 6000}, {"code": 0, "delay_ms": 6000}]}})",
         "timeout=-1"},
        {"each factor within its bound",
         R"({"device_delay_ms": 3000, "users": {"alice": {"password": "pw", "mfa": true,
             "factors": [{"type": 2, "priority": 3}, {"type": 1, "priority": 2}]}},
             "status": {"token_ok:1": [{"type": 1, "code": 0, "delay_ms": 3000}, {"code": 0, "delay_ms": 6000}]}})",
         "timeout=2000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(c.scenario, "lock", {c.option});
        attempt_result got = setup.run("alice", {"pw"});
        EXPECT_EQ(got.result, PAM_SUCCESS) << setup.log.dump();
        EXPECT_FALSE(has_line_containing(setup.log, "no verdict from the authentication daemon"));
    }
}

// The path of an old session does not decide another attempt: the daemon
// hands a success out once, and never after the session ended. The answer
// then goes to the daemon whole, as a password.
TEST(Misbehaving, AReplayedSessionPathIsRefused)
{
    struct replay_case {
        const char *name;
        std::string first_answer;
        std::string replayed;
        std::string refused;
    } cases[] = {
        {"a session that succeeded and ended", "pw", "/org/vorlix/tavu/Authenticate1/Session1;anything", "ended"},
        {"a session whose success was handed out", prepared_path + ";tok"s, prepared_path + ";tok"s, "handed out"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(R"({"users": {"alice": {"password": "pw"}},
            "sessions": [{"path": ")"s + prepared_path + R"(", "user": "alice", "result": 0}]})",
                            "lock");
        ASSERT_EQ(setup.run("alice", {c.first_answer}).result, PAM_SUCCESS) << setup.log.dump();
        attempt_result got = setup.run("alice", {c.replayed});
        EXPECT_EQ(got.result, PAM_AUTH_ERR) << setup.log.dump() << setup.daemon->dump();
        EXPECT_EQ(got.authtok, std::nullopt);
        EXPECT_EQ(setup.daemon->calls("GetResult").back().text("refused"), c.refused);
        auto sent = setup.daemon->calls("SetTokenByFD");
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().text("token"), c.replayed);
    }
}

// With debug, the part before ";" of an answer is logged only once it has
// named a session of the user: otherwise it may be part of a password.
TEST(Misbehaving, ATypedAnswerNeverReachesTheLog)
{
    struct log_case {
        const char *name;
        std::string answer;
        std::vector<std::string> secret_parts;  // never in the log
        bool path_logged;
    } cases[] = {
        {"a password with a semicolon", "Pr3fix;R3st", {"Pr3fix", "R3st"}, false},
        {"an object path that names no session", "/org/vorlix/Nothing;R3st", {"/org/vorlix/Nothing", "R3st"},
         false},
        {"a session of another user", "/org/vorlix/tavu/Authenticate1/Bobs;R3st", {"Bobs", "R3st"}, false},
        {"a session of the user", prepared_path + ";T0k3n"s, {"T0k3n"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(R"({"users": {"alice": {"password": "pw"}, "bob": {}},
            "sessions": [{"path": ")"s + prepared_path + R"(", "user": "alice", "result": 1},
                         {"path": "/org/vorlix/tavu/Authenticate1/Bobs", "user": "bob", "result": 0}]})",
                            "lock", {"debug"});
        attempt_result got = setup.run("alice", {c.answer});
        EXPECT_EQ(got.result, PAM_AUTH_ERR) << setup.log.dump();
        for (const auto &part : c.secret_parts)
            EXPECT_FALSE(has_line_containing(setup.log, part)) << part << " logged:\n" << setup.log.dump();
        EXPECT_EQ(setup.log.has("get path: "s + prepared_path, LOG_DEBUG), c.path_logged) << setup.log.dump();
    }
}

// A reply with far more factors than a session has is malformed; up to 64
// are read.
TEST(Misbehaving, AFactorListOfMoreThan64IsRefused)
{
    auto factors_reply = [](int count) {
        std::string list;
        for (int i = 0; i < count; ++i)
            list += (i ? "," : "") + std::string("[1, ") + std::to_string(i % 7) + ", 1, true]";
        return R"j({"users": {"alice": {"password": "pw"}},
                    "replies": {"FactorsInfo": {"value": {"signature": "a(iiib)", "args": [[)j" + list + "]]}}}}";
    };
    struct factors_case {
        int count;
        int result;
    } cases[] = {{64, PAM_SUCCESS}, {65, PAM_ABORT}, {100000, PAM_ABORT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " factors");
        attempt_setup setup(factors_reply(c.count), "lock", {});
        attempt_result got = setup.run("alice", {"pw"});
        EXPECT_EQ(got.result, c.result) << setup.log.dump();
        EXPECT_EQ(setup.log.has("get property 'FactorsInfo' error: org.freedesktop.DBus.Error.InvalidArgs, "
                                "more than 64 factors",
                                LOG_ERR),
                  c.result == PAM_ABORT)
            << setup.log.dump();
        if (c.result == PAM_ABORT) {
            EXPECT_TRUE(setup.daemon->calls("Start").empty());
        }
    }
}

// The accounts service names the user's object with a text of its own. A
// text that is no object path, one that would be cut to fit (and so name
// another object) and the bus's own local object (whose call makes
// dbus-daemon drop the connection) are refused: the expiry notice is
// skipped with a line that says why, and the attempt goes on.
TEST(Misbehaving, AnUnusableUserObjectSkipsTheExpiryNotice)
{
    const std::string user_object = "/org/vorlix/tavu/Accounts1/User";
    const std::string long_path = user_object + std::string(264 - user_object.size(), '7');
    struct path_case {
        const char *name;
        std::string path;  // FindUserByName's answer
        std::string line;  // at LOG_ERR
    } cases[] = {
        {"a path of 264 bytes", long_path,
         "Refused 'FindUserByName' value (longer than 255 characters): '" + long_path + "'"},
        {"characters an object path may not hold", user_object + "-1000\n",
         "Refused 'FindUserByName' value (not an object path): '" + user_object + "-1000\\n'"},
        {"the bus's local object", "/org/freedesktop/DBus/Local",
         "Refused 'FindUserByName' value (the bus's own local object): '/org/freedesktop/DBus/Local'"},
        {"a path under it", "/org/freedesktop/DBus/Local/User1000",
         "Refused 'FindUserByName' value (the bus's own local object): '/org/freedesktop/DBus/Local/User1000'"},
        {"an empty text", "", "Refused 'FindUserByName' value (not an object path): ''"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(daemon_scenario()
                                .user("alice", "pw")
                                .user_field("alice", "expiry", json_object_of({{"status", 1}, {"days", 3}}))
                                .reply("FindUserByName", text_reply(c.path)),
                            "login");
        attempt_result got = setup.run("alice", {"pw"});
        EXPECT_EQ(got.result, PAM_SUCCESS) << setup.log.dump();
        EXPECT_THAT(got.messages, ElementsAre(conv_message{echo_off, "Password"},
                                              conv_message{text_info, "Verification successful"}));
        EXPECT_EQ(setup.log.find(c.line, LOG_ERR).size(), 1u) << setup.log.dump();
        EXPECT_TRUE(setup.daemon->calls("PasswordExpiredInfo").empty()) << setup.daemon->dump();
    }
}

// The bus refuses a match when the connection has as many as it grants
// (here none, or one: the Status match, not the watch on the daemon's
// name). The matches go out with the session's reads, but a refusal ends
// the call only where the subscription comes in the attempt: after the
// reads and the lock check, whose outcomes and lines come first, and
// before Start.
TEST(Misbehaving, ARefusedMatchEndsTheCallAfterTheChecksBeforeIt)
{
    const daemon_scenario alice = daemon_scenario().user("alice", "pw");
    struct refusal_case {
        const char *name;
        int granted;  // matches the bus grants a connection
        daemon_scenario scenario;
        int result;
        std::vector<conv_message> messages;
        std::vector<std::string> errors;  // every LOG_ERR line, in order
    } cases[] = {
        {"the Status match", 0, alice, PAM_ABORT, {}, {"add match error!"}},
        {"the watch on the daemon's name", 1, alice, PAM_ABORT, {}, {"add match error!"}},
        {"and a property that cannot be read", 0,
         daemon_scenario(alice).reply("IsMFA", error_reply("org.vorlix.tavu.Error.Failed", "no")), PAM_ABORT, {},
         {"get property 'IsMFA' error: org.vorlix.tavu.Error.Failed, no"}},
        {"and a locked password", 0,
         daemon_scenario(alice).user_field("alice", "limits",
                                           json_object_of({{"1", json_object_of({{"locked", true},
                                                                                 {"unlockTime", utc_after(299)}})}})),
         PAM_MAXTRIES, {{error_msg, "Please try again 5 minutes later"}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(c.scenario, "lock");
        setup.bus.set_limit("max_match_rules_per_connection", c.granted);
        attempt_result got = setup.run("alice", {"pw"});
        EXPECT_EQ(got.result, c.result) << setup.log.dump();
        EXPECT_EQ(got.messages, c.messages);
        EXPECT_EQ(texts_at(setup.log, LOG_ERR), c.errors) << setup.log.dump();
        EXPECT_TRUE(setup.daemon->calls("Start").empty()) << setup.daemon->dump();
        EXPECT_EQ(setup.daemon->calls("End").size(), 1u) << setup.daemon->dump();
    }
}

// The session path of Authenticate and PreOneKeyLogin is the daemon's text,
// and the attempt runs on the object it names. One that would be cut to
// fit (its first 255 characters are bob's session), that is no object path
// or that is the bus's own local object is refused with a line that says
// why, and the attempt ends as when the call fails: a refused Authenticate
// ends it, a refused PreOneKeyLogin is followed by a session of the user's
// own. No call reaches any other session.
TEST(Misbehaving, ASessionPathThatCannotBeCalledIsRefused)
{
    const std::string bobs = "/org/vorlix/tavu/Authenticate1/" + std::string(224, 'b');
    ASSERT_EQ(bobs.size(), 255u);
    const std::string longer = bobs + std::string(72, 'x');
    const std::string local = "/org/freedesktop/DBus/Local/Session1";
    struct path_case {
        const char *name;
        const char *member;  // the call that answers path
        std::string path;
        std::string line;    // at LOG_ERR
        int result;
        std::string own_session;  // the only session that is called; "" for none
    } cases[] = {
        {"Authenticate, 327 characters", "Authenticate", longer,
         "Refused 'Authenticate' value (longer than 255 characters): '" + longer + "'", PAM_ABORT, ""},
        {"Authenticate, a newline", "Authenticate", std::string(prepared_path) + "\n",
         "Refused 'Authenticate' value (not an object path): '" + std::string(prepared_path) + "\\n'", PAM_ABORT, ""},
        {"Authenticate, the bus's local object", "Authenticate", local,
         "Refused 'Authenticate' value (the bus's own local object): '" + local + "'", PAM_ABORT, ""},
        {"Authenticate, empty", "Authenticate", "", "Refused 'Authenticate' value (not an object path): ''", PAM_ABORT,
         ""},
        {"PreOneKeyLogin, 327 characters", "PreOneKeyLogin", longer,
         "Refused 'PreOneKeyLogin' value (longer than 255 characters): '" + longer + "'", PAM_SUCCESS,
         daemon_session_path(1)},
        {"PreOneKeyLogin, a newline", "PreOneKeyLogin", std::string(prepared_path) + "\n",
         "Refused 'PreOneKeyLogin' value (not an object path): '" + std::string(prepared_path) + "\\n'",
         PAM_SUCCESS, daemon_session_path(1)},
        {"PreOneKeyLogin, the bus's local object", "PreOneKeyLogin", local,
         "Refused 'PreOneKeyLogin' value (the bus's own local object): '" + local + "'", PAM_SUCCESS,
         daemon_session_path(1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(daemon_scenario()
                                .user("alice", "pw")
                                .user("bob", "bob-pw")
                                .session(bobs, "bob", 0)
                                .session(prepared_path, "bob", 0)
                                .reply(c.member, text_reply(c.path)),
                            "login");
        attempt_result got = setup.run("alice", {"pw"});
        EXPECT_EQ(got.result, c.result) << setup.log.dump();
        EXPECT_EQ(setup.log.find(c.line, LOG_ERR).size(), 1u) << setup.log.dump();
        for (const auto &call : setup.daemon->calls()) {
            if (call.path != manager_path && call.path.rfind(accounts_path, 0) != 0) {
                EXPECT_EQ(call.path, c.own_session) << call.member << "\n" << setup.daemon->dump();
            }
        }
        if (c.own_session.empty()) {
            EXPECT_TRUE(got.messages.empty());
        } else {
            EXPECT_THAT(got.messages, ElementsAre(conv_message{echo_off, "Password"},
                                                  conv_message{text_info, "Verification successful"}));
        }
    }
}

// Texts of the user database and the daemon go into log lines with their
// control characters escaped: none of them starts a line of its own.
TEST(Misbehaving, NamesAndPromptsCannotForgeLogLines)
{
    struct text_case {
        const char *name;
        std::string user;       // as JSON text
        std::string user_name;  // as PAM has it
        std::string prompt;     // as JSON text
        std::string line;       // the escaped line
        int level;
    } cases[] = {
        {"a user name with a newline", R"(ali\nce)", "ali\nce", "Password",
         "IsMFA: '0', Username: 'ali\\nce'", LOG_DEBUG},
        {"a user name with an escape sequence", R"(ali\u001b[2Jce)", "ali\x1b[2Jce", "Password",
         "IsMFA: '0', Username: 'ali\\x1b[2Jce'", LOG_DEBUG},
        {"a prompt with a newline", "alice", "alice", R"(Pass\nFAILED LOGIN root)", "Pass\\nFAILED LOGIN root",
         LOG_INFO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(R"({"users": {")" + c.user + R"(": {"password": "pw", "prompt": ")" + c.prompt +
                                R"("}}})",
                            "lock", {});
        attempt_result got = setup.run(c.user_name, {"pw"});
        EXPECT_EQ(got.result, PAM_SUCCESS) << setup.log.dump();
        EXPECT_TRUE(setup.log.has(c.line, c.level)) << setup.log.dump();
        for (const log_line &line : setup.log.lines())
            EXPECT_EQ(line.text.find_first_of("\n\x1b"), std::string::npos) << line.text;
    }
}

// JSON texts are parsed over their whole length: a value followed by
// anything else is malformed, and null is a value.
TEST(Misbehaving, JsonTextsAreReadWhole)
{
    struct json_case {
        const char *name;
        std::string replies;
        std::string status;
        std::vector<std::string> lines;  // LOG_ERR lines that must be there
        std::vector<conv_message> shown_after_prompt;
    } cases[] = {
        {"limits followed by more text",
         R"("GetLimits": {"value": {"signature": "s", "args": ["[{\"flag\": 1, \"locked\": true}] []"]}})", "",
         {"verify_msg json_tokener_parse error :unexpected character"},
         {{PAM_ERROR_MSG, "Password verification failed, only one chance left"}}},
        {"limits that are null", R"("GetLimits": {"value": {"signature": "s", "args": ["null"]}})", "", {},
         {{PAM_ERROR_MSG, "Password verification failed, only one chance left"}}},
        {"a verify message followed by more text", "",
         R"("token_bad:-1": [{"type": 2, "code": 5, "msg": "{\"flag\": 2, \"code\": 5} {}"}, {"type": -1, "code": 1}])",
         {"verify_msg json_tokener_parse error :unexpected character"},
         {{PAM_ERROR_MSG, "Password verification failed, 4 chances left"}}},
        {"a verify message that is null", "",
         R"("token_bad:-1": [{"type": 2, "code": 5, "msg": "null"}, {"type": -1, "code": 1}])", {},
         {{PAM_ERROR_MSG, "Password verification failed, 4 chances left"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(R"({"users": {"alice": {"password": "pw"}}, "replies": {)" + c.replies +
                                R"(}, "status": {)" + c.status + "}}",
                            "lock", {});
        attempt_result got = setup.run("alice", {"wrong"});
        EXPECT_EQ(got.result, PAM_AUTH_ERR);
        for (const auto &line : c.lines)
            EXPECT_TRUE(setup.log.has(line, LOG_ERR)) << setup.log.dump();
        if (c.lines.empty()) {
            EXPECT_FALSE(has_line_containing(setup.log, "json_tokener_parse error")) << setup.log.dump();
        }
        ASSERT_FALSE(got.messages.empty());
        EXPECT_EQ(std::vector<conv_message>(got.messages.begin() + 1, got.messages.end()), c.shown_after_prompt);
    }
}

// The application-kind file: "app" and "type" are compared whole, and the
// file is read over all its bytes.
TEST(Misbehaving, TheApplicationKindFileIsReadWhole)
{
    const std::string program = module_data::this_program();
    struct kind_case {
        const char *name;
        std::string file;
        int kind;
        bool parse_error;
    } cases[] = {
        {"the program", R"({"app-type": [{"app": ")" + program + R"(", "type": "login"}]})", 1, false},
        {"a path with a NUL after the program's",
         R"({"app-type": [{"app": ")" + program + R"(\u0000x", "type": "login"}]})", 4, false},
        {"a kind name with a NUL inside", R"({"app-type": [{"app": ")" + program + R"(", "type": "lock\u0000x"},
             {"app": ")" + program + R"(", "type": "login"}]})",
         4, false},
        {"more text after the table", R"({"app-type": [{"app": ")" + program + R"(", "type": "lock"}]} {})", 4,
         true},
        {"a NUL byte and more text after the table",
         R"({"app-type": [{"app": ")" + program + R"(", "type": "lock"}]})" + std::string(1, '\0') + "{}", 4, true},
        {"null", "null", 4, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(R"({"users": {"alice": {"password": "pw"}}})", "lock", {});
        setup.data.write("app-type-list", c.file);
        ASSERT_EQ(setup.run("alice", {"pw"}).result, PAM_SUCCESS) << setup.log.dump();
        EXPECT_EQ(setup.daemon->wait_for("Authenticate").int_arg(2), c.kind);
        EXPECT_EQ(has_line_containing(setup.log, "parse json file "), c.parse_error) << setup.log.dump();
    }
}

// The conversation may be cancelled while it waits: one that waits on a
// lock of its own with a clean-up handler gets it back, and the module's
// own locks are free meanwhile (the loop shows the success and sets the
// token while the prompt is open).
TEST(Misbehaving, AConversationCancelledWhileItWaitsReleasesItsLock)
{
    attempt_setup setup(R"({"users": {"alice": {"password": "pw", "factors": [{"type": 1}, {"type": 2}]}},
        "status": {"start": {"extend": [{"type": 2, "code": 0, "delay_ms": 300},
                                        {"type": -1, "code": 0, "delay_ms": 300}]}}})",
                        "lock");
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    static pthread_cond_t never = PTHREAD_COND_INITIALIZER;
    conversation conv;
    conv.on_prompt = [](const conv_message &) -> std::optional<std::string> {
        pthread_mutex_lock(&lock);
        pthread_cleanup_push([](void *) { pthread_mutex_unlock(&lock); }, nullptr);
        for (;;)
            pthread_cond_wait(&never, &lock);
        pthread_cleanup_pop(1);
        return std::nullopt;
    };
    attempt_result got = setup.run("alice", conv);
    EXPECT_EQ(got.result, PAM_SUCCESS) << setup.log.dump();
    EXPECT_EQ(pthread_mutex_trylock(&lock), 0);
    pthread_mutex_unlock(&lock);
    // Nothing of the module was logged from the prompt on but the success.
    auto lines = setup.log.lines();
    auto prompt = std::find_if(lines.begin(), lines.end(), [](const log_line &l) { return l.text == "Password"; });
    ASSERT_NE(prompt, lines.end());
    EXPECT_FALSE(setup.log.has("in style 1 Cannot get pam module conv : Conversation error!")) << setup.log.dump();
}
