// SPDX-License-Identifier: LGPL-2.1-or-later
// Whether a debug line is written: when the call of the module that runs on
// the thread was given the debug option, or when the caller's own switch is
// on. The switch is one byte for the whole process, which only the callers
// of the exported interface write (set_debug_flag); the option belongs to
// one call and lives on the threads that work for it, so that it ends with
// the call, whatever becomes of the handle: libpam may never end a handle
// whose thread was cancelled inside the next module.
#include <atomic>
#include <cstdarg>
#include <cstdint>

#include <vorlix/context.h>

#include "core/log.hpp"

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
