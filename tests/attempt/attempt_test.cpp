// SPDX-License-Identifier: LGPL-2.1-or-later
// Whole attempts through the real libpam, against the test daemon.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/attempt/attempt.hpp"
#include "tests/attempt/bus_monitor.hpp"
#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/clock.hpp"

using namespace vorlix::test;
using testing::ElementsAre;

namespace {

// Drives whole login attempts through the module against a scripted daemon and compares what comes
// out at each end: the PAM result and conversation messages, the calls the daemon recorded, and
// the log. Typically a JSON scenario goes into attempt_setup, run makes one attempt with the given
// answers, and the daemon's records are read afterwards. Tables of cases build a new setup for
// every case, so records and log lines of one case cannot satisfy the next. The short names below
// stand for PAM's message styles, which keep the expected conversations readable.
constexpr int text_info = PAM_TEXT_INFO;
constexpr int error_msg = PAM_ERROR_MSG;
constexpr int echo_off = PAM_PROMPT_ECHO_OFF;

// The plain case: one user with a password and neither factors nor multi-factor set, so the
// attempt runs with the single start Start(-1, 60000).
const std::string alice = R"({"users": {"alice": {"password": "pw"}}})";

// Gives every case a scenario object of its own, so that the set, reply and user_field calls
// chained onto it in one case do not show up in another.
daemon_scenario alice_pw()
{
    return daemon_scenario(alice);
}

}  // namespace

// The typical attempt: single factor, a typed password, a login program.
TEST(Attempt, APasswordAttemptStepByStep)
{
    // The kind is left at its default "login", which is why Authenticate ends in 1 below and why
    // the two expiry calls are expected.
    attempt_setup setup(alice);
    attempt_result got = setup.run("alice", {"pw"});
    EXPECT_EQ(got.result, PAM_SUCCESS) << setup.log.dump();
    // After success the typed password stays in the handle as PAM_AUTHTOK, where later modules of
    // a stack look for it.
    EXPECT_EQ(got.authtok, "pw");
    EXPECT_THAT(got.messages, ElementsAre(conv_message{echo_off, "Password"},
                                          conv_message{text_info, "Verification successful"}));
    const std::string session = daemon_session_path();
    // The list is exact: one extra call fails it just as a missing one does. Prefixes stand where
    // the remaining arguments say nothing about the order, such as a property read's interface and
    // name, or vary, such as the descriptor number handed to SetTokenByFD.
    EXPECT_THAT(setup.call_trace(),
                ElementsAre("PreOneKeyLogin(3)", "FindUserByName(alice)", "PasswordExpiredInfo()",
                            testing::StartsWith("SupportedFlags("), "Authenticate(alice, 3, 1)",
                            testing::StartsWith("IsMFA("), testing::StartsWith("FactorsInfo("),
                            testing::StartsWith("Prompt("), testing::StartsWith("Username("), "GetLimits(alice)",
                            "Start(-1, 60000)", testing::StartsWith("SetTokenByFD(-1, "), "End(-1)"))
        << setup.daemon->dump();
    auto token = setup.daemon->wait_for("SetTokenByFD");
    EXPECT_EQ(token.text("frame_hex"), "000000027077");
    // The token has to go to the session object of this attempt, so the path of the call is
    // checked along with its content.
    EXPECT_EQ(token.path, session);
    EXPECT_TRUE(setup.log.has("auth result: 0", LOG_DEBUG)) << setup.log.dump();
}

