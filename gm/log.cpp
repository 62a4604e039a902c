// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gm/log.hpp"

#include <poll.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "common/process_lock.hpp"
#include "common/unique_fd.hpp"

namespace vorlix::gm {
namespace {

// Room for the header and the text; a longer text is cut short (the GM
// lines are failure texts, library errors and a public key).
constexpr std::size_t line_size = 4096;
// A log daemon that is slow to read costs a line at most this long; one
// that is gone costs nothing.
constexpr int send_wait_ms = 50;
constexpr int priority = LOG_DAEMON | LOG_WARNING;

// "<PRI>Mmm dd hh:mm:ss ident[pid]: ", with the month in English whatever
// the host's locale, as RFC 3164 has it.
int format_header(char *line, std::size_t size, const char *ident) noexcept
{
    static constexpr char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t now = time(nullptr);
    struct tm local {};
    if (!localtime_r(&now, &local))
        return -1;
    return std::snprintf(line, size, "<%d>%s %2d %02d:%02d:%02d %s[%d]: ", priority, months[local.tm_mon % 12],
                         local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ident, static_cast<int>(getpid()));
}

// One datagram to the log socket. The socket lives for this line only: no
// descriptor of the module stays open in the host (or across its forks). A
// full queue is waited on once, for a bounded time, then the line is
// dropped; a missing log socket drops it at once.
void send_line(const char *line, std::size_t length) noexcept
{
    unique_fd socket_fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_fd)
        return;
    sockaddr_un address;
    const socklen_t address_length = log_socket_address(address);
    // Connected, so that poll can tell when the reader's queue has room.
    if (connect(socket_fd.get(), reinterpret_cast<const sockaddr *>(&address), address_length) != 0)
        return;
    if (send(socket_fd.get(), line, length, MSG_NOSIGNAL) >= 0 || errno != EAGAIN)
        return;
    pollfd ready{socket_fd.get(), POLLOUT, 0};
    if (poll(&ready, 1, send_wait_ms) > 0)
        (void)send(socket_fd.get(), line, length, MSG_NOSIGNAL);
}

}  // namespace

// The line is made and sent under the process lock, which a fork waits
// for: asking for the log mask takes glibc's syslog lock, and the stamp its
// time zone's, neither of which a forked child gets back.
void warnf(const char *ident, const char *format, ...) noexcept
{
    const int saved_errno = errno;
    process_lock no_fork_meanwhile;
    // The host's log mask still applies; asking for it changes nothing.
    if (!(setlogmask(0) & LOG_MASK(LOG_WARNING)))
        return;
    char line[line_size];
    const int head = format_header(line, sizeof line, ident);
    if (head < 0 || static_cast<std::size_t>(head) >= sizeof line)
        return;
    va_list args;
    va_start(args, format);
    const int text = std::vsnprintf(line + head, sizeof line - static_cast<std::size_t>(head), format, args);
    va_end(args);
    if (text >= 0) {
        const std::size_t length =
            std::min(sizeof line - 1, static_cast<std::size_t>(head) + static_cast<std::size_t>(text));
        send_line(line, length);
    }
    errno = saved_errno;
}

void warn(const char *ident, const char *text) noexcept
{
    warnf(ident, "%s", text);
}

}  // namespace vorlix::gm
