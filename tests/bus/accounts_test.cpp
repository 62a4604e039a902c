// SPDX-License-Identifier: LGPL-2.1-or-later
// The accounts service: a user's password expiry, found through the user's
// object, against the test daemon's accounts side.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <vorlix/bus.h>

#include "tests/bus/bus_client_fixture.hpp"

using namespace vorlix::test;
using namespace vorlix::test::bus;

namespace {

// Neither value appears among the answers the cases script, so finding one after a call shows that
// the call did not write that output.
constexpr int unchanged_status = -7;
constexpr int64_t unchanged_days = -77;

// The answer sits in alice's own user entry, so the daemon gives it only through her user object;
// no other user exists in this scenario.
daemon_scenario users_with_expiry(int status, int64_t days)
{
    return daemon_scenario().user_field("alice", "expiry", json_object_of({{"status", status}, {"days", days}}));
}

using PasswordExpiry = bus_client_test;

// Checks both calls of one lookup: FindUserByName on the accounts object turns the name into a
// path, and PasswordExpiredInfo is then called on that path.
TEST_F(PasswordExpiry, FullAnswerGivesStatusAndDays)
{
    set_debug_flag(1);
    struct expiry_case {
        const char *name;
        int status;
        // Days need 64 bits: 5000000000 is above 4294967296, so a value cut to 32 bits would come
        // back as 705032704 and fail the third case.
        int64_t days;
    } cases[] = {
        {"not expiring", 0, 0},
        {"expired two days ago", 1, -2},
        {"days past 32 bits", 1, 5000000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh daemon per case keeps the records of an earlier case from satisfying the
        // wait_for calls below.
        start(users_with_expiry(c.status, c.days));
        int status = unchanged_status;
        int64_t days = unchanged_days;
        EXPECT_GE(dbus_get_user_passwd_expired_info(ctx(), "alice", &status, &days), 0);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(days, c.days);
        daemon_record find = daemon->wait_for("FindUserByName");
        EXPECT_EQ(find.path, accounts_path);
        EXPECT_EQ(find.text("signature"), "s");
        EXPECT_EQ(args_text(find), R"(["alice"])");
        daemon_record info = daemon->wait_for("PasswordExpiredInfo");
        EXPECT_EQ(info.path, daemon_user_path());
        EXPECT_EQ(info.interface, accounts_user_interface);
        // The call carries no user name, since the object path already says whose expiry is asked
        // for.
        EXPECT_EQ(info.arg_count(), 0u);
        EXPECT_EQ(texts_at(log, LOG_ERR), std::vector<std::string>{}) << log.dump();
    }
}

// Stops the lookup at successive points. The outputs are filled one after the other, so a failure
// between them leaves the status written and the days as they were.
TEST_F(PasswordExpiry, FailuresLeaveWhatWasNotRead)
{
    set_debug_flag(1);
    // Without a member this is the working scenario (status 1, 3 days); with one, only that
    // member's reply is replaced, so the case fails at that call alone.
    auto with = [](const char *member = nullptr, json_value rule = {}) {
        daemon_scenario alice = users_with_expiry(1, 3);
        return member ? alice.reply(member, std::move(rule)) : alice;
    };
    std::string long_path = daemon_user_path();
    // Pads the real path with a character that is valid in an object path, so only its length, 264
    // against the limit of 255, can be the reason for refusal.
    long_path.resize(264, '7');
    struct failure_case {
        const char *name;
        std::string scenario;
        const char *user;
        bool asks_expiry;  // whether PasswordExpiredInfo was called
        int status;
        // The complete list of LOG_ERR lines: an empty one demands that none was written, as when
        // a reply has the wrong type and only a debug line tells of it.
        std::vector<std::string> errors;
        std::string debug;
    } cases[] = {
        {"an unknown user", with(), "bob", false, unchanged_status,
         {"Failed to call 'FindUserByName': org.vorlix.tavu.Error.UnknownUser, no user bob"}, ""},
        {"FindUserByName fails", with("FindUserByName", error_reply("org.vorlix.tavu.Error.Busy", "later")),
         "alice", false, unchanged_status, {"Failed to call 'FindUserByName': org.vorlix.tavu.Error.Busy, later"}, ""},
        {"FindUserByName answers no path", with("FindUserByName", value_reply("i", json_array({1000}))),
         "alice", false, unchanged_status, {}, std::string("Failed to read 'FindUserByName' value: ") + std::strerror(ENXIO)},
        // A path that would be cut, or one whose call costs the connection, is not called.
        {"FindUserByName answers a path of 264 bytes", with("FindUserByName", text_reply(long_path)), "alice", false,
         unchanged_status, {"Refused 'FindUserByName' value (longer than 255 characters): '" + long_path + "'"}, ""},
        {"FindUserByName answers the bus's local object",
         with("FindUserByName", text_reply("/org/freedesktop/DBus/Local")), "alice", false, unchanged_status,
         {"Refused 'FindUserByName' value (the bus's own local object): '/org/freedesktop/DBus/Local'"}, ""},
        {"PasswordExpiredInfo fails",
         with("PasswordExpiredInfo", error_reply("org.vorlix.tavu.Error.Busy", "no expiry")), "alice", true,
         unchanged_status, {"Failed to call 'PasswordExpiredInfo': org.vorlix.tavu.Error.Busy, no expiry"}, ""},
        {"a status without days", with("PasswordExpiredInfo", value_reply("i", json_array({1}))),
         "alice", true, 1, {},
         std::string("Failed to read 'PasswordExpiredInfo' value 'leftDays': ") + std::strerror(ENXIO)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(c.scenario);
        int status = unchanged_status;
        int64_t days = unchanged_days;
        EXPECT_LT(dbus_get_user_passwd_expired_info(ctx(), c.user, &status, &days), 0);
        EXPECT_EQ(status, c.status);
        // Holds even for the reply with signature "i": its 1 reaches status, but there is no
        // second value to read, so days keeps -77.
        EXPECT_EQ(days, unchanged_days);
        EXPECT_EQ(args_text(daemon->wait_for("FindUserByName")), "[\"" + std::string(c.user) + "\"]");
        if (c.asks_expiry)
            daemon->wait_for("PasswordExpiredInfo");
        // Nothing more comes: the daemon has answered every call it got.
        client->process_for(20ms);
        // An exact count shows that a refused path was not called: one record means the lookup
        // ended at FindUserByName, two that it went on to PasswordExpiredInfo. The 20 ms before it
        // give a stray call time to arrive.
        EXPECT_EQ(daemon->calls().size(), c.asks_expiry ? 2u : 1u) << daemon->dump();
        EXPECT_EQ(texts_at(log, LOG_ERR), c.errors) << log.dump();
        // An empty text means that the case makes no claim about debug lines, not that there are
        // none.
        if (!c.debug.empty()) {
            EXPECT_TRUE(log.has(c.debug, LOG_DEBUG)) << log.dump();
        }
    }
}

}  // namespace
