// SPDX-License-Identifier: LGPL-2.1-or-later
// The event loop's contract with the other threads of a call, on a real
// connection to a private bus: a decision made elsewhere wakes a loop that
// sleeps, work handed over runs where the connection is free for it, and a
// loop that closed or refuses work turns it away without leaving anybody
// waiting.
//
// A fault here mostly shows as a thread that waits for ever. Where one
// could, the test waits a bounded time and then wakes what waits by other
// means, so that the fault fails the case instead of hanging it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <security/pam_modules.h>
#include <systemd/sd-bus.h>

#include "common/thread.hpp"
#include "core/context.hpp"
#include "core/event_loop.hpp"
#include "tests/harness/attempt_context.hpp"
#include "tests/harness/client_context.hpp"
#include "tests/harness/log_capture.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/private_bus.hpp"

using namespace vorlix;
using namespace vorlix::test;

namespace {

// An attempt's context that remembers the thread that opened its loop,
// which is the one to run it.
class looped_context : public attempt_context {
public:
    explicit looped_context(pam_handle_t *pamh) : attempt_context(pamh), owner_(pthread_self()) {}

    pthread_t owner() const { return owner_; }

private:
    pthread_t owner_;
};

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What the loop's record says, read under its lock, only to know when to
// act: the loop's thread sleeps in poll; work waits to be run.
bool loop_sleeps(auth_ctx *ctx)
{
    auth_loop &loop = *module_state(ctx).loop;
    mutex_guard held(loop.lock);
    return loop.sleeping;
}

std::size_t handed_jobs(auth_ctx *ctx)
{
    auth_loop &loop = *module_state(ctx).loop;
    mutex_guard held(loop.lock);
    return loop.jobs.size();
}

// Wakes whoever waits on the loop's condition, as a rescue when the loop
// failed to.
void wake_waiters(auth_ctx *ctx)
{
    auth_loop &loop = *module_state(ctx).loop;
    mutex_guard held(loop.lock);
    pthread_cond_broadcast(&loop.changed);
}

// Something for the loop's connection to read, from another connection: a
// loop that missed its wake-up sees the decision after it. A signal, as the
// bus's policies let anybody send one to a peer.
void poke(const std::string &peer)
{
    sd_bus *other = nullptr;
    ASSERT_GE(sd_bus_open_system(&other), 0);
    bus_ptr owned(other);
    sd_bus_message *signal = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(other, &signal, "/", "org.vorlix.tavu.LoopTest", "Poke"), 0);
    message_ptr owned_signal(signal);
    ASSERT_GE(sd_bus_message_set_destination(signal, peer.c_str()), 0);
    EXPECT_GE(sd_bus_send(other, signal, nullptr), 0);
}

// The processor time a thread of the process has used so far.
std::chrono::microseconds cpu_time(pthread_t thread)
{
    clockid_t clock{};
    timespec used{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &used) != 0) {
        ADD_FAILURE() << "no processor clock for the thread";
        return {};
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(used.tv_sec) +
                                                                 std::chrono::nanoseconds(used.tv_nsec));
}

// The private bus and a PAM handle to log through; each case makes its own
// context, as each call of the module does.
class EventLoop : public ::testing::Test {
protected:
    private_bus bus;
    bare_pam_handle pamh;
    log_capture log;
};

