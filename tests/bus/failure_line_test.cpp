// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's error message is the daemon's text: every failure line
// carries it escaped, so that a line break or a control byte in it cannot
// end the line and forge another.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <vorlix/bus.h>
#include <vorlix/flow.h>
#include <vorlix/keyx.h>

#include "tests/bus/bus_client_fixture.hpp"

using namespace vorlix::test;
using namespace vorlix::test::bus;

namespace {

// Nothing in this name needs escaping, so the expected lines carry it as it stands; what the cases
// put to the test is the message after it.
constexpr char busy[] = "org.vorlix.tavu.Error.Busy";
// Written out raw, this would end its log line after "try later" and begin a second one reading
// like a login failure.
const std::string forged = "try later\nFAILED LOGIN root\x01";
// Here the backslashes are characters of the text: the line break has become the two characters \n
// and the control byte the four characters \x01.
const std::string escaped = "try later\\nFAILED LOGIN root\\x01";

using FailureLines = bus_client_test;

TEST_F(FailureLines, EveryFailureLineEscapesThePeersText)
{
    struct failure_case {
        // Also the key under which the error is scripted, so it decides which step of the call
        // fails.
        std::string member;  // the member, or the property, that answers with the error
        std::string line;    // before the error's name and message
        std::function<void(auth_ctx *)> call;
    } cases[] = {
        {"Authenticate", "Failed to call 'Authenticate'",
         [](auth_ctx *c) {
             char path[VORLIX_TEXT_SIZE];
             dbus_method_authenticate(c, "alice", 3, 1, path);
         }},
        {"PreOneKeyLogin", "Failed to call 'PreOneKeyLogin'",
         [](auth_ctx *c) {
             char id[VORLIX_TEXT_SIZE];
             dbus_method_preOneKeyLogin(c, "alice", id);
         }},
        {"GetLimits", "Failed to call 'GetLimits'",
         [](auth_ctx *c) {
             char json[1024];
             dbus_method_get_limits(c, "alice", json);
         }},
        {"SupportedFlags", "Failed to get 'SupportedFlags'",
         [](auth_ctx *c) {
             int flags = 0;
             dbus_get_prop_int(c, daemon_name, manager_path, manager_interface, "SupportedFlags", &flags);
         }},
        {"Start", "Failed to call 'Start'", [](auth_ctx *c) { dbus_method_start(c, prepared_path, -1, 30); }},
        {"End", "Failed to call 'End'", [](auth_ctx *c) { dbus_method_end(c, prepared_path, -1); }},
        {"FindUserByName", "Failed to call 'FindUserByName'",
         [](auth_ctx *c) {
             // The same exported function serves this case and the next. Here the user lookup
             // fails; there the lookup is answered and the property read after it fails, which
             // gives the other line.
             int status = 0;
             int64_t days = 0;
             dbus_get_user_passwd_expired_info(c, "alice", &status, &days);
         }},
        {"PasswordExpiredInfo", "Failed to call 'PasswordExpiredInfo'",
         [](auth_ctx *c) {
             int status = 0;
             int64_t days = 0;
             dbus_get_user_passwd_expired_info(c, "alice", &status, &days);
         }},
        {"Prompt", "get property 'Prompt' error",
         [](auth_ctx *c) {
             // Zeroed, so that the two frees below get null pointers if the failed call stored no
             // arrays.
             factors_state factors{};
             get_authctl_property(c, prepared_path, &factors);
             std::free(factors.order);
             std::free(factors.items);
         }},
        {"SetSymmetricKey", "Failed to call 'SetSymmetricKey'",
         [](auth_ctx *c) {
             const unsigned char cipher[] = {1, 2, 3};
             dbus_method_set_symmetric_key(c, prepared_path, cipher, 3);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.member);
        start(alice_scenario().reply(c.member, error_reply(busy, forged)));
        c.call(ctx());
        // The whole list is compared, so a second error line fails the case as surely as an
        // unescaped one. For GetLimits the one line is "Failed to call 'GetLimits':
        // org.vorlix.tavu.Error.Busy, " and then the escaped text.
        EXPECT_EQ(texts_at(log, LOG_ERR), std::vector<std::string>{c.line + ": " + busy + ", " + escaped})
            << log.dump();
        // Lines at every level are searched, not just the errors, for either raw byte.
        for (const log_line &line : log.lines())
            EXPECT_EQ(line.text.find_first_of("\n\x01"), std::string::npos) << line.text;
    }
}

}  // namespace
