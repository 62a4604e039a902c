// SPDX-License-Identifier: LGPL-2.1-or-later
#include "core/log.hpp"

#include <cerrno>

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
