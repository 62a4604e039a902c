// SPDX-License-Identifier: LGPL-2.1-or-later
// The event loop of a call, on the application's thread, and the hand-over
// of the token thread's bus work to it.
//
// The loop sleeps until something happens: the connection has input or
// output to do, the library's next time-out comes, the verdict is overdue,
// or another thread wakes it (an eventfd polled beside the bus descriptor:
// work handed over, the connection given back, a decision made). An open
// prompt costs no wake-up at all.
//
// An sd-bus connection is for one thread at a time. While the loop sleeps
// in poll it does not touch the connection, and lends it: the token thread
// runs its bus operation itself then, and the loop waits for it to end
// before it uses the connection again. Otherwise the token thread hands the
// operation to the loop, which runs it between two processing steps and
// wakes up for it at once (an eventfd polled beside the bus descriptor).
// Either way the loop is woken afterwards, to read the connection's events
// and time-out again. Both threads sleep in poll or on a condition
// variable.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include <systemd/sd-bus.h>

#include <vorlix/context.h>

#include "common/handle.hpp"
#include "common/unique_fd.hpp"

struct auth_loop {
    auth_loop();
    ~auth_loop();
    auth_loop(const auth_loop &) = delete;
    auth_loop &operator=(const auth_loop &) = delete;

    struct job {
        std::function<void()> work;
        bool done = false;
    };

    // A Status signal that waits for the loop.
    struct queued_signal {
        vorlix::handle<sd_bus_message, sd_bus_message_unref> message;
        std::size_t bytes;      // of its text
        bool note;              // it decides nothing (a tip, progress, an ignored code)
        bool recorded_failure;  // a method's failure that the session will record
    };

    vorlix::unique_fd wake;  // readable when jobs wait or a waiter must look again
    pthread_t owner;         // the thread that runs the loop
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    std::deque<job *> jobs;
    // Signals that wait for the loop, and what it runs on each; bounded
    // (queue_signal).
    std::deque<queued_signal> signals;
    std::size_t queued_bytes = 0;
    std::size_t queued_notes = 0;
    std::size_t queued_note_bytes = 0;
    int32_t queued_failures = 0;
    bool queue_ended = false;  // what comes now would never be handled: nothing more is queued
    std::size_t dropped = 0;   // notes dropped for want of room, and their texts' bytes
    std::size_t dropped_bytes = 0;
    sd_bus_message_handler_t signal_handler = nullptr;
    bool closed = false;
    bool refusing = false;            // the token thread's work is refused for now
    bool sleeping = false;            // the loop's thread is in poll, away from the connection
    bool lent = false;                // meanwhile another thread uses the connection
    uint64_t verification_start = 0;  // CLOCK_MONOTONIC microseconds of the latest Start
};

namespace vorlix {

// Creates the loop of ctx on the calling thread; false when no eventfd could be had.
bool open_loop(auth_ctx *ctx);
// Refuses further work and fails what waits, so that no thread waits on a
// loop that has stopped.
void close_loop(auth_ctx *ctx);
// Releases a closed loop, once no other thread can use it.
void release_loop(auth_ctx *ctx);

// Fails what the token thread waits for and refuses its further work, as
// closing does, until accept_handed_work: for a token thread that is being
// stopped while the loop goes on.
void refuse_handed_work(auth_ctx *ctx);
void accept_handed_work(auth_ctx *ctx);

// Runs work with the connection: at once on the loop's thread or when there
// is no loop; on the calling thread while the loop sleeps; otherwise on the
// loop's thread, waiting (not cancellable) until it ran. False when the
// loop was closing or refusing and work did not run.
bool run_on_loop(auth_ctx *ctx, const std::function<void()> &work);

// Waits, cancellable, until ready() holds or the loop closes; notify_loop
// makes the waiter look again.
void wait_on_loop(auth_ctx *ctx, const std::function<bool()> &ready);
// Tells a waiter of wait_on_loop to look again.
void notify_loop(auth_ctx *ctx);

// Runs the event loop of ctx until its result is decided: dispatches the
// connection's replies, handles the queued signals one at a time, runs the
// token thread's bus work, and sleeps while there is nothing to do. With a
// positive timeout (the option's, in milliseconds) the daemon's verdict is
// due that long and 5 s more after each verification's Start, then the
// result is PAM_ABORT; otherwise the wait is left to the daemon.
void run_event_loop(auth_ctx *ctx, int timeout);

// One wait of the event loop: until the connection has something to do, the
// library's next time-out, another thread wakes the loop, or at most
// max_usec have passed (UINT64_MAX: no limit of its own). Returns
// sd_bus_wait's kind of status (negative errno on failure).
int wait_loop(auth_ctx *ctx, uint64_t max_usec);
// Runs the jobs that were handed over.
void run_loop_jobs(auth_ctx *ctx);

// Signals that the loop handles itself, between two processing steps
// rather than inside sd_bus_process: their handling calls the daemon and
// converses, and neither may happen inside the library's dispatch (it
// cannot process the connection there, and a cancellation there would
// leave the library's own references behind). queue_signal is the match's
// handler of the session's Status signal, with the context as its user
// data; the handler that set_queued_signal_handler names runs later on each
// signal, in the order they came, with the same user data.
//
// While a call waits for its reply the loop handles no signal, so the
// queue is bounded (event_loop.cpp): tips and notes beyond their share are
// dropped (one line when the loop closes says how many), nothing is queued
// once a signal that ends the attempt waits, and a daemon that sends more
// signals that may decide than the queue holds ends the attempt.
int queue_signal(sd_bus_message *signal, void *userdata, sd_bus_error *);
// The same for the bus's own signals (the watch on the daemon's name): only
// those the bus itself sent are queued, and none is dropped: without room
// left the attempt ends, as for a Status signal that may decide.
int queue_bus_signal(sd_bus_message *signal, void *userdata, sd_bus_error *);
void set_queued_signal_handler(auth_ctx *ctx, sd_bus_message_handler_t handler);
// Runs the handler on the oldest signal that waits; false when none did.
bool handle_queued_signal(auth_ctx *ctx);

// Notes that a verification was started now: the wait for the daemon's
// verdict is bounded from there.
void mark_verification_start(auth_ctx *ctx);

}  // namespace vorlix
