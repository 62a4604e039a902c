// SPDX-License-Identifier: LGPL-2.1-or-later
// The module's log lines: the one writer that every pam_syslog and
// pam_vsyslog call of the module is linked to, and the debug-only lines.
//
// A debug line is written when the call of the module that runs on the
// thread was given the debug option, or when the caller's own switch is on.
// The switch is one byte for the whole process, which only the callers
// of the exported interface write (set_debug_flag); the option belongs to
// one call and lives on the threads that work for it, so that it ends with
// the call, whatever becomes of the handle: libpam may never end a handle
// whose thread was cancelled inside the next module.
#include "core/log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>

#include <vorlix/context.h>

#include "common/process_lock.hpp"

// libpam's own writers, as the linker names them once it has put the
// wrappers below in their place.
extern "C" void __real_pam_vsyslog(const pam_handle_t *pamh, int priority, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

namespace vorlix {

void log_vline(const pam_handle_t *pamh, int priority, const char *format, va_list args)
{
    const int caller_errno = errno;  // for %m
    process_lock no_fork_meanwhile;
    errno = caller_errno;
    __real_pam_vsyslog(pamh, priority, format, args);
}

}  // namespace vorlix

extern "C" void __wrap_pam_vsyslog(const pam_handle_t *pamh, int priority, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
extern "C" void __wrap_pam_syslog(const pam_handle_t *pamh, int priority, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

extern "C" void __wrap_pam_vsyslog(const pam_handle_t *pamh, int priority, const char *format, va_list args)
{
    vorlix::log_vline(pamh, priority, format, args);
}

extern "C" void __wrap_pam_syslog(const pam_handle_t *pamh, int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vorlix::log_vline(pamh, priority, format, args);
    va_end(args);
}

namespace {

// Relaxed order is enough: nothing else is published through it.
std::atomic<uint8_t> caller_switch{0};

thread_local bool call_option = false;

}  // namespace

extern "C" void set_debug_flag(int flag)
{
    caller_switch.store(static_cast<uint8_t>(flag & 0xff), std::memory_order_relaxed);
}

extern "C" uint8_t get_debug_flag(void)
{
    return caller_switch.load(std::memory_order_relaxed);
}

namespace vorlix {

call_debug_option::call_debug_option(bool on) : outer_(call_option)
{
    call_option = on;
}

call_debug_option::~call_debug_option()
{
    call_option = outer_;
}

bool call_debug_on()
{
    return call_option;
}

void debug_log(const pam_handle_t *pamh, const char *format, ...)
{
    if (!call_option && !get_debug_flag())
        return;
    va_list args;
    va_start(args, format);
    log_vline(pamh, LOG_DEBUG, format, args);
    va_end(args);
}

}  // namespace vorlix
