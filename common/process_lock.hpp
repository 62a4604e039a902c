// SPDX-License-Identifier: LGPL-2.1-or-later
// The module's one process-wide lock, and what a fork of the host waits
// for.
//
// glibc makes its own locks ready for a forked child only in part: not the
// lock of its syslog, nor those of the time zone and the locale. A child
// forked while a thread was inside one of them inherits it held and waits
// for ever at its first use. So every step of the module that takes such a
// lock of the library's runs under this one, and a fork waits until it is
// free; the child starts with it free.
//
// It guards:
// - every log line of the module (core/log.hpp, and the GM helpers' own
//   writer), for syslog's lock and the time zone's;
// - the unlock time's conversion (flow/limits.cpp), for the time zone's;
// - the sends of the module's threads (bus/call.cpp), for a table that
//   libsystemd keys without a lock of its own.
//
// The module changes nothing of the process's locale, environment or text
// domain, and its JSON parse copies no locale (common/json.cpp): none of
// those steps needs it.
//
// Each is short and waits for nothing else: no user lookup, file read, bus
// call or conversation runs under it, and nothing done under it takes it
// again. The lock is not recursive. Every wait for it is bounded
// (lock_wait): a holder that does not come back (a log daemon that stops
// reading, a host's own fork handler waiting for a thread that waits here)
// lets the step, or the fork, go on without it rather than hold the host up
// for ever.
#pragma once

#include <pthread.h>

#include <chrono>

#include "common/thread.hpp"

namespace vorlix {

inline constexpr std::chrono::seconds lock_wait{1};

pthread_mutex_t &process_mutex();

// Holds the lock for its scope, with the thread's cancellation off: a
// cancellation inside the steps under it would leave them half done (and
// syslog, a cancellation point, with its own lock held).
class process_lock {
public:
    process_lock();
    ~process_lock();
    process_lock(const process_lock &) = delete;
    process_lock &operator=(const process_lock &) = delete;

private:
    cancellation_scope no_cancel_{cancellation_scope::waits::not_cancellable};
    bool held_;
};

}  // namespace vorlix
