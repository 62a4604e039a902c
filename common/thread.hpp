// SPDX-License-Identifier: LGPL-2.1-or-later
// Guards for the pthread primitives the module shares between its threads,
// and the rule for thread cancellation.
//
// The module lives in the host's threads. A cancellation acted on inside a
// release, a destructor or the bus library would leave a resource half
// released, end the process (a destructor is noexcept) or leave the
// library's own references behind. So the module runs with cancellation
// off, and lets it through only where it waits: in the application's
// conversation, in the waits for the bus, and in the user lookup.
#pragma once

#include <pthread.h>

namespace vorlix {

// Holds a mutex for its scope. Also unlocks when a cancelled
// pthread_cond_wait unwinds: the wait has taken the mutex back by then.
class mutex_guard {
public:
    explicit mutex_guard(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~mutex_guard() { pthread_mutex_unlock(&mutex_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

private:
    pthread_mutex_t &mutex_;
};

// Cancellation off for the scope of an entry into the module. With
// waits::cancellable, the cancellation points inside put back the state
// the thread came in with (the host's own, or enabled on the module's
// token thread); with waits::not_cancellable they leave it off (a
// teardown, which must run to its end). A scope inside another keeps the
// outer scope's choice unless it forbids cancellation.
class cancellation_scope {
public:
    enum class waits { cancellable, not_cancellable };
    explicit cancellation_scope(waits kind);
    ~cancellation_scope();
    cancellation_scope(const cancellation_scope &) = delete;
    cancellation_scope &operator=(const cancellation_scope &) = delete;

private:
    int previous_state_;
    int outer_wait_state_;
};

// A wait where the thread may be cancelled: the state the enclosing
// cancellation_scope allows, for the scope of the wait. Outside any scope
// (an exported function called by another program) the caller's state
// stays as it is.
class cancellation_point {
public:
    cancellation_point();
    ~cancellation_point();
    cancellation_point(const cancellation_point &) = delete;
    cancellation_point &operator=(const cancellation_point &) = delete;

private:
    int previous_state_ = -1;
};

}  // namespace vorlix
