// SPDX-License-Identifier: LGPL-2.1-or-later
// A caller's connection stays the caller's: an exported function that
// waits for a reply on it runs none of the caller's handlers and takes
// nothing else from it, as sd_bus_call does; a signal handler that
// interrupts the wait fails the call, as it fails sd_bus_call.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <vorlix/bus.h>
#include <vorlix/flow.h>
#include <vorlix/keyx.h>

#include "core/context.hpp"
#include "tests/bus/bus_client_fixture.hpp"

using namespace vorlix::test;
using namespace vorlix::test::bus;

namespace {

constexpr char caller_interface[] = "org.vorlix.tavu.Test1.Caller";
// Where the daemon sends the Status signal that the caller's own match takes.
constexpr char watched_path[] = "/org/vorlix/tavu/Authenticate1/Watched";

// What the caller's own Status handler saw.
struct caller_state {
    bool in_exported_call = false;
    int handled = 0;
    int handled_inside = 0;
};

int on_callers_status(sd_bus_message *, void *userdata, sd_bus_error *)
{
    auto *state = static_cast<caller_state *>(userdata);
    ++state->handled;
    state->handled_inside += state->in_exported_call;
    return 0;
}

// Handles what the connection holds, as the caller's own loop would: the
// messages that no handler took, by member.
std::vector<std::string> process_as_the_caller(sd_bus *bus)
{
    std::vector<std::string> handed_back;
    for (;;) {
        sd_bus_message *raw = nullptr;
        const int status = sd_bus_process(bus, &raw);
        message_ptr unmatched(raw);
        if (unmatched && sd_bus_message_get_member(unmatched.get()))
            handed_back.emplace_back(sd_bus_message_get_member(unmatched.get()));
        if (status <= 0)
            return handed_back;
    }
}

class CallerConnection : public bus_client_test {
protected:
    // The caller's own match on the daemon's Status signal, and what the
    // caller has received before the module's call: a signal to it that
    // nobody matches, then the daemon's Status. Both are on the connection,
    // unread, when the call begins: the other peer's messages are routed in
    // the order it sent them, and the daemon's Status before its reply.
    void prepare_callers_connection()
    {
        sd_bus_slot *raw = nullptr;
        ASSERT_GE(sd_bus_match_signal(ctx()->bus, &raw, daemon->unique_name().c_str(), watched_path,
                                      session_interface, "Status", on_callers_status, &state),
                  0);
        match.reset(raw);
        process_as_the_caller(ctx()->bus);  // what came before: NameAcquired

        sd_bus *other_raw = nullptr;
        ASSERT_GE(sd_bus_open_system(&other_raw), 0);
        bus_ptr other(other_raw);
        sd_bus_message *signal_raw = nullptr;
        ASSERT_GE(sd_bus_message_new_signal(other.get(), &signal_raw, "/caller", caller_interface, "Unmatched"), 0);
        message_ptr signal(signal_raw);
        ASSERT_GE(sd_bus_message_set_destination(signal.get(), client->unique_name().c_str()), 0);
        ASSERT_GE(sd_bus_send(other.get(), signal.get(), nullptr), 0);
        bus_error error;
        ASSERT_GE(sd_bus_call_method(other.get(), daemon->unique_name().c_str(), "/org/vorlix/tavu/Test",
                                     "org.vorlix.tavu.Test1", "Emit", error.get(), nullptr, "siis", watched_path, -1,
                                     5, "{}"),
                  0)
            << error.name();
    }