namespace {

// What the daemon receives and sends, in order: calls with their
// arguments (a descriptor as "fd"), replies with their error, signals.
std::vector<std::string> daemon_conversation(const test_daemon &daemon)
{
    std::vector<std::string> lines;
    for (const auto &record : daemon.records()) {
        // The ready record is neither a call, a reply nor a signal, so it has no place in a
        // conversation.
        if (record.kind == "ready")
            continue;
        // Kind and member come first, then the arguments: a method record PreOneKeyLogin with the
        // argument 3 becomes "method PreOneKeyLogin(3)".
        std::string line = record.kind + " " + record.member;
        if (record.kind == "property") {
            // its arguments repeat the property's interface and name
        } else if (record.kind == "reply") {
            // A successful reply has no tail, so "reply Start" in an expected list also demands
            // that Start did not fail.
            line += record.has("error") ? " " + record.text("error") : "";
        } else {
            line += "(";
            for (std::size_t i = 0; i < record.arg_count(); ++i) {
                // The second argument of SetTokenByFD is a descriptor, whose number may differ
                // from run to run; a fixed word keeps the line comparable.
                const bool descriptor = record.member == "SetTokenByFD" && i == 1;
                line += (i ? ", " : "") + (descriptor ? std::string("fd") : record.string_arg(i));
            }
            line += ")";
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

// Typical attempts: the calls reach the daemon in the order a client that
// waits for each reply would send them, and nothing else changes either.
TEST(Attempt, TheDaemonSeesTheSameConversation)
{
    using lines = std::vector<std::string>;
    // Flattens the parts into one list. Taking an initializer_list lets a case mix lists built by
    // call with literal ones written in braces.
    auto joined = [](std::initializer_list<lines> parts) {
        lines all;
        for (const auto &part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // A call directly followed by its own reply, which is what the daemon records when it answers
    // one call before it takes the next. For example, call("method", "Start", "-1, 60000") gives
    // "method Start(-1, 60000)" and "reply Start". Properties get no parentheses, to match
    // daemon_conversation.
    auto call = [](const std::string &kind, const std::string &member, const std::string &args = "") {
        return lines{kind + " " + member + (kind == "property" ? "" : "(" + args + ")"), "reply " + member};
    };
    // Belongs only to attempts of kind "login" without a prepared session; the lock screen cases
    // below leave it out.
    const lines expiry = joined({call("method", "FindUserByName", "alice"), call("method", "PasswordExpiredInfo")});
    // The order matters here: the reads leave the module together, and the daemon still has to see
    // them in this sequence.
    const lines session_reads =
        joined({call("property", "IsMFA"), call("property", "FactorsInfo"), call("property", "Prompt"),
                call("property", "Username"), call("method", "GetLimits", "alice")});
    // The daemon asks for the password with a status of code 7, and the reply to SetTokenByFD
    // precedes the verdicts. Two statuses follow, one for the password (type 1) and one for the
    // attempt as a whole (type -1).
    const lines password_accepted = {"signal Status(-1, 7, Password)", "method SetTokenByFD(-1, fd)",
                                     "reply SetTokenByFD", "signal Status(1, 0, )", "signal Status(-1, 0, )"};
    // The cases differ where the flow branches. A lock screen skips the expiry calls and passes 2
    // to Authenticate; a wrong password brings a second GetLimits before End; a fingerprint factor
    // is ended with End(2) before the password starts with Start(1, -1); a prepared session goes
    // from PreOneKeyLogin straight to the reads, with no Authenticate.
    struct conversation_case {
        const char *name;
        std::string scenario;
        std::string kind;
        std::vector<std::string> answers;
        int result;
        lines expected;
    } cases[] = {
        {"a password, a login program", alice, "login", {"pw"}, PAM_SUCCESS,
         joined({call("method", "PreOneKeyLogin", "3"), expiry, call("property", "SupportedFlags"),
                 call("method", "Authenticate", "alice, 3, 1"), session_reads, call("method", "Start", "-1, 60000"),
                 password_accepted, call("method", "End", "-1")})},
        {"a wrong password, a lock screen", alice, "lock", {"wrong"}, PAM_AUTH_ERR,
         joined({call("method", "PreOneKeyLogin", "3"), call("property", "SupportedFlags"),
                 call("method", "Authenticate", "alice, 3, 2"), session_reads, call("method", "Start", "-1, 60000"),
                 {"signal Status(-1, 7, Password)", "method SetTokenByFD(-1, fd)", "reply SetTokenByFD",
                  "signal Status(1, 1, )", "signal Status(-1, 1, )"},
                 call("method", "GetLimits", "alice"), call("method", "End", "-1")})},
        {"fingerprint, then password",
         R"({"users": {"alice": {"password": "pw", "mfa": true, "factors": [{"type": 2, "priority": 3},
             {"type": 1, "priority": 2}]}}})",
         "lock", {"pw"}, PAM_SUCCESS,
         joined({call("method", "PreOneKeyLogin", "3"), call("property", "SupportedFlags"),
                 call("method", "Authenticate", "alice, 3, 2"), session_reads, call("method", "Start", "2, 60000"),
                 {"signal Status(2, 0, )"}, call("method", "End", "2"), call("method", "Start", "1, -1"),
                 {"signal Status(1, 7, Password)", "method SetTokenByFD(1, fd)", "reply SetTokenByFD",
                  "signal Status(1, 0, )", "signal Status(-1, 0, )"},
                 call("method", "End", "-1")})},
        {"a prepared session, a login program",
         alice_pw().set("pre_one_key_login", prepared_path).session(prepared_path, "alice"),
         "login", {"pw"}, PAM_SUCCESS,
         joined({call("method", "PreOneKeyLogin", "3"), session_reads, call("method", "Start", "-1, 60000"),
                 password_accepted, call("method", "End", "-1")})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(c.scenario, c.kind);
        EXPECT_EQ(setup.run("alice", c.answers).result, c.result) << setup.log.dump();
        // Kept in a variable because a mismatch prints the whole conversation, which can be pasted
        // and compared line by line.
        const auto got = daemon_conversation(*setup.daemon);
        EXPECT_EQ(got, c.expected) << testing::PrintToString(got);
    }
}

// What goes out before a reply is awaited, as the bus sees it. The daemon
// answers the calls that go out together with others late, so that a
// module that waited for one of them before sending the next would show
// here as one round trip more.
TEST(Attempt, CallsThatNeedNoAnswerOfEachOtherGoOutTogether)
{
    // SupportedFlags is not delayed itself, but it goes out beside PasswordExpiredInfo, which is.
    // If the module waited those 300 ms first, Get(SupportedFlags) would land in a trip of its
    // own.
    daemon_scenario late = alice_pw();
    for (const char *member : {"PasswordExpiredInfo", "IsMFA", "FactorsInfo", "Prompt", "Username", "GetLimits"})
        late.reply(member, json_object_of({{"delay_ms", 300}}));
    attempt_setup setup(late, "login");
    // The monitor has to exist before the attempt starts, or the module's first messages, Hello
    // and PreOneKeyLogin, would be missing from the first trip.
    bus_monitor monitor(setup.bus);
    ASSERT_EQ(setup.run("alice", {"pw"}).result, PAM_SUCCESS) << setup.log.dump();
    const auto messages = monitor.messages();
    // The module's unique bus name is not known beforehand, so it is taken from the sender of
    // PreOneKeyLogin, a call that the module makes in every attempt here.
    const auto trips = round_trips(messages, sender_of(messages, "PreOneKeyLogin"), setup.daemon->unique_name());
    // Each string is one trip. Hello, AddMatch and GetNameOwner go to the bus itself and so open
    // no trip: they join the one that is under way. FindUserByName stands alone because
    // PasswordExpiredInfo follows only once its reply is in.
    EXPECT_THAT(trips, ElementsAre("Hello PreOneKeyLogin", "FindUserByName", "PasswordExpiredInfo Get(SupportedFlags)",
                                   "Authenticate",
                                   "Get(IsMFA) Get(FactorsInfo) Get(Prompt) Get(Username) GetLimits AddMatch AddMatch "
                                   "GetNameOwner",
                                   "Start", "SetTokenByFD", "End"));
}

// The counterpart of the successful attempt: the failure text is sent as an error message instead
// of an information one, and it takes the number of chances from the daemon.
TEST(Attempt, AWrongPasswordShowsTheChancesLeft)
{
    attempt_setup setup(alice);
    attempt_result got = setup.run("alice", {"wrong"});
    EXPECT_EQ(got.result, PAM_AUTH_ERR);
    // A rejected password must not remain in the handle, or a later module of the stack could take
    // it for a verified one.
    EXPECT_EQ(got.authtok, std::nullopt);
    EXPECT_THAT(got.messages, ElementsAre(conv_message{echo_off, "Password"},
                                          conv_message{error_msg, "Password verification failed, 4 chances left"}));
    // The logged number is the PAM result, here PAM_AUTH_ERR, as 0 is PAM_SUCCESS in the first
    // test.
    EXPECT_TRUE(setup.log.has("auth result: 7", LOG_DEBUG));
}

// What the driver does with each answer of the daemon.
TEST(Attempt, TheDaemonsAnswersDecideTheCall)
{
    // One error shared by the failing cases: what counts is which member fails, not how the error
    // reads.
    const json_value error = error_reply("org.vorlix.tavu.Error.Failed", "no");
    // alice, whose member answers with the error.
    auto failing = [&](const char *member) { return alice_pw().reply(member, error); };
    // Result and messages are compared exactly, the calls only as an ordered selection. A case
    // thus names just the calls that its branch turns on, and lists in no_calls those that the
    // branch has to avoid.
    struct scenario_case {
        const char *name;
        // Values are picked so that the branch shows. With supported_flags at 7 and its read
        // failing, Authenticate still gets 3, the fallback, while the readable 7 is passed on. An
        // unlock time 299 seconds ahead is announced as 5 minutes, so a started minute counts as a
        // whole one.
        std::string scenario;
        // Becomes the last argument of Authenticate: login gives 1, lock 2, authorization 3, and a
        // kind the module does not know, such as screensaver, gives 4. Only login asks about the
        // password's expiry.
        std::string kind;
        // Empty where the attempt has to end before a prompt opens.
        std::vector<std::string> answers;
        // A broken session ends in PAM_ABORT, a locked password in PAM_MAXTRIES. The first verdict
        // on the whole attempt stands: in the burst case the status of type -1 with code 0 is
        // followed by one with code 1, and the result is still PAM_SUCCESS.
        int result;
        // With several factors each one reports its own success, so the fingerprint case has
        // "Verification successful" both before and after the password prompt.
        std::vector<conv_message> messages;
        std::vector<std::string> calls;      // calls that must have come, in this order
        std::vector<std::string> no_calls;   // members that must not have come
        // Lines that must not be written. The session's reads and GetLimits
        // go out together: after a failed read the replies that follow it
        // come in but nothing is made of them.
        std::vector<std::string> no_lines = {};
    } cases[] = {
        {"a prepared session", alice_pw().set("pre_one_key_login", prepared_path).session(prepared_path, "alice"),
         "login", {"pw"}, PAM_SUCCESS, {{echo_off, "Password"}, {text_info, "Verification successful"}},
         {"PreOneKeyLogin(3)", "Start(-1, 60000)"}, {"FindUserByName", "SupportedFlags", "Authenticate"}},
        {"PreOneKeyLogin fails", failing("PreOneKeyLogin"),
         "login", {"pw"}, PAM_SUCCESS, {{echo_off, "Password"}, {text_info, "Verification successful"}},
         {"PreOneKeyLogin(3)", "Authenticate(alice, 3, 1)"}, {}},
        {"SupportedFlags cannot be read",
         alice_pw().set("supported_flags", 7).reply("SupportedFlags", error),
         "lock", {"pw"}, PAM_SUCCESS, {{echo_off, "Password"}, {text_info, "Verification successful"}},
         {"Authenticate(alice, 3, 2)"}, {"FindUserByName"}},
        {"the daemon's flags", R"({"users": {"alice": {"password": "pw"}}, "supported_flags": 7})", "authorization",
         {"pw"}, PAM_SUCCESS, {{echo_off, "Password"}, {text_info, "Verification successful"}},
         {"Authenticate(alice, 7, 3)"}, {"FindUserByName"}},
        {"expiry notice for a login program",
         R"({"users": {"alice": {"password": "pw", "expiry": {"status": 1, "days": 3}}}})", "login", {"pw"},
         PAM_SUCCESS,
         {{text_info, "Your password will expire in 3 days, please change it timely"},
          {echo_off, "Password"},
          {text_info, "Verification successful"}},
         {"PasswordExpiredInfo()", "Authenticate(alice, 3, 1)"}, {}},
        {"no notice for another status",
         R"({"users": {"alice": {"password": "pw", "expiry": {"status": 2, "days": 3}}}})", "login", {"pw"},
         PAM_SUCCESS, {{echo_off, "Password"}, {text_info, "Verification successful"}}, {"PasswordExpiredInfo()"}, {}},
        {"no expiry check for a lock screen",
         R"({"users": {"alice": {"password": "pw", "expiry": {"status": 1, "days": 3}}}})", "lock", {"pw"},
         PAM_SUCCESS, {{echo_off, "Password"}, {text_info, "Verification successful"}}, {"Authenticate(alice, 3, 2)"},
         {"FindUserByName", "PasswordExpiredInfo"}},
        {"unknown programs are of kind 4", alice, "screensaver", {"pw"}, PAM_SUCCESS,
         {{echo_off, "Password"}, {text_info, "Verification successful"}}, {"Authenticate(alice, 3, 4)"}, {}},
        {"the password is locked",
         alice_pw().user_field(
             "alice", "limits", json_object_of({{"1", json_object_of({{"locked", true}, {"unlockTime", utc_after(299)}})}})),
         "lock", {}, PAM_MAXTRIES, {{error_msg, "Please try again 5 minutes later"}}, {"GetLimits(alice)", "End(-1)"},
         {"Start", "SetTokenByFD"}},
        {"a multi-factor session without factors", R"({"users": {"alice": {"mfa": true, "factors": []}}})", "lock",
         {}, PAM_ABORT, {}, {"GetLimits(alice)", "End(-1)"}, {"Start"}},
        {"Authenticate fails", failing("Authenticate"),
         "lock", {}, PAM_ABORT, {}, {"Authenticate(alice, 3, 2)"}, {"IsMFA", "End"}},
        {"IsMFA cannot be read", failing("IsMFA"),
         "lock", {}, PAM_ABORT, {}, {"End(-1)"}, {"Start"}, {"IsMFA: '", "GetLimits return"}},
        {"FactorsInfo of another type",
         R"({"users": {"alice": {"password": "pw"}}, "replies": {"FactorsInfo": {"value": {"signature": "s",
             "args": ["x"]}}}})",
         "lock", {}, PAM_ABORT, {}, {"End(-1)"}, {"Start"}, {"IsMFA: '", "GetLimits return"}},
        {"Prompt cannot be read", failing("Prompt"),
         "lock", {}, PAM_ABORT, {}, {"End(-1)"}, {"Start"}, {"IsMFA: '", "GetLimits return"}},
        {"Username cannot be read",
         failing("Username"), "lock", {}, PAM_ABORT,
         {}, {"End(-1)"}, {"Start"}, {"IsMFA: '", "GetLimits return"}},
        {"GetLimits fails: the attempt goes on",
         failing("GetLimits"), "lock", {"pw"},
         PAM_SUCCESS, {{echo_off, "Password"}, {text_info, "Verification successful"}}, {"Start(-1, 60000)"}, {}},
        // The bus tells of the daemon's end before it fails the pending
        // GetLimits: the watch on its name, already in place, decides
        // nothing ahead of the checks that come first. Whether the bus
        // answers GetNameOwner, sent with the reads, before or after the
        // daemon has gone is the bus's timing: the subscription's check
        // ("add match error!") or Start then finds nobody, and either
        // ends the attempt there.
        {"the daemon vanishes while the session is read: nobody is started",
         alice_pw().reply("GetLimits", json_object_of({{"vanish", true}})), "lock", {}, PAM_ABORT, {},
         {"GetLimits(alice)"}, {"Start"}, {"left the bus"}},
        {"Start fails", failing("Start"), "lock", {},
         PAM_ABORT, {}, {"Start(-1, 60000)", "End(-1)"}, {"SetTokenByFD"}},
        {"a decision inside a burst of signals",
         R"({"users": {"alice": {"password": "pw"}}, "status": {"token_ok": [{"type": 1, "code": 0},
             {"type": -1, "code": 0}, {"type": 2, "code": 5, "msg": {"flag": 2, "code": 3, "msg": "{\"subcode\": 2}"}},
             {"type": -1, "code": 1}]}})",
         "lock", {"pw"}, PAM_SUCCESS, {{echo_off, "Password"}, {text_info, "Verification successful"}}, {}, {}},
        {"multi-factor: fingerprint, then password",
         R"({"users": {"alice": {"password": "pw", "mfa": true, "factors": [{"type": 2, "priority": 3},
             {"type": 1, "priority": 2}]}}})",
         "lock", {"pw"}, PAM_SUCCESS,
         {{text_info, "Verification successful"}, {echo_off, "Password"}, {text_info, "Verification successful"}},
         {"Start(2, 60000)", "End(2)", "Start(1, -1)", "End(-1)"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(c.scenario, c.kind);
        attempt_result got = setup.run("alice", c.answers);
        EXPECT_EQ(got.result, c.result) << setup.log.dump() << setup.daemon->dump();
        EXPECT_EQ(got.messages, c.messages);
        const auto trace = setup.call_trace();
        // The search for each call starts where the previous one was found, so other calls may lie
        // between them but an earlier position does not count. For "PreOneKeyLogin(3)" and
        // "Start(-1, 60000)", the session's reads in between are passed over. After a miss, next
        // stays at the end and the remaining calls are reported as well.
        auto next = trace.begin();
        for (const auto &call : c.calls) {
            next = std::find(next, trace.end(), call);
            EXPECT_NE(next, trace.end()) << call << " missing or out of order in\n"
                                         << testing::PrintToString(trace);
        }
        // Looked up by member alone, so a call with other arguments than usual counts too.
        for (const auto &member : c.no_calls)
            EXPECT_TRUE(setup.daemon->calls(member).empty()) << member << " was called";
        for (const auto &text : c.no_lines)
            EXPECT_TRUE(setup.log.containing(text).empty()) << text << " was logged\n" << setup.log.dump();
    }
}

