// SPDX-License-Identifier: LGPL-2.1-or-later
// Log lines of the GM helpers. Each unit writes its failures under an ident
// of its own, at LOG_WARNING with LOG_PID and LOG_DAEMON, whatever the
// module's debug switch says.
//
// The lines go straight to the system log socket as RFC 3164 datagrams:
// openlog would change the ident and facility of every later line of the
// host process, which the module has no business doing.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

namespace vorlix::gm {

inline constexpr char evp_ident[] = "vorlix-authenticate/evp";
inline constexpr char sm2_ident[] = "vorlix-authenticate/sm2";

// One line of fixed text.
void warn(const char *ident, const char *text) noexcept;
// One formatted line.
void warnf(const char *ident, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));

// The helpers' way out of a failing step: its line, then their failure
// result.
inline int fail(const char *ident, const char *text) noexcept
{
    warn(ident, text);
    return -1;
}

// The address of the system log socket, fixed when the module is built
// (system_paths.cpp); returns the address length.
socklen_t log_socket_address(sockaddr_un &address) noexcept;

}  // namespace vorlix::gm
