// The system log of the fuzz process, kept in memory: these definitions take
// the place of the C library's (the fortified variants included, which
// libpam and code built with _FORTIFY_SOURCE call).
#include <stdarg.h>
#include <syslog.h>

#include <cstdio>
#include <mutex>

#include "fuzz/support/fuzz.hpp"

namespace vorlix::fuzz {
namespace {

std::mutex log_lock;
std::vector<log_line> captured;
std::string ident = "vorlix-fuzz";

__attribute__((format(printf, 2, 0))) void capture(int priority, const char *format, va_list args)
{
    char text[8192];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard held(log_lock);
    // Bounded, so that a long run does not grow without end.
    if (captured.size() < 4096)
        captured.push_back({priority & LOG_PRIMASK, ident, text});
}

}  // namespace

std::vector<log_line> log_lines()
{
    std::lock_guard held(log_lock);
    return captured;
}

void clear_log()
{
    std::lock_guard held(log_lock);
    captured.clear();
}

bool log_contains(std::string_view part)
{
    std::lock_guard held(log_lock);
    for (const log_line &line : captured)
        if (line.text.find(part) != std::string::npos)
            return true;
    return false;
}

}  // namespace vorlix::fuzz

using vorlix::fuzz::capture;

extern "C" {

__attribute__((visibility("default"))) void openlog(const char *name, int, int)
{
    std::lock_guard held(vorlix::fuzz::log_lock);
    vorlix::fuzz::ident = name ? name : "vorlix-fuzz";
}

__attribute__((visibility("default"))) void closelog(void) {}

__attribute__((visibility("default"))) void vsyslog(int priority, const char *format, va_list args)
{
    capture(priority, format, args);
}

__attribute__((visibility("default"))) void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    capture(priority, format, args);
    va_end(args);
}

__attribute__((visibility("default"))) void __vsyslog_chk(int priority, int, const char *format, va_list args)
{
    capture(priority, format, args);
}

__attribute__((visibility("default"))) void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    capture(priority, format, args);
    va_end(args);
}

}  // extern "C"
