// SPDX-License-Identifier: LGPL-2.1-or-later
#include "common/process_lock.hpp"

#include <time.h>

namespace vorlix {
namespace {

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

// The wait is measured on the clock that pthread_mutex_timedlock takes
// (the thread sanitizer knows no other); a step of the wall clock only
// moves the bound, and only while the lock stays held.
bool lock_within(pthread_mutex_t &lock, std::chrono::seconds wait)
{
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(wait.count());
    return pthread_mutex_timedlock(&lock, &deadline) == 0;
}

// Whether the fork that this thread is making took the lock. Two threads
// may fork at once: each lets go of what it took, in parent and child.
thread_local bool taken_for_fork = false;

void take_before_fork()
{
    taken_for_fork = lock_within(mutex, lock_wait);
}

void free_after_fork()
{
    if (taken_for_fork)
        pthread_mutex_unlock(&mutex);
    taken_for_fork = false;
}

// Registered once, when the lock is first used; the module is never
// unloaded, so the handlers stay valid.
int register_fork_handlers()
{
    return pthread_atfork(take_before_fork, free_after_fork, free_after_fork);
}

}  // namespace

pthread_mutex_t &process_mutex()
{
    [[maybe_unused]] static const int registered = register_fork_handlers();
    return mutex;
}

process_lock::process_lock() : held_(lock_within(process_mutex(), lock_wait)) {}

process_lock::~process_lock()
{
    if (held_)
        pthread_mutex_unlock(&mutex);
}

}  // namespace vorlix
