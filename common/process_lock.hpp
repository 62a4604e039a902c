// The module's one process-wide lock. The steps of a call that change what
// the whole process shares (the environment, the locale, the text domain)
// run under it, so that threads authenticating at once do not meet inside
// setenv, setlocale or textdomain. So does the JSON parser, which copies the
// process's locale (json-c's duplocale): glibc measures the copy's names
// before it takes its own lock, and a setlocale in between overruns it.
// Nothing else of a call waits for another.
#pragma once

#include <pthread.h>

#include "common/thread.hpp"

namespace vorlix {

pthread_mutex_t &process_mutex();

// Holds the lock for its scope, with the thread's cancellation held off: the
// steps under it are short, and a cancellation inside them would leave the
// file-system identity or the shared state half changed. The lock is not
// recursive: nothing done under it parses JSON or takes it again.
class process_lock {
public:
    process_lock() = default;
    process_lock(const process_lock &) = delete;
    process_lock &operator=(const process_lock &) = delete;

private:
    cancel_state_guard no_cancel_{PTHREAD_CANCEL_DISABLE};
    mutex_guard lock_{process_mutex()};
};

}  // namespace vorlix
