// SPDX-License-Identifier: LGPL-2.1-or-later
// The system log of the fuzz process, kept in memory: these definitions take
// the place of the C library's (the fortified variants included, which
// libpam and code built with _FORTIFY_SOURCE call).
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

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

// Lines that the module sends to a log socket itself ("<PRI>Mmm dd
// hh:mm:ss ident[pid]: text") arrive on an abstract socket named after the
// process, which the fuzz build of the module writes to.
void record_datagram(const char *datagram, std::size_t length)
{
    std::string line(datagram, length);
    int priority = LOG_WARNING;
    std::string from = "?";
    if (line.size() > 2 && line[0] == '<') {
        priority = std::atoi(line.c_str() + 1);
        const std::size_t header_end = line.find(": ");
        const std::size_t ident_start = header_end == std::string::npos ? std::string::npos : line.rfind(' ', header_end);
        if (ident_start != std::string::npos) {
            from = line.substr(ident_start + 1, line.find('[', ident_start) - ident_start - 1);
            line = line.substr(header_end + 2);
        }
    }
    std::lock_guard held(log_lock);
    if (captured.size() < 4096)
        captured.push_back({priority & LOG_PRIMASK, from, line});
}

void listen_on_log_socket()
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "vorlix-fuzz-log-%d",
                                     static_cast<int>(getpid()));
    if (bind(fd, reinterpret_cast<sockaddr *>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(length))) != 0) {
        close(fd);
        return;
    }
    std::thread([fd] {
        char datagram[8192];
        for (;;) {
            ssize_t got = recv(fd, datagram, sizeof datagram, 0);
            if (got > 0)
                record_datagram(datagram, static_cast<std::size_t>(got));
        }
    }).detach();
}

const bool listening = (listen_on_log_socket(), true);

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