    caller_state state;
    slot_ptr match;
};

// Every exported function that waits: a prepared session's daemon is
// known beforehand where the call needs it.
TEST_F(CallerConnection, ExportedCallsLeaveTheCallersHandlersAndMessagesToIt)
{
    const std::string prepared = alice_scenario().set("pre_one_key_login", prepared_path);
    struct call_case {
        const char *name;
        std::function<void(auth_ctx *)> call;
    } cases[] = {
        {"dbus_method_get_limits",
         [](auth_ctx *c) {
             char json[1024];
             EXPECT_EQ(dbus_method_get_limits(c, "alice", json), 0);
         }},
        {"dbus_method_authenticate",
         [](auth_ctx *c) {
             char path[VORLIX_TEXT_SIZE];
             EXPECT_EQ(dbus_method_authenticate(c, "alice", 3, 1, path), 0);
         }},
        {"dbus_method_preOneKeyLogin",
         [](auth_ctx *c) {
             char id[VORLIX_TEXT_SIZE];
             EXPECT_EQ(dbus_method_preOneKeyLogin(c, "alice", id), 0);
         }},
        {"dbus_get_prop_int",
         [](auth_ctx *c) {
             int flags = 0;
             EXPECT_GE(dbus_get_prop_int(c, daemon_name, manager_path, manager_interface, "SupportedFlags", &flags), 0);
         }},
        {"dbus_method_start", [](auth_ctx *c) { EXPECT_EQ(dbus_method_start(c, prepared_path, 4, 30), 0); }},
        {"dbus_method_end", [](auth_ctx *c) { EXPECT_EQ(dbus_method_end(c, prepared_path, -1), 0); }},
        {"dbus_get_user_passwd_expired_info",
         [](auth_ctx *c) {
             int status = 0;
             int64_t days = 0;
             EXPECT_GE(dbus_get_user_passwd_expired_info(c, "alice", &status, &days), 0);
         }},
        {"get_authctl_property",
         [](auth_ctx *c) {
             factors_state factors{};
             EXPECT_EQ(get_authctl_property(c, prepared_path, &factors), 0);
             std::free(factors.order);
             std::free(factors.items);
         }},
        {"get_limits_info", [](auth_ctx *c) { get_limits_info(c); }},
        {"dbus_method_set_symmetric_key",
         [](auth_ctx *c) {
             const unsigned char cipher[] = {1, 2, 3};
             // The daemon refuses a key it cannot decrypt: still a reply.
             EXPECT_EQ(dbus_method_set_symmetric_key(c, prepared_path, cipher, 3), 1);
         }},
        {"listen_dbus_signal",
         [](auth_ctx *c) {
             char id[VORLIX_TEXT_SIZE];
             ASSERT_EQ(dbus_method_preOneKeyLogin(c, "alice", id), 0);
             std::strcpy(c->session_path, id);
             // Now the waiting call itself.
             EXPECT_EQ(listen_dbus_signal(c, on_status_signal), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(prepared);
        state = {};
        prepare_callers_connection();
        std::strcpy(ctx()->username, "alice");

        state.in_exported_call = true;
        c.call(ctx());
        state.in_exported_call = false;
        EXPECT_EQ(state.handled, 0) << "the caller's handler ran inside the call";

        const std::vector<std::string> handed_back = process_as_the_caller(ctx()->bus);
        EXPECT_EQ(state.handled, 1);
        EXPECT_EQ(std::count(handed_back.begin(), handed_back.end(), "Unmatched"), 1)
            << testing::PrintToString(handed_back);
        match.reset();
    }
}

extern "C" void on_caller_alarm(int)
{
}

// The wait is sd_bus_call's, and so is its answer to a signal handler that
// interrupts it: the call was sent, and fails with -EINTR.
TEST_F(CallerConnection, ASignalHandlerThatInterruptsTheWaitFailsTheCall)
{
    start(alice_scenario().reply("GetLimits", json_object_of({{"delay_ms", 500}})));
    struct sigaction action {}, before {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_caller_alarm;  // no SA_RESTART: the wait sees EINTR
    ASSERT_EQ(sigaction(SIGALRM, &action, &before), 0);
    const itimerval once{{0, 0}, {0, 100'000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &once, nullptr), 0);

    char json[1024] = "untouched";
    const int result = dbus_method_get_limits(ctx(), "alice", json);
    sigaction(SIGALRM, &before, nullptr);

    EXPECT_EQ(result, 1);
    EXPECT_STREQ(json, "untouched");
    EXPECT_EQ(texts_at(log, LOG_ERR),
              std::vector<std::string>{std::string("Failed to call 'GetLimits': System.Error.EINTR, ") +
                                       std::strerror(EINTR)})
        << log.dump();
    EXPECT_EQ(daemon->wait_for("GetLimits").member, "GetLimits");
}

}  // namespace