// The loop sleeps in poll while nothing happens, costing no processor time,
// and a decision made on another thread wakes it at once: without a bound
// on the verdict and with one that is far away alike.
TEST_F(EventLoop, ADecisionOnAnotherThreadWakesTheSleepingLoop)
{
    struct bound_case {
        const char *name;
        int timeout;  // the option's, in milliseconds
    } cases[] = {
        {"no bound", 0},
        {"no bound, a negative time-out", -1},
        {"the verdict due in 65 s", 60000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        looped_context ctx(pamh.get());
        const std::string name = ctx.unique_name();
        mark_verification_start(ctx.get());
        std::atomic<bool> returned{false};
        bool rescued = false;
        std::chrono::microseconds cpu_asleep{};
        std::thread decider([&] {
            if (!wait_until([&] { return loop_sleeps(ctx.get()); })) {
                ADD_FAILURE() << "the loop never went to sleep";
            }
            const auto before = cpu_time(ctx.owner());
            std::this_thread::sleep_for(200ms);
            cpu_asleep = cpu_time(ctx.owner()) - before;
            EXPECT_TRUE(decide(ctx.get(), PAM_SUCCESS));
            if (!wait_until([&] { return returned.load(); }, 2s)) {
                rescued = true;
                poke(name);
            }
        });
        run_event_loop(ctx.get(), c.timeout);
        returned = true;
        decider.join();

        EXPECT_FALSE(rescued) << "the decision did not wake the loop within 2 s";
        EXPECT_EQ(current_result(ctx.get()), PAM_SUCCESS) << log.dump();
        EXPECT_LT(cpu_asleep, 20ms) << "the loop spun while nothing happened";
    }
}

// Work handed over by another thread while the loop's thread is busy (here:
// not in the loop yet) waits for it and runs on it, at its next turn; the
// caller returns once the work ran. The loop's own thread runs its work at
// once.
TEST_F(EventLoop, WorkHandedOverWhileTheLoopIsBusyRunsOnTheLoopsThread)
{
    looped_context ctx(pamh.get());
    pthread_t ran_on{};
    std::atomic<bool> ran{false};
    auto work = [&] {
        ran_on = pthread_self();
        ran = true;
    };

    EXPECT_TRUE(run_on_loop(ctx.get(), work));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(pthread_equal(ran_on, ctx.owner()));

    ran = false;
    bool handed = false, ran_when_returned = false;
    std::thread caller([&] {
        handed = run_on_loop(ctx.get(), work);
        ran_when_returned = ran;
    });
    const bool queued = wait_until([&] { return handed_jobs(ctx.get()) == 1; });
    EXPECT_TRUE(queued) << "the work was not handed to the loop";
    EXPECT_FALSE(ran) << "the work ran beside the busy loop";
    run_loop_jobs(ctx.get());
    caller.join();

    EXPECT_TRUE(handed);
    EXPECT_TRUE(ran_when_returned);
    EXPECT_TRUE(pthread_equal(ran_on, ctx.owner()));
}

// While the loop sleeps it lends its connection: work handed over runs on
// the calling thread, where it may use the connection (a real call to the
// bus here) and hand over more work, which runs at once. What work leaves
// on the connection's queue (as a call leaves a message that came before
// its reply) is the loop's to dispatch once the connection is given back:
// the give-back wakes the loop, where nothing else may.
TEST_F(EventLoop, WorkHandedOverWhileTheLoopSleepsRunsWithTheLentConnection)
{
    looped_context ctx(pamh.get());
    const std::string name = ctx.unique_name();
    sd_bus_slot *slot = nullptr;
    ASSERT_GE(sd_bus_add_filter(
                  ctx->bus, &slot,
                  [](sd_bus_message *message, void *data, sd_bus_error *) {
                      if (sd_bus_message_is_signal(message, "org.vorlix.tavu.LoopTest", "Left"))
                          decide(static_cast<auth_ctx *>(data), PAM_SUCCESS);
                      return 0;
                  },
                  ctx.get()),
              0);
    slot_ptr filter(slot);

    std::atomic<bool> returned{false};
    bool called = false, nested_at_once = false, left = false, rescued = false;
    std::thread caller([&] {
        const pthread_t self = pthread_self();
        // Runs work with the connection lent to this thread. Between two
        // looks the loop may wake for what arrives and run the work itself,
        // as it should: then look again.
        auto lent = [&](const std::function<void()> &work) {
            for (int attempt = 0; attempt < 50; ++attempt) {
                if (!wait_until([&] { return loop_sleeps(ctx.get()); }))
                    return false;
                bool here = false;
                EXPECT_TRUE(run_on_loop(ctx.get(), [&] {
                    here = pthread_equal(pthread_self(), self);
                    if (here)
                        work();
                }));
                if (here)
                    return true;
            }
            return false;
        };
        called = lent([&] {
            bus_error error;
            sd_bus_message *reply = nullptr;
            const int status = sd_bus_call_method(ctx->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId", error.get(), &reply, "");
            message_ptr owned_reply(reply);
            const char *id = nullptr;
            EXPECT_GE(status, 0) << error.name();
            EXPECT_TRUE(status >= 0 && sd_bus_message_read(reply, "s", &id) > 0 && id && *id);
            run_on_loop(ctx.get(), [&] { nested_at_once = pthread_equal(pthread_self(), self); });
        });
        // Nothing arrives on the connection for this one.
        left = lent([&] {
            sd_bus_message *message = nullptr;
            ASSERT_GE(sd_bus_message_new_signal(ctx->bus, &message, "/", "org.vorlix.tavu.LoopTest", "Left"), 0);
            message_ptr owned(message);
            ASSERT_GE(sd_bus_message_seal(message, UINT32_MAX, 0), 0);
            ASSERT_GE(sd_bus_enqueue_for_read(ctx->bus, message), 0);
        });
        if (!left) {
            decide(ctx.get(), PAM_ABORT);
            return;
        }
        if (!wait_until([&] { return returned.load(); }, 2s)) {
            rescued = true;
            poke(name);
        }
    });
    run_event_loop(ctx.get(), 0);
    returned = true;
    caller.join();

    EXPECT_TRUE(called) << "the sleeping loop did not lend its connection";
    EXPECT_TRUE(nested_at_once);
    EXPECT_TRUE(left) << "the sleeping loop did not lend its connection";
    EXPECT_FALSE(rescued) << "what the work left queued waited for something else to arrive";
    EXPECT_EQ(current_result(ctx.get()), PAM_SUCCESS);
}

// A loop that closed, or refuses the token thread's work for now, turns
// handed work away: a caller that was waiting for the loop's thread is let
// go, a later one returns at once, and neither work runs. Accepted again,
// work runs as before.
TEST_F(EventLoop, AClosedOrRefusingLoopTurnsHandedWorkAway)
{
    struct stop_case {
        const char *name;
        void (*stop)(auth_ctx *);
        void (*resume)(auth_ctx *);  // null: for good
    } cases[] = {
        {"closed", close_loop, nullptr},
        {"refusing", refuse_handed_work, accept_handed_work},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        looped_context ctx(pamh.get());
        std::atomic<int> runs{0};
        auto work = [&] { ++runs; };
        // Hands work over from another thread, first waiting until it is
        // queued and then stopping the loop when asked to; true when it was
        // accepted. A caller left waiting past the bound fails the case and
        // is let go by a turn of the loop and a wake-up.
        auto hand_over = [&](bool wait_for_queue) {
            std::atomic<bool> returned{false};
            bool accepted = false;
            std::thread caller([&] {
                accepted = run_on_loop(ctx.get(), work);
                returned = true;
            });
            if (wait_for_queue) {
                EXPECT_TRUE(wait_until([&] { return handed_jobs(ctx.get()) == 1; }));
                c.stop(ctx.get());
            }
            const bool let_go = wait_until([&] { return returned.load(); }, 2s);
            if (!let_go) {
                run_loop_jobs(ctx.get());
                wake_waiters(ctx.get());
            }
            caller.join();
            EXPECT_TRUE(let_go) << "the caller was left waiting";
            return let_go && accepted;
        };

        EXPECT_FALSE(hand_over(true)) << "a caller that was waiting";
        EXPECT_FALSE(hand_over(false)) << "a later caller";
        run_loop_jobs(ctx.get());
        EXPECT_EQ(runs, 0);

        if (c.resume) {
            c.resume(ctx.get());
            std::thread caller([&] { EXPECT_TRUE(run_on_loop(ctx.get(), work)); });
            EXPECT_TRUE(wait_until([&] { return handed_jobs(ctx.get()) == 1; }));
            run_loop_jobs(ctx.get());
            caller.join();
            EXPECT_EQ(runs, 1);
        }
    }
}

// The token thread waits on the loop for what it needs: a notification
// makes it look again, and it is let go when the loop closes or refuses its
// work, though what it waits for never comes.
TEST_F(EventLoop, AWaiterIsLetGoWhenNotifiedOrWhenTheLoopStops)
{
    struct wake_case {
        const char *name;
        bool make_ready;
        void (*wake)(auth_ctx *);
    } cases[] = {
        {"ready, then notified", true, notify_loop},
        {"the loop closed", false, close_loop},
        {"the loop refusing", false, refuse_handed_work},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        looped_context ctx(pamh.get());
        std::atomic<bool> ready{false}, returned{false};
        std::atomic<int> looks{0};
        std::thread waiter([&] {
            wait_on_loop(ctx.get(), [&] {
                ++looks;
                return ready.load();
            });
            returned = true;
        });
        // The waiter looks under the loop's lock and sleeps without letting
        // go of it in between: once it has looked, the wake below, which
        // takes the lock, finds it asleep.
        EXPECT_TRUE(wait_until([&] { return looks.load() >= 1; }));
        if (c.make_ready)
            ready = true;
        c.wake(ctx.get());
        const bool let_go = wait_until([&] { return returned.load(); }, 2s);
        if (!let_go) {
            ready = true;
            wake_waiters(ctx.get());
        }
        waiter.join();
        EXPECT_TRUE(let_go) << "the waiter was left waiting";
        EXPECT_GE(looks, c.make_ready ? 2 : 1);
    }
}

}  // namespace
