// SPDX-License-Identifier: LGPL-2.1-or-later
// Log lines of the PAM side. Failures are written with pam_syslog directly;
// debug-only lines go through debug_log, the one place that asks whether
// they are wanted.
//
// Every line is written under the process lock (common/process_lock.hpp),
// which a fork of the host waits for: glibc's syslog holds a lock of its own
// while it writes, and a child forked while one of the module's threads was
// inside a line would wait for ever at its own first line. The module's code
// calls pam_syslog and pam_vsyslog as libpam declares them; the build links
// every such call, whatever its layer, to log_vline instead (the linker's
// --wrap, core/CMakeLists.txt). Nothing under the lock calls back into the
// module: the arguments are ready before the line is.
#pragma once

#include <security/pam_ext.h>
#include <syslog.h>

#include <cstdarg>

namespace vorlix {

void log_vline(const pam_handle_t *pamh, int priority, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Writes a debug-only line at LOG_DEBUG: when the call running on this
// thread was given the debug option, or the caller's switch is on.
void debug_log(const pam_handle_t *pamh, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The debug option of the module's call, on this thread for the scope of
// the object: the call itself, its token thread, the clean-up of its
// record. Scopes nest (a record's clean-up inside a later call on the
// handle follows its own call's option), and the option never touches the
// caller's switch.
class call_debug_option {
public:
    explicit call_debug_option(bool on);
    ~call_debug_option();
    call_debug_option(const call_debug_option &) = delete;
    call_debug_option &operator=(const call_debug_option &) = delete;

private:
    bool outer_;
};

// Whether the call running on this thread was given the debug option.
bool call_debug_on();

}  // namespace vorlix
