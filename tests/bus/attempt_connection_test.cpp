// SPDX-License-Identifier: LGPL-2.1-or-later
// Requests on an attempt's own connection (a context with the event loop
// the attempt opens with it), through the module's inner parts: their waits
// process the connection, so a signal of the host fails none of them, and
// a batch holds requests to the bus driver beside the daemon's.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <cstring>
#include <string>

#include <vorlix/bus.h>

#include "bus/batch.hpp"
#include "bus/session/object.hpp"
#include "tests/harness/attempt_context.hpp"
#include "tests/harness/client_context.hpp"
#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/test_daemon.hpp"

using namespace vorlix;
using namespace vorlix::test;

namespace {

extern "C" void on_tick(int)
{
}

int ignore_status(sd_bus_message *, void *, sd_bus_error *)
{
    return 0;
}

// listen_dbus_signal waits for the bus to take the match as the attempt's
// other requests wait: a host timer that interrupts every wait fails none.
TEST(AttemptConnection, ListenDbusSignalWaitsThroughTheHostsSignals)
{
    private_bus bus;
    test_daemon daemon(daemon_scenario()
                           .user("alice", "pw")
                           .session(prepared_path, "alice")
                           .set("pre_one_key_login", prepared_path));
    bare_pam_handle pamh;
    attempt_context ctx(pamh.get());
    ASSERT_EQ(dbus_method_preOneKeyLogin(ctx.get(), "alice", ctx->session_path), 0);

    struct sigaction action {}, before {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_tick;  // no SA_RESTART: every interrupted wait sees EINTR
    ASSERT_EQ(sigaction(SIGALRM, &action, &before), 0);
    const itimerval every{{0, 100}, {0, 100}}, off{};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
    int failed = 0;
    for (int i = 0; i < 200; ++i)
        failed += listen_dbus_signal(ctx.get(), ignore_status) != 0;
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &before, nullptr);
    EXPECT_EQ(failed, 0);
}

struct owner_change {
    int seen = 0;
};

int on_owner_changed(sd_bus_message *, void *userdata, sd_bus_error *)
{
    ++static_cast<owner_change *>(userdata)->seen;
    return 0;
}

// One batch: a match and GetNameOwner, the bus driver's, and a property of
// the daemon's session, sent together and taken in order. The match stays
// the connection's after the batch.
TEST(AttemptConnection, ABatchHoldsTheBusDriversRequestsBesideTheDaemons)
{
    private_bus bus;
    test_daemon daemon(daemon_scenario().user("alice", "pw").session(prepared_path, "alice"));
    bare_pam_handle pamh;
    attempt_context ctx(pamh.get());
    owner_change changed;
    {
        call_batch batch(ctx.get(), call_batch::sending::pipelined);
        batch.add(request::match(ctx->bus,
                                 "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                                 "arg0='org.vorlix.tavu.Authenticate1'",
                                 on_owner_changed, &changed));
        batch.add(bus_driver, "GetNameOwner", "s", daemon_name);
        add_property_get(batch, session_object(prepared_path), "Username");

        bus_error error;
        message_ptr reply;
        EXPECT_GE(batch.take(error, reply), 0) << error.name();
        EXPECT_GE(batch.take(error, reply), 0) << error.name();
        const char *owner = nullptr;
        ASSERT_GE(sd_bus_message_read(reply.get(), "s", &owner), 0);
        EXPECT_EQ(owner, daemon.unique_name());
        handle<char, std::free> user;
        EXPECT_GE(take_property_string(batch, error, user), 0) << error.name();
        EXPECT_STREQ(user.get(), "alice");
    }
    daemon.kill();
    EXPECT_TRUE(ctx.process_until([&] { return changed.seen > 0; }));
}

}  // namespace
