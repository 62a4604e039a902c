// SPDX-License-Identifier: LGPL-2.1-or-later
// The manager object's calls against the test daemon: what the daemon
// received, what the caller's area holds afterwards, and the log lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <vorlix/bus.h>

#include "core/context.hpp"
#include "tests/bus/bus_client_fixture.hpp"

using namespace vorlix::test;
using namespace vorlix::test::bus;
using vorlix::module_state;

namespace {

constexpr char busy[] = "org.vorlix.tavu.Error.Busy";
// Bytes kept behind the caller's area. A write that runs over lands in them, inside the test's own
// buffer, and shows up as a changed '#'.
constexpr std::size_t guard_size = 32;
constexpr char untouched[] = "untouched";

// What a failed read of a reply of the wrong type writes (debug on).
std::string read_failure(const std::string &what)
{
    // ENXIO is what sd_bus_message_read reports when the type asked for is not the one in the
    // message. The line is looked for at LOG_DEBUG; the wrong-type cases expect no LOG_ERR line at
    // all.
    return "Failed to read '" + what + "' value: " + std::strerror(ENXIO);
}

// One call that fills a text area of the caller's.
struct text_case {
    std::string name;
    std::string scenario;
    std::string user;                // the user the call names
    std::string sent;                // the arguments the daemon received
    int result;
    // An empty string is not the same as nothing: it expects the call to have written an empty
    // text over the old content, as when no session is prepared.
    std::optional<std::string> out;  // nothing: the area as it was
    // False for every failed or refused answer, and also for some successful ones: GetLimits, and
    // PreOneKeyLogin when its answer is empty.
    bool knows_daemon;               // daemon_name names the daemon afterwards
    // An empty list is a check too: the call must have logged no error.
    std::vector<std::string> errors; // every LOG_ERR line
    // When empty, debug lines are not checked.
    std::string debug;               // a LOG_DEBUG line among the others
};

// Holds the checks shared by the three calls that answer with a text. A test supplies the member,
// its signature, the size of the area and a wrapper that fixes the other arguments; each case
// supplies the daemon's answer and what must come of it.
class ManagerCalls : public bus_client_test {
protected:
    using text_call = std::function<int(auth_ctx *, const char *user, char *out)>;