// For a login program the expiry question and SupportedFlags go out
// together; each failure still has its own line, in the order of the
// questions, and costs only what it answers: no notice, or the flags 3.
TEST(Attempt, TheExpiryQuestionAndTheFlagsFailEachOnItsOwn)
{
    const json_value error = error_reply("org.vorlix.tavu.Error.Failed", "no");
    // Both answers are made visible: flags of 7 differ from the fallback 3 in the Authenticate
    // call, and status 1 with 3 days produces the notice. Each case copies this scenario and
    // spoils one or more replies.
    const daemon_scenario expiring = alice_pw()
                                         .set("supported_flags", 7)
                                         .user_field("alice", "expiry", json_object_of({{"status", 1}, {"days", 3}}));
    // Repeats the 3 days of the scenario above; the two have to change together.
    const conv_message notice{text_info, "Your password will expire in 3 days, please change it timely"};
    const std::vector<conv_message> verified = {{echo_off, "Password"}, {text_info, "Verification successful"}};
    struct failure_case {
        const char *name;
        // The delay of 200 ms in the third case makes the failure of SupportedFlags arrive first,
        // while the log still has to name PasswordExpiredInfo first. The reply with a status but
        // no days brings neither a notice nor an error line.
        daemon_scenario scenario;
        bool notice;
        std::vector<std::string> errors;  // every LOG_ERR line, in order
        std::vector<std::string> calls;   // the calls before the session's reads
    } cases[] = {
        {"PasswordExpiredInfo fails", daemon_scenario(expiring).reply("PasswordExpiredInfo", error), false,
         {"Failed to call 'PasswordExpiredInfo': org.vorlix.tavu.Error.Failed, no"},
         {"FindUserByName(alice)", "PasswordExpiredInfo()", "SupportedFlags", "Authenticate(alice, 7, 1)"}},
        {"SupportedFlags cannot be read", daemon_scenario(expiring).reply("SupportedFlags", error), true,
         {"Failed to get 'SupportedFlags': org.vorlix.tavu.Error.Failed, no"},
         {"FindUserByName(alice)", "PasswordExpiredInfo()", "SupportedFlags", "Authenticate(alice, 3, 1)"}},
        {"both, the expiry's failure answered last",
         daemon_scenario(expiring)
             .reply("PasswordExpiredInfo", error_reply("org.vorlix.tavu.Error.Failed", "no").set("delay_ms", 200))
             .reply("SupportedFlags", error),
         false,
         {"Failed to call 'PasswordExpiredInfo': org.vorlix.tavu.Error.Failed, no",
          "Failed to get 'SupportedFlags': org.vorlix.tavu.Error.Failed, no"},
         {"FindUserByName(alice)", "PasswordExpiredInfo()", "SupportedFlags", "Authenticate(alice, 3, 1)"}},
        {"a status without days", daemon_scenario(expiring).reply("PasswordExpiredInfo", value_reply("i", json_array({1}))),
         false, {}, {"FindUserByName(alice)", "PasswordExpiredInfo()", "SupportedFlags", "Authenticate(alice, 7, 1)"}},
        {"FindUserByName fails: the flags alone", daemon_scenario(expiring).reply("FindUserByName", error), false,
         {"Failed to call 'FindUserByName': org.vorlix.tavu.Error.Failed, no"},
         {"FindUserByName(alice)", "SupportedFlags", "Authenticate(alice, 7, 1)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the login kind asks about expiry; with "lock" the question would never go out.
        attempt_setup setup(c.scenario, "login");
        attempt_result got = setup.run("alice", {"pw"});
        EXPECT_EQ(got.result, PAM_SUCCESS) << setup.log.dump();
        // The notice comes before the password prompt, hence the insertion at the front when the
        // case expects one.
        std::vector<conv_message> messages = verified;
        if (c.notice)
            messages.insert(messages.begin(), notice);
        EXPECT_EQ(got.messages, messages);
        // The whole list of error lines is compared, so a failure logged twice, or an additional
        // one, is caught too.
        EXPECT_EQ(texts_at(setup.log, LOG_ERR), c.errors) << setup.log.dump();
        std::vector<std::string> before_reads;
        for (const auto &call : setup.call_trace()) {
            // Every attempt starts with this call whatever the case, so the expected lists leave
            // it out.
            if (call.rfind("PreOneKeyLogin(", 0) == 0)
                continue;
            // IsMFA is the first of the session's reads; from here on the calls no longer depend
            // on the two answers under test.
            if (call.rfind("IsMFA(", 0) == 0)
                break;
            // A property read is cut down to its name, since its arguments only repeat interface
            // and property; method calls keep theirs, because the flags in Authenticate are what
            // the case checks.
            before_reads.push_back(call.rfind("SupportedFlags(", 0) == 0 ? "SupportedFlags" : call);
        }
        EXPECT_EQ(before_reads, c.calls);
    }
}

// Puts the parts together by hand, since attempt_setup would bring a private bus and a daemon
// along.
TEST(Attempt, WithoutASystemBusNoDaemonIsAsked)
{
    module_data data;
    // Declared ahead of the client, so that the changed environment is in force when the module
    // looks for the bus and is given up only after the client is gone.
    scoped_env no_bus = without_system_bus();
    log_capture log;
    pam_stack stack;
    conversation conv;
    pam_client client(stack, "alice", conv);
    EXPECT_EQ(client.module_result(), PAM_ABORT);
    // Exactly one line: the failed connection is reported once and not tried again for later
    // calls.
    EXPECT_EQ(log.containing("Failed to connect to system bus: ").size(), 1u) << log.dump();
    // The attempt ends before the user is asked for a password that could not be checked.
    EXPECT_TRUE(conv.messages().empty());
}

// The option words reach the daemon unchanged.
TEST(Attempt, TheTimeoutOptionIsHandedToStart)
{
    for (const char *word : {"timeout=abc", "timeout=-5", "timeout=1500"}) {
        SCOPED_TRACE(word);
        // The word replaces the default option list, so these attempts run without "debug".
        attempt_setup setup(alice, "lock", {word});
        EXPECT_EQ(setup.run("alice", {"pw"}).result, PAM_SUCCESS);
        // Cuts off the 8 characters of "timeout=", so "timeout=-5" leaves "-5".
        const std::string value = std::string(word).substr(8);
        auto start = setup.daemon->wait_for("Start");
        // A text that is no number arrives as 0; the negative value and 1500 arrive as they were
        // written.
        EXPECT_EQ(start.int_arg(1), value == "abc" ? 0 : std::stoi(value));
    }
}


// Hosts have signal handlers of their own (SIGCHLD, SIGALRM, SIGWINCH). A
// signal that arrives while the module waits for a reply must not fail the
// call: a method call once sent cannot simply be sent again.
TEST(Attempt, SignalsOfTheHostDoNotFailTheCalls)
{
    // Static, so that the handler can reach it without a capture: only a lambda that captures
    // nothing converts to the plain function pointer in sa_handler. Atomic, because the signal may
    // be delivered on any thread; relaxed order is enough for a mere count.
    static std::atomic<int> delivered{0};
    struct sigaction action {};
    action.sa_handler = [](int) { delivered.fetch_add(1, std::memory_order_relaxed); };
    sigemptyset(&action.sa_mask);
    // The handler has to be in place before the timer starts, as SIGALRM ends the process by
    // default.
    ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);  // no SA_RESTART, as many hosts
    // Built before the timer is armed, so the interruptions fall on the attempts and not on the
    // setup.
    attempt_setup setup(alice);
    // The first pair is the interval, the second the time to the first signal: one after 100
    // microseconds and then again at that pace.
    const itimerval every_100_us{{0, 100}, {0, 100}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_100_us, nullptr), 0);
    // Where a signal hits is a matter of timing, so several attempts are made to have waits
    // interrupted at different points.
    for (int n = 0; n < 20; ++n) {
        SCOPED_TRACE(n);
        attempt_result got = setup.run("alice", {"pw"});
        EXPECT_EQ(got.result, PAM_SUCCESS) << setup.log.dump();
        EXPECT_EQ(got.authtok, "pw");
    }
    // A zero time disarms the timer. The handler stays installed, so a SIGALRM that is still
    // pending is counted instead of ending the test program.
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    // Without a single delivered signal the attempts above would have proved nothing.
    EXPECT_GT(delivered.load(), 0);
    EXPECT_THAT(setup.log.dump(), testing::Not(testing::HasSubstr("EINTR")));
}
