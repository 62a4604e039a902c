// SPDX-License-Identifier: LGPL-2.1-or-later
// Without the debug switch a call that succeeds writes nothing to the log.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include <vorlix/bus.h>

#include "core/context.hpp"
#include "tests/bus/bus_client_fixture.hpp"

using namespace vorlix::test;
using namespace vorlix::test::bus;

namespace {

using QuietCalls = bus_client_test;

// Runs a table of calls, one fresh start per row, and takes an exactly empty log as the proof of
// silence, so a line of whatever level fails the row.
TEST_F(QuietCalls, SuccessWritesNoLineWithoutTheDebugSwitch)
{
    set_debug_flag(0);
    // With a path scripted here, PreOneKeyLogin has a session to report; its row also demands a
    // non-empty area, which an empty answer would fail.
    const std::string prepared = alice_scenario().set("pre_one_key_login", prepared_path);
    char area[1024];
    struct quiet_case {
        const char *name;
        std::function<bool(auth_ctx *)> call;
    } cases[] = {
        {"Authenticate", [&](auth_ctx *c) { return dbus_method_authenticate(c, "alice", 3, 1, area) == 0; }},
        {"PreOneKeyLogin", [&](auth_ctx *c) { return dbus_method_preOneKeyLogin(c, "alice", area) == 0 && *area; }},
        {"GetLimits", [&](auth_ctx *c) { return dbus_method_get_limits(c, "alice", area) == 0; }},
        {"SupportedFlags",
         [&](auth_ctx *c) {
             int value = 0;
             // Success is a non-negative result here, not exactly 0 as for the method calls above;
             // the password expiry query below follows the same rule.
             return dbus_get_prop_int(c, daemon_name, manager_path, manager_interface, "SupportedFlags",
                                      &value) >= 0;
         }},
        {"Start", [](auth_ctx *c) { return dbus_method_start(c, prepared_path, -1, -1) == 0; }},
        {"Start that cannot open every type", [](auth_ctx *c) { return dbus_method_start(c, prepared_path, 4, 30) == 0; }},
        {"End", [](auth_ctx *c) { return dbus_method_end(c, prepared_path, -1) == 0; }},
        {"PasswordExpiredInfo",
         [](auth_ctx *c) {
             int status = 0;
             int64_t days = 0;
             return dbus_get_user_passwd_expired_info(c, "alice", &status, &days) >= 0;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(prepared);
        // The call's own success is checked first, since a silent failure would otherwise satisfy
        // the empty log as well.
        EXPECT_TRUE(c.call(ctx())) << log.dump();
        EXPECT_EQ(log.dump(), "");
    }
}

// The asynchronous calls, through to their replies.
TEST_F(QuietCalls, AsynchronousSuccessWritesNoLineWithoutTheDebugSwitch)
{
    set_debug_flag(0);
    start(alice_scenario());
    ASSERT_EQ(dbus_method_getResult(ctx(), prepared_path, nullptr), 0);
    // The 0 from getResult means just that the call was sent. The reply is handled while the
    // client processes its connection, and that clears result_pending.
    ASSERT_TRUE(client->process_until([&] { return vorlix::atomic_field(ctx()->result_pending).load() == 0; }));
    // Here 1 is success, the reverse of getResult's 0.
    ASSERT_EQ(dbus_method_setTokenByFD(ctx(), prepared_path, 1, "pw"), 1);
    daemon->wait_for("SetTokenByFD");
    // The daemon having received the call says nothing about its reply; this gives the reply time
    // to be handled, and to log, before the log is read.
    client->process_for(100ms);
    EXPECT_EQ(log.dump(), "");
}

}  // namespace
