// The module's one process-wide lock. The steps of a call that change what
// the whole process shares (the environment, the locale, the text domain)
// run under it, so that threads authenticating at once do not meet inside
// setenv, setlocale or textdomain. So does the JSON parser, which copies the
// process's locale (json-c's duplocale): glibc measures the copy's names
// before it takes its own lock, and a setlocale in between overruns it.
// Nothing that can wait long (a user lookup, a file read, the bus) runs
// under it, and nothing else of a call waits for another.
//
// A fork waits until the lock is free and the child starts with it free,
// so that a child forked while another thread holds it can make its own
// attempt.
#pragma once

#include <pthread.h>

#include "common/thread.hpp"

namespace vorlix {

pthread_mutex_t &process_mutex();

// Holds the lock for its scope, with the thread's cancellation off: a
// cancellation inside the steps under it would leave the shared state half
// changed. The lock is not recursive: nothing done under it parses JSON or
// takes it again.
class process_lock {
public:
    process_lock() = default;
    process_lock(const process_lock &) = delete;
    process_lock &operator=(const process_lock &) = delete;

private:
    cancellation_scope no_cancel_{cancellation_scope::waits::not_cancellable};
    mutex_guard lock_{process_mutex()};
};

}  // namespace vorlix
