#include "pkg/gm/log.hpp"

#include <cstdarg>

#include <syslog.h>

namespace vorlix::gm {

void warn(const char *ident, const char *text) noexcept
{
    openlog(ident, LOG_PID, LOG_DAEMON);
    syslog(LOG_WARNING, "%s", text);
}

void warnf(const char *ident, const char *format, ...) noexcept
{
    openlog(ident, LOG_PID, LOG_DAEMON);
    va_list args;
    va_start(args, format);
    vsyslog(LOG_WARNING, format, args);
    va_end(args);
}

}  // namespace vorlix::gm
