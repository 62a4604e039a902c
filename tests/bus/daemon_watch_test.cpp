// SPDX-License-Identifier: LGPL-2.1-or-later
// The watch on the daemon's bus name, on an attempt's own connection to a
// private bus with the test daemon on it: it begins only while the daemon
// the attempt talks to owns the name, the name losing that owner ends the
// attempt, and a NameOwnerChanged that another peer sends decides nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <security/pam_appl.h>
#include <syslog.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/batch.hpp"
#include "bus/call.hpp"
#include "bus/daemon_watch.hpp"
#include "common/text.hpp"
#include "core/context.hpp"
#include "core/event_loop.hpp"
#include "tests/harness/attempt_context.hpp"
#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/log_capture.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/test_daemon.hpp"

using namespace vorlix;
using namespace vorlix::test;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Matcher;
using testing::StartsWith;

namespace {

Matcher<std::vector<std::string>> no_lines(const std::string &)
{
    return IsEmpty();
}

std::string left_line(const std::string &daemon)
{
    return "the authentication daemon " + daemon + " left the bus";
}

// An attempt that knows the daemon: the sender of its first reply.
struct watch_setup {
    watch_setup() { copy_cut(module_state(ctx.get()).daemon_unique_name, daemon->unique_name().c_str()); }

    // Waits until the bus has let the daemon's name go.
    void wait_until_unowned() const
    {
        const bus_ptr own = bus.connect();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            bus_error error;
            sd_bus_message *raw = nullptr;
            ASSERT_GE(sd_bus_call_method(own.get(), bus_driver.destination, bus_driver.path, bus_driver.interface,
                                         "NameHasOwner", error.get(), &raw, "s", daemon_name),
                      0);
            const message_ptr reply(raw);
            int owned = 0;
            ASSERT_GE(sd_bus_message_read(reply.get(), "b", &owned), 0);
            if (!owned)
                return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the daemon's name is still owned";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The watch as the attempt begins it, its signals handled by the watch's
    // own handler.
    bool begin_watch() const
    {
        set_queued_signal_handler(ctx.get(), on_name_owner_changed);
        call_batch batch(ctx.get(), call_batch::sending::pipelined);
        add_daemon_watch(batch, ctx.get());
        return take_daemon_watch(ctx.get(), batch);
    }

    // Handles what has reached the connection by now, as the attempt's
    // loop does: a round trip to the bus first, so that what it routed
    // before has arrived, then the connection's messages and the signals
    // that wait for the loop.
    void handle_what_arrived() const
    {
        bus_error error;
        sd_bus_message *raw = nullptr;
        ASSERT_GE(sd_bus_call_method(ctx->bus, bus_driver.destination, bus_driver.path, bus_driver.interface, "GetId",
                                     error.get(), &raw, ""),
                  0);
        sd_bus_message_unref(raw);
        while (sd_bus_process(ctx->bus, nullptr) > 0 || handle_queued_signal(ctx.get())) {
        }
    }

    // The attempt's loop, its verdict overdue 5 s after now.
    void run_loop() const
    {
        mark_verification_start(ctx.get());
        run_event_loop(ctx.get(), 1);
    }

    private_bus bus;
    std::unique_ptr<test_daemon> daemon = std::make_unique<test_daemon>(daemon_scenario().user("alice", "pw"));
    log_capture log;
    bare_pam_handle pamh;
    attempt_context ctx{pamh.get()};
};

// The watch begins only while the daemon the attempt talks to owns its
// name: the daemon may have gone, or been replaced, before it began. A
// match the bus refuses has no line here: the attempt writes its own.
TEST(DaemonWatch, BeginsOnlyWhileTheDaemonOwnsItsName)
{
    struct begin_case {
        const char *name;
        std::function<void(watch_setup &)> before;
        bool begun;
        // Every LOG_ERR line, given the name of the daemon the attempt knows.
        std::function<Matcher<std::vector<std::string>>(const std::string &)> errors;
    } cases[] = {
        {"the daemon owns its name", [](watch_setup &) {}, true, no_lines},
        {"the daemon has gone",
         [](watch_setup &setup) {
             setup.daemon->kill();
             setup.wait_until_unowned();
         },
         false,
         // The bus's own text follows.
         [](const std::string &) {
             return ElementsAre(StartsWith("Failed to call 'GetNameOwner': org.freedesktop.DBus.Error.NameHasNoOwner, "));
         }},
        {"another daemon owns it now",
         [](watch_setup &setup) {
             setup.daemon->kill();
             setup.wait_until_unowned();
             setup.daemon = std::make_unique<test_daemon>(daemon_scenario().user("alice", "pw"));
         },
         false, [](const std::string &known) { return ElementsAre(left_line(known)); }},
        {"the bus refuses the match",
         [](watch_setup &setup) { setup.bus.set_limit("max_match_rules_per_connection", 0); }, false, no_lines},
    };
    for (const begin_case &c : cases) {
        SCOPED_TRACE(c.name);
        watch_setup setup;
        const std::string known = setup.daemon->unique_name();
        c.before(setup);
        if (testing::Test::HasFatalFailure())
            return;
        EXPECT_EQ(setup.begin_watch(), c.begun);
        EXPECT_THAT(texts_at(setup.log, LOG_ERR), c.errors(known)) << setup.log.dump();
        EXPECT_EQ(current_result(setup.ctx.get()), result_pending_value);
    }
}

// The daemon ending while the attempt waits for its verdict ends the
// attempt at once, with one line that names it.
TEST(DaemonWatch, TheDaemonLeavingTheBusEndsTheAttempt)
{
    watch_setup setup;
    ASSERT_TRUE(setup.begin_watch()) << setup.log.dump();
    const std::string known = setup.daemon->unique_name();
    setup.daemon->kill();
    setup.run_loop();
    EXPECT_EQ(current_result(setup.ctx.get()), PAM_ABORT);
    EXPECT_EQ(texts_at(setup.log, LOG_ERR), std::vector<std::string>{left_line(known)}) << setup.log.dump();
}

// Another user's program sends the attempt's connection a NameOwnerChanged
// that says the daemon's name has lost its owner: unicast, it reaches the
// connection whatever the match says. Neither the handler on its own (here
// also given every NameOwnerChanged of the bus, of other names) nor the
// watch as the attempt has it takes it for the bus's word, and the watch
// still ends the attempt when the daemon does leave.
TEST(DaemonWatch, AForgedNameOwnerChangedDecidesNothing)
{
    struct forgery_case {
        const char *name;
        bool whole_watch;  // otherwise a match of the test's own hands every NameOwnerChanged to the handler
    } cases[] = {
        {"the handler", false},
        {"the watch", true},
    };
    for (const forgery_case &c : cases) {
        SCOPED_TRACE(c.name);
        watch_setup setup;
        slot_ptr handler_alone;
        if (c.whole_watch) {
            ASSERT_TRUE(setup.begin_watch()) << setup.log.dump();
        } else {
            sd_bus_slot *raw = nullptr;
            ASSERT_GE(sd_bus_match_signal(setup.ctx->bus, &raw, bus_driver.destination, bus_driver.path,
                                          bus_driver.interface, "NameOwnerChanged", on_name_owner_changed,
                                          setup.ctx.get()),
                      0);
            handler_alone.reset(raw);
        }
        const std::string known = setup.daemon->unique_name();
        const run_result forged = run({
            .argv = {VORLIX_FORGE_STATUS, "--name-owner-changed", setup.ctx.unique_name(), daemon_name, known, ""},
            .unset_env = {"VORLIX_LOG_FILE"},
            .uid = nobody_uid(),
        });
        ASSERT_EQ(forged.code, 0) << forged.err;
        setup.handle_what_arrived();
        EXPECT_EQ(current_result(setup.ctx.get()), result_pending_value);
        EXPECT_EQ(texts_at(setup.log, LOG_ERR), std::vector<std::string>{}) << setup.log.dump();

        setup.daemon->kill();
        setup.run_loop();
        EXPECT_EQ(current_result(setup.ctx.get()), PAM_ABORT);
        EXPECT_EQ(texts_at(setup.log, LOG_ERR), std::vector<std::string>{left_line(known)}) << setup.log.dump();
    }
}

}  // namespace
