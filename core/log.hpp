// Log lines of the PAM side. Failures are written with pam_syslog directly;
// debug-only lines go through debug_log, which tests the module's switch.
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

void debug_log(const pam_handle_t *pamh, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Each PAM handle that the module serves holds the debug switch from its
// first call until its pam_end; the release of the last hold turns the
// switch off. Take the hold before the options may set the switch. The hold
// is PAM data taken before the handle's first context, and libpam releases
// the newest data first: the context's clean-up still writes its debug
// lines. release_debug_switch lets go of the hold before pam_end, for a
// handle that will never see one; without a hold it does nothing.
void hold_debug_switch(pam_handle_t *pamh);
void release_debug_switch(pam_handle_t *pamh);

}  // namespace vorlix
