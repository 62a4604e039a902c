// SPDX-License-Identifier: LGPL-2.1-or-later
// The session object's calls against the test daemon: Start and End, the
// asynchronous GetResult through a processing loop of the test's own, and
// the subscription to the daemon's Status signals.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <vorlix/bus.h>

#include "core/context.hpp"
#include "tests/bus/bus_client_fixture.hpp"
#include "tests/harness/process.hpp"

using namespace vorlix::test;
using namespace vorlix::test::bus;
using vorlix::atomic_field;
using vorlix::module_state;

namespace {

// The error name the scripted replies carry. The expected log lines spell it out in full, so a
// change here has to be made there too.
constexpr char busy[] = "org.vorlix.tavu.Error.Busy";

// Builds the line expected when a reply holds another type than the one read: sd-bus reports that
// as ENXIO, and strerror supplies the text so that it matches the running C library.
std::string read_failure(const std::string &what)
{
    return "Failed to read '" + what + "' value: " + std::strerror(ENXIO);
}

using SessionCalls = bus_client_test;

// Each row starts a new scenario, makes one call, then compares three things: the result, the call
// as the daemon recorded it, and the log. The type and time-out must go out unchanged, -1
// included.
TEST_F(SessionCalls, StartSendsTypeAndTimeoutAsGiven)
{
    set_debug_flag(1);
    const std::string unable = "Unable to open all the authentication methods requested by the caller";
    struct start_case {
        const char *name;
        std::string scenario;
        int type;
        int timeout;
        int result;
        // The complete list of LOG_ERR texts in order; an empty list demands that there are none.
        std::vector<std::string> errors;
        std::string debug;   // a LOG_DEBUG line there must be
        bool unable_line;    // whether the line on a partial start is there
    } cases[] = {
        {"every type, no time-out", alice_scenario(), -1, -1, 0, {},
         std::string("[DEBUG] start auth for ") + prepared_path, false},
        {"one factor", alice_scenario(), 1, 30, 0, {}, "", false},
        // The face is none of alice's factors: the daemon answers 0.
        {"a type the daemon cannot open", alice_scenario(), 4, 30, 0, {}, unable, true},
        {"an error", alice_scenario().reply("Start", error_reply(busy, "start later")), -1, 60, 1,
         {"Failed to call 'Start': org.vorlix.tavu.Error.Busy, start later"}, "", false},
        {"a reply of the wrong type", alice_scenario().reply("Start", text_reply("1")), -1, 60, 1, {},
         read_failure("Authenticate"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(c.scenario);
        // A type that cannot be opened still gives 0; the partial start shows in a debug line
        // alone. An error reply or an unreadable one gives 1.
        EXPECT_EQ(dbus_method_start(ctx(), prepared_path, c.type, c.timeout), c.result);
        daemon_record sent = daemon->wait_for("Start");
        EXPECT_EQ(sent.path, prepared_path);
        EXPECT_EQ(sent.interface, session_interface);
        EXPECT_EQ(sent.text("signature"), "ii");
        // The arguments are compared as JSON text: type 4 with time-out 30 must read "[4,30]".
        EXPECT_EQ(args_text(sent), "[" + std::to_string(c.type) + "," + std::to_string(c.timeout) + "]");
        EXPECT_EQ(texts_at(log, LOG_ERR), c.errors) << log.dump();
        // An empty text means that nothing is checked here, not that debug lines are forbidden.
        if (!c.debug.empty()) {
            EXPECT_TRUE(log.has(c.debug, LOG_DEBUG)) << log.dump();
        }
        // Compared in both directions, so the line must also be absent after a full start or a
        // failed one.
        EXPECT_EQ(log.has(unable, LOG_DEBUG), c.unable_line) << log.dump();
    }
}

// Follows the pattern of the Start test with a single argument: -1 for the whole session must
// arrive as "[-1]", a single type as "[2]". An error reply turns the result into 1 and leaves one
// error line.
TEST_F(SessionCalls, EndSendsTheType)
{
    set_debug_flag(1);
    struct end_case {
        const char *name;
        std::string scenario;
        int type;
        int result;
        std::vector<std::string> errors;
    } cases[] = {
        {"the whole session", alice_scenario(), -1, 0, {}},
        {"one type", alice_scenario(), 2, 0, {}},
        {"an error", alice_scenario().reply("End", error_reply(busy, "still running")), -1, 1,
         {"Failed to call 'End': org.vorlix.tavu.Error.Busy, still running"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(c.scenario);
        EXPECT_EQ(dbus_method_end(ctx(), prepared_path, c.type), c.result);
        daemon_record sent = daemon->wait_for("End");
        EXPECT_EQ(sent.path, prepared_path);
        EXPECT_EQ(sent.text("signature"), "i");
        EXPECT_EQ(args_text(sent), "[" + std::to_string(c.type) + "]");
        EXPECT_EQ(texts_at(log, LOG_ERR), c.errors) << log.dump();
    }
}

// ---- GetResult -------------------------------------------------------------

int32_t result_value(auth_ctx *ctx)
{
    return atomic_field(ctx->get_result_value).load();
}

// 1 from the moment GetResult is sent until its reply has been handled, whatever that reply holds;
// 0 again too when the send fails. The tests use the change to 0 as the end of their processing
// loops.
int32_t result_pending(auth_ctx *ctx)
{
    return atomic_field(ctx->result_pending).load();
}

// Follows one GetResult from sending to stored value. The send returns at once with the pending
// mark set; the value appears after the client has processed the reply.
TEST_F(SessionCalls, GetResultStoresTheReplyValueAndClearsThePending)
{
    set_debug_flag(1);
    struct value_case {
        const char *name;
        std::string scenario;
        int32_t value;
    } cases[] = {
        {"the prepared session's result", daemon_scenario().user("alice").session(prepared_path, "alice", 0), 0},
        {"a session that did not succeed", alice_scenario(), 1},
        {"a scripted value", alice_scenario().reply("GetResult", value_reply("i", json_array({-5}))), -5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(c.scenario);
        // No row expects 7, so finding the row's value afterwards proves that the call and its
        // reply replaced what was there.
        atomic_field(ctx()->get_result_value).store(7);
        EXPECT_EQ(dbus_method_getResult(ctx(), prepared_path, nullptr), 0);
        // Nothing has processed the connection since the send, so the reply cannot have been
        // handled yet and the mark must still be up.
        EXPECT_EQ(result_pending(ctx()), 1);
        ASSERT_TRUE(client->process_until([&] { return result_pending(ctx()) == 0; })) << daemon->dump();
        EXPECT_EQ(result_value(ctx()), c.value);
        daemon_record sent = daemon->wait_for("GetResult");
        EXPECT_EQ(sent.path, prepared_path);
        // Shows that the call went out on the module's own connection and not on another one.
        EXPECT_EQ(sent.sender, client->unique_name());
        EXPECT_EQ(texts_at(log, LOG_ERR), std::vector<std::string>{}) << log.dump();
        EXPECT_TRUE(log.has("get 'getResult' value: " + std::to_string(c.value), LOG_DEBUG)) << log.dump();
    }
}

TEST_F(SessionCalls, GetResultErrorReplyLeavesNoValue)
{
    set_debug_flag(1);
    start(alice_scenario().reply("GetResult", error_reply(busy, "no result yet")));
    // Starts from 0, the value of a success, so that the 2 expected below cannot be a leftover.
    atomic_field(ctx()->get_result_value).store(0);
    // An error reply comes too late to change this result: the send worked, so it is 0. The caller
    // learns of the failure from the value 2 once the pending mark is down.
    EXPECT_EQ(dbus_method_getResult(ctx(), prepared_path, nullptr), 0);
    ASSERT_TRUE(client->process_until([&] { return result_pending(ctx()) == 0; })) << daemon->dump();
    EXPECT_EQ(result_value(ctx()), 2);
    EXPECT_TRUE(log.has("get result error:", LOG_DEBUG)) << log.dump();
}

// The handler's own result: a loop of the test sends GetResult and hands
// each reply to call_getResult_cb, keeping what it returned.
struct handler_call {
    // The context travels inside this record because sd-bus passes a callback one userdata
    // pointer, which the record itself takes up.
    auth_ctx *ctx;
    bool called = false;
    int result = 0;
};

// Stands between sd-bus and the handler: the handler's return value goes into the record, where
// the test can read it, and sd-bus is given 0 whatever it was.
int forward_to_handler(sd_bus_message *reply, void *userdata, sd_bus_error *error)
{
    auto *call = static_cast<handler_call *>(userdata);
    call->result = call_getResult_cb(reply, call->ctx, error);
    call->called = true;
    return 0;
}

TEST_F(SessionCalls, GetResultHandlerFailsOnAnErrorReply)
{
    struct handler_case {
        const char *name;
        // The string "0" in the last row must not pass for the number 0, which would mean success;
        // it is treated like an error reply and leaves 2.
        json_value rule;
        bool fails;
        int32_t value;
    } cases[] = {
        {"a value", value_reply("i", json_array({0})), false, 0},
        {"an error", error_reply(busy, "no result yet"), true, 2},
        {"a value of the wrong type", text_reply("0"), true, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(alice_scenario().reply("GetResult", c.rule));
        // This test sends the call itself, so it first puts both fields in the state
        // dbus_method_getResult leaves while a reply is outstanding: value 2, pending 1.
        atomic_field(ctx()->get_result_value).store(2);
        atomic_field(ctx()->result_pending).store(1);
        // The outstanding call keeps a pointer to this local, so the reply has to be handled
        // before the iteration ends.
        handler_call call{ctx()};
        // With a null slot the bus keeps the callback's registration itself, and the null type
        // string means a call without arguments.
        ASSERT_GE(sd_bus_call_method_async(ctx()->bus, nullptr, daemon_name, prepared_path, session_interface,
                                           "GetResult", forward_to_handler, &call, nullptr),
                  0);
        ASSERT_TRUE(client->process_until([&] { return call.called; })) << daemon->dump();
        // Only the sign of the handler's result is fixed, not a particular error number.
        if (c.fails) {
            EXPECT_LT(call.result, 0);
        } else {
            EXPECT_GE(call.result, 0);
        }
        EXPECT_EQ(result_value(ctx()), c.value);
        // The mark has to come down after a failure too, or a caller waiting for it would never
        // finish.
        EXPECT_EQ(result_pending(ctx()), 0);
    }
}

TEST_F(SessionCalls, GetResultThatCannotBeSentLogsAndClearsThePending)
{
    start(alice_scenario());
    atomic_field(ctx()->get_result_value).store(0);
    // Closes the connection but leaves the bus object in place, so the call gets as far as sending
    // and fails there with ENOTCONN.
    sd_bus_close(ctx()->bus);
    EXPECT_EQ(dbus_method_getResult(ctx(), prepared_path, nullptr), 1);
    // Both fields end as after an error reply: the 0 stored above is gone, and no reply is awaited
    // that could never come.
    EXPECT_EQ(result_value(ctx()), 2);
    EXPECT_EQ(result_pending(ctx()), 0);
    // The send reports a status code only: the line says which.
    EXPECT_EQ(texts_at(log, LOG_ERR),
              std::vector<std::string>{
                  "Failed to call 'GetResult' error: System.Error.ENOTCONN, Transport endpoint is not connected"})
        << log.dump();
    EXPECT_EQ(daemon->calls("GetResult").size(), 0u);
}

// An earlier call's 0 (success) must not pass for the answer to the next
// one: until the new reply is read the value is 2.
TEST_F(SessionCalls, GetResultNeverShowsTheValueOfAnEarlierCall)
{
    // The first rule serves one call and answers 0; the second call then gets 1 after 300 ms. The
    // delay keeps that call pending long enough for the loop below to sample the value.
    start(alice_scenario()
              .reply("GetResult", value_reply("i", json_array({0})).set("count", 1))
              .reply("GetResult", value_reply("i", json_array({1})).set("delay_ms", 300)));
    ASSERT_EQ(dbus_method_getResult(ctx(), prepared_path, nullptr), 0);
    ASSERT_TRUE(client->process_until([&] { return result_pending(ctx()) == 0; }));
    ASSERT_EQ(result_value(ctx()), 0);

    ASSERT_EQ(dbus_method_getResult(ctx(), prepared_path, nullptr), 0);
    std::vector<int32_t> seen_while_pending;
    // The condition doubles as a probe: each time it is evaluated with the call still pending, it
    // notes the value a caller would see at that moment.
    ASSERT_TRUE(client->process_until([&] {
        if (result_pending(ctx()) == 0)
            return true;
        seen_while_pending.push_back(result_value(ctx()));
        return false;
    }));
    // Without a sample the loop below would pass having checked nothing.
    EXPECT_FALSE(seen_while_pending.empty());
    for (int32_t value : seen_while_pending)
        EXPECT_EQ(value, 2);
    EXPECT_EQ(result_value(ctx()), 1);
    EXPECT_EQ(daemon->calls("GetResult").size(), 2u);
}

// ---- Status signals ----------------------------------------------------------

struct received_status {
    std::string sender;
    int32_t type;
    int32_t code;
    std::string message;
    // Compares the sender along with the contents, so two signals with equal arguments from
    // different peers are not equal.
    bool operator==(const received_status &) const = default;
};

// Lets gtest print a readable status, sender included, when a comparison of these lists fails.
std::ostream &operator<<(std::ostream &out, const received_status &status)
{
    return out << "Status(" << status.type << ", " << status.code << ", \"" << status.message << "\") from "
               << status.sender;
}

// Copies a signal into a value that outlives the message. If the arguments do not match "iis", the
// text stays empty instead of making the read fail.
received_status read_status(sd_bus_message *signal)
{
    received_status status{};
    const char *sender = sd_bus_message_get_sender(signal);
    // The sender may be null, which std::string cannot be built from.
    status.sender = sender ? sender : "";
    const char *message = nullptr;
    if (sd_bus_message_read(signal, "iis", &status.type, &status.code, &message) >= 0)
        status.message = message;
    // Puts the read position back to the start, since the daemon's signal is read twice: by the
    // filter and by the subscribed handler.
    sd_bus_message_rewind(signal, true);
    return status;
}

// At namespace scope because listen_dbus_signal is given no user pointer to pass on. Nothing
// empties the list, and the exact comparison in the last test relies on its starting empty.
std::vector<received_status> handled;

int record_status(sd_bus_message *signal, void *, sd_bus_error *)
{
    handled.push_back(read_status(signal));
    return 0;
}

// Subscribing must fail while no daemon name has been recorded, because there is then no sender to
// restrict the signals to. Neither a session path nor a successful PreOneKeyLogin without a
// session supplies that name.
TEST_F(SessionCalls, ListenNeedsTheDaemonsUniqueName)
{
    struct listen_case {
        const char *name;
        std::function<void(auth_ctx *)> before;
    } cases[] = {
        {"a fresh context", [](auth_ctx *) {}},
        {"a session path alone", [](auth_ctx *c) { std::strcpy(c->session_path, prepared_path); }},
        {"no session prepared for a one-key login",
         [](auth_ctx *c) { ASSERT_EQ(dbus_method_preOneKeyLogin(c, "alice", c->session_path), 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(alice_scenario());
        c.before(ctx());
        // Confirms the precondition, so that the failure expected next comes from the missing
        // name.
        ASSERT_STREQ(module_state(ctx()).daemon_unique_name, "");
        EXPECT_LT(listen_dbus_signal(ctx(), record_status), 0);
    }
}

// What reached the connection, whoever sent it. Compared with handled, it tells a signal that was
// held back from one that never came.
std::vector<received_status> arrived;

int record_every_status(sd_bus_message *message, void *, sd_bus_error *)
{
    if (sd_bus_message_is_signal(message, session_interface, "Status"))
        arrived.push_back(read_status(message));
    // Returning 0 lets sd-bus go on to the subscribed handler; a positive value would end the
    // processing of the message here.
    return 0;
}

// Any peer may send a Status signal straight to the module's connection;
// only the daemon that answered for the session reaches the handler.
TEST_F(SessionCalls, OnlyTheDaemonsStatusReachesTheHandler)
{
    start(alice_scenario());
    // Authenticate supplies both things the subscription needs: the session path, written into the
    // context, and the unique name of the daemon that answered.
    ASSERT_EQ(dbus_method_authenticate(ctx(), "alice", 3, 1, ctx()->session_path), 0);
    ASSERT_EQ(std::string(module_state(ctx()).daemon_unique_name), daemon->unique_name());
    ASSERT_GE(listen_dbus_signal(ctx(), record_status), 0);
    ASSERT_GE(sd_bus_add_filter(ctx()->bus, nullptr, record_every_status, nullptr), 0);

    // The helper is a separate process under another user, so it has a bus name of its own. It
    // addresses the client directly and copies the session's path and interface, leaving the
    // sender as the difference that counts.
    run_result forged = run({
        .argv = {VORLIX_FORGE_STATUS, client->unique_name(), ctx()->session_path, session_interface, "-1", "0",
                 "forged"},
        .unset_env = {"VORLIX_LOG_FILE"},
        .uid = nobody_uid(),
    });
    ASSERT_EQ(forged.code, 0) << forged.err;
    // The helper prints its bus name on the first line. If there is no newline, find returns npos
    // and the whole output is taken.
    std::string forger = forged.out.substr(0, forged.out.find('\n'));
    ASSERT_FALSE(forger.empty());
    // Sent after the helper has finished, which fixes the order of arrival checked below.
    daemon->emit(ctx()->session_path, 1, 2, "from the daemon");

    const received_status forged_status{forger, -1, 0, "forged"};
    const received_status daemon_status{daemon->unique_name(), 1, 2, "from the daemon"};
    // Waits on the filter's list, because the handler is expected to see one signal and could not
    // show that the forged one had come.
    ASSERT_TRUE(client->process_until([&] { return arrived.size() >= 2; })) << testing::PrintToString(arrived);
    client->process_for(100ms);
    // The forged signal did arrive, before the daemon's; the handler saw only the daemon's.
    EXPECT_EQ(arrived, (std::vector<received_status>{forged_status, daemon_status}));
    EXPECT_EQ(handled, std::vector<received_status>{daemon_status});
}

}  // namespace
