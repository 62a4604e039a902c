// Log lines of the PAM side. Failures are written with pam_syslog directly;
// debug-only lines go through debug_log, which tests the module's switch.
#pragma once

#include <security/pam_ext.h>
#include <syslog.h>

namespace vorlix {

void debug_log(const pam_handle_t *pamh, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vorlix
