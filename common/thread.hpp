// Guards for the pthread primitives the module shares between its threads.
#pragma once

#include <pthread.h>
#include <signal.h>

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

// Sets the calling thread's cancellation state (PTHREAD_CANCEL_ENABLE or
// PTHREAD_CANCEL_DISABLE) for its scope, and puts the previous one back.
class cancel_state_guard {
public:
    explicit cancel_state_guard(int state) { pthread_setcancelstate(state, &previous_); }
    ~cancel_state_guard() { pthread_setcancelstate(previous_, nullptr); }
    cancel_state_guard(const cancel_state_guard &) = delete;
    cancel_state_guard &operator=(const cancel_state_guard &) = delete;

private:
    int previous_;
};

// Holds the calling thread's signals back for its scope. A signal whose
// handler runs while sd-bus waits for a reply makes the synchronous call
// fail with EINTR, and a method call once sent cannot simply be sent again.
// Signals that come meanwhile go to another thread of the host or wait, and
// are delivered when the previous mask is back: after at most the call's
// own bounded wait. Thread cancellation is not held back (glibc keeps its
// signal out of every mask).
class signals_held {
public:
    signals_held()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
    ~signals_held() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;

private:
    sigset_t previous_;
};

}  // namespace vorlix