    // Runs each case with a fresh daemon and context; the area has area
    // bytes and a guard behind it that no call may touch.
    void run_text_cases(const char *member, const char *signature, std::size_t area, const text_call &call,
                        const std::vector<text_case> &cases)
    {
        for (const text_case &c : cases) {
            SCOPED_TRACE(c.name);
            start(c.scenario);
            // For GetLimits this makes 1024 + 32 = 1056 bytes, all '#', so that a byte the call
            // wrote can be told from one it left alone.
            std::string buffer(area + guard_size, '#');
            // sizeof counts the terminator, so ten bytes are copied and the area starts out as a
            // proper C string.
            std::memcpy(buffer.data(), untouched, sizeof untouched);
            const std::string before = buffer;

            EXPECT_EQ(call(ctx(), c.user.c_str(), buffer.data()), c.result);
            if (c.out) {
                // Reads up to the first terminator. Were the one after a text of 1023 characters
                // missing, the '#' bytes of the guard would be read as well and the comparison
                // would fail.
                EXPECT_EQ(std::string(buffer.c_str()), *c.out);
            } else {
                // Compares every byte, not just the text, so a call that writes part of an answer
                // and then fails is caught.
                EXPECT_EQ(buffer, before);
            }
            // Needed for the successful cases, where the text comparison stops at the terminator
            // and would not see a stray write further on.
            EXPECT_EQ(buffer.substr(area), before.substr(area)) << "written past the area";

            // Checked for failed cases as well: an answer that is refused or cannot be read still
            // belongs to a call that was sent correctly.
            daemon_record sent = daemon->wait_for(member);
            EXPECT_EQ(sent.path, manager_path);
            // The call must have gone out on the context's own connection, not on another one
            // opened for it.
            EXPECT_EQ(sent.sender, client->unique_name());
            EXPECT_EQ(sent.text("signature"), signature);
            EXPECT_EQ(args_text(sent), c.sent);
            // The context is new in each case, so a name found here was stored by this call and is
            // not left from an earlier one.
            EXPECT_EQ(std::string(module_state(ctx()).daemon_unique_name), c.knows_daemon ? daemon->unique_name() : "");
            EXPECT_EQ(texts_at(log, LOG_ERR), c.errors) << log.dump();
            if (!c.debug.empty()) {
                EXPECT_TRUE(log.has(c.debug, LOG_DEBUG)) << log.dump();
            }
        }
    }
};

// A session path the daemon gives is refused, never cut: cut to fit, it
// would name another object, and the attempt would run on it.
std::vector<text_case> refused_paths(const std::string &member, const std::string &sent,
                                     const std::function<daemon_scenario(const std::string &)> &answering)
{
    // The prefix has 12 characters, so 12 + 288 = 300, well over the limit of 255. The log line is
    // still expected to show the path in full.
    const std::string long_path = "/org/vorlix/" + std::string(288, 'p');
    // Each case below is refused for a different reason: length, form, or the reserved local path,
    // which is well formed and short enough and so needs a check of its own. All three return 1,
    // leave the area as it was and do not keep the daemon's name.
    const std::string refused = "Refused '" + member + "' value (";
    return {
        {"a path of 300 characters", answering(long_path), "alice", sent, 1, std::nullopt, false,
         {refused + "longer than 255 characters): '" + long_path + "'"}, ""},
        {"a newline", answering(std::string(prepared_path) + "\n"), "alice", sent, 1, std::nullopt, false,
         {refused + "not an object path): '" + prepared_path + "\\n'"}, ""},
        {"the bus's local object", answering("/org/freedesktop/DBus/Local/Session1"), "alice", sent, 1,
         std::nullopt, false, {refused + "the bus's own local object): '/org/freedesktop/DBus/Local/Session1'"}, ""},
    };
}

TEST_F(ManagerCalls, AuthenticateGivesTheSessionPathAndKeepsTheDaemon)
{
    // Set once before the cases run, since the flag is not tied to a context; without it the
    // expected LOG_DEBUG lines would not be there.
    set_debug_flag(1);
    // Each case has a fresh daemon, so the session it opens is the first, number 1.
    const std::string session1 = daemon_session_path(1);
    // 12 + 243 = 255, the longest path that is accepted; with the 300 of the refused paths it
    // tests both sides of the limit.
    const std::string longest = "/org/vorlix/" + std::string(243, 'p');
    ASSERT_EQ(longest.size(), 255u);
    auto answering = [](const std::string &path) { return alice_scenario().reply("Authenticate", text_reply(path)); };
    // Only the two accepted paths make the daemon known. An empty path is refused here, whereas
    // PreOneKeyLogin takes an empty answer as a success.
    std::vector<text_case> cases = {
        {"a new session", alice_scenario(), "alice", R"(["alice",3,1])", 0, session1, true, {},
         "[DEBUG] Authenticate return path: " + session1},
        {"the daemon's own error", alice_scenario(), "bob", R"(["bob",3,1])", 1, std::nullopt, false,
         {"Failed to call 'Authenticate': org.vorlix.tavu.Error.UnknownUser, no user bob"}, ""},
        {"a scripted error", alice_scenario().reply("Authenticate", error_reply(busy, "try later")), "alice",
         R"(["alice",3,1])", 1, std::nullopt, false,
         {"Failed to call 'Authenticate': org.vorlix.tavu.Error.Busy, try later"}, ""},
        {"a reply of the wrong type", alice_scenario().reply("Authenticate", value_reply("i", json_array({7}))),
         "alice", R"(["alice",3,1])", 1, std::nullopt, false, {}, read_failure("Authenticate")},
        {"a path of 255 characters", answering(longest), "alice", R"(["alice",3,1])", 0, longest, true, {}, ""},
        {"an empty path", answering(""), "alice", R"(["alice",3,1])", 1, std::nullopt, false,
         {"Refused 'Authenticate' value (not an object path): ''"}, ""},
    };
    // The returned vector lives until the loop ends, so its elements can be moved out of it.
    for (text_case &refused : refused_paths("Authenticate", R"(["alice",3,1])", answering))
        cases.push_back(std::move(refused));
    // The fixed 3 and 1 are the two integers of "sii", and appear after the user in the expected
    // ["alice",3,1].
    run_text_cases("Authenticate", "sii", VORLIX_TEXT_SIZE, [](auth_ctx *c, const char *user, char *out) {
        return dbus_method_authenticate(c, user, 3, 1, out);
    }, cases);
}

TEST_F(ManagerCalls, PreOneKeyLoginAsksForKindThreeAndKeepsTheDaemonOfAPreparedSession)
{
    set_debug_flag(1);
    const std::string prepared = alice_scenario().set("pre_one_key_login", prepared_path);
    auto answering = [](const std::string &id) { return alice_scenario().reply("PreOneKeyLogin", text_reply(id)); };
    // With none prepared the call still returns 0, but it writes an empty id and keeps no daemon
    // name: there is no session whose daemon would matter.
    std::vector<text_case> cases = {
        {"a prepared session", prepared, "alice", "[3]", 0, std::string(prepared_path), true, {},
         std::string("[DEBUG] PreOneKeyLogin return id: ") + prepared_path},
        {"none prepared", alice_scenario(), "alice", "[3]", 0, std::string(), false, {}, "[DEBUG] PreOneKeyLogin return id: "},
        {"an error", alice_scenario().reply("PreOneKeyLogin", error_reply(busy, "not now")), "alice", "[3]", 1, std::nullopt, false,
         {"Failed to call 'PreOneKeyLogin': org.vorlix.tavu.Error.Busy, not now"}, ""},
        {"a reply of the wrong type", alice_scenario().reply("PreOneKeyLogin", value_reply("b", json_array({true}))),
         "alice", "[3]", 1, std::nullopt, false, {}, read_failure("Authenticate")},
    };
    for (text_case &refused : refused_paths("PreOneKeyLogin", "[3]", answering))
        cases.push_back(std::move(refused));
    // The user name is not sent: the daemon knows which session it prepared.
    run_text_cases("PreOneKeyLogin", "i", VORLIX_TEXT_SIZE,
                   [](auth_ctx *c, const char *user, char *out) { return dbus_method_preOneKeyLogin(c, user, out); }, cases);
}

TEST_F(ManagerCalls, GetLimitsGivesTheJsonTextWithinItsArea)
{
    set_debug_flag(1);
    // With its terminator this fills the 1024 bytes exactly; one character more no longer fits.
    const std::string fits(1023, 'j');
    const std::string one_more(1024, 'k');
    const std::string limits = R"([{"flag":1,"maxTries":5,"numFailures":0,"locked":false,"unlockTime":""}])";
    // Unlike a session path, a text that is too long is cut and not refused: of 1024 characters
    // the first 1023 are kept, the call returns 0 and no error is logged. No case makes the daemon
    // known, not even a successful one.
    const std::vector<text_case> cases = {
        {"the daemon's answer", alice_scenario().reply("GetLimits", text_reply(limits)), "alice", R"(["alice"])", 0, limits,
         false, {}, "[DEBUG] GetLimits return: " + limits},
        {"1023 characters", alice_scenario().reply("GetLimits", text_reply(fits)), "alice", R"(["alice"])", 0, fits, false, {},
         ""},
        {"1024 characters", alice_scenario().reply("GetLimits", text_reply(one_more)), "alice", R"(["alice"])", 0,
         one_more.substr(0, 1023), false, {}, ""},
        {"an error", alice_scenario().reply("GetLimits", error_reply(busy, "no limits")), "alice", R"(["alice"])", 1, std::nullopt,
         false, {"Failed to call 'GetLimits': org.vorlix.tavu.Error.Busy, no limits"}, ""},
        {"a reply of the wrong type", alice_scenario().reply("GetLimits", value_reply("as", json_array({json_array({"a"})}))),
         "alice", R"(["alice"])", 1, std::nullopt, false, {}, read_failure("GetLimits")},
    };
    run_text_cases("GetLimits", "s", 1024,
                   [](auth_ctx *c, const char *user, char *out) { return dbus_method_get_limits(c, user, out); }, cases);
}

TEST_F(ManagerCalls, GetPropIntReadsSupportedFlags)
{
    set_debug_flag(1);
    // A value none of the scripted answers contains, so a failed read that stored something, even
    // 0, would be noticed.
    constexpr int unchanged = -77;
    struct prop_case {
        const char *name;
        std::string scenario;
        bool ok;
        int value;
        std::vector<std::string> errors;
        std::string debug;
    } cases[] = {
        {"the daemon's flags", alice_scenario().set("supported_flags", 13), true, 13, {}, ""},
        {"an error", alice_scenario().reply("SupportedFlags", error_reply(busy, "flags unknown")), false, unchanged,
         {"Failed to get 'SupportedFlags': org.vorlix.tavu.Error.Busy, flags unknown"}, ""},
        {"a value of the wrong type", alice_scenario().reply("SupportedFlags", text_reply("13")), false, unchanged, {},
         read_failure("SupportedFlags")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(c.scenario);
        int value = unchanged;
        // This function reports failure as a negative status, not as the 1 the method calls
        // return, so the cases below check the sign only.
        const int status = dbus_get_prop_int(ctx(), daemon_name, manager_path, manager_interface,
                                             "SupportedFlags", &value);
        if (c.ok) {
            EXPECT_GE(status, 0);
        } else {
            EXPECT_LT(status, 0);
        }
        EXPECT_EQ(value, c.value);
        // A property read is recorded under the property's name, and its kind tells it from a
        // method call.
        daemon_record read = daemon->wait_for("SupportedFlags");
        EXPECT_EQ(read.kind, "property");
        EXPECT_EQ(read.interface, manager_interface);
        EXPECT_EQ(read.path, manager_path);
        EXPECT_EQ(texts_at(log, LOG_ERR), c.errors) << log.dump();
        if (!c.debug.empty()) {
            EXPECT_TRUE(log.has(c.debug, LOG_DEBUG)) << log.dump();
        }
    }
}

}  // namespace
