// SPDX-License-Identifier: LGPL-2.1-or-later
// What the GM helpers find of the system, fixed when the module is built:
// the log socket, "/dev/log" for the installed module, and the crypto
// library's soname. A socket name that begins with "@" is one in the
// abstract namespace followed by the process id: the tests' copy of the
// module writes there, to the log capture of its own process.
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "gm/crypto_library.hpp"
#include "gm/log.hpp"

namespace vorlix::gm {

socklen_t log_socket_address(sockaddr_un &address) noexcept
{
    static constexpr char name[] = VORLIX_LOG_SOCKET;
    address = {};
    address.sun_family = AF_UNIX;
    const std::size_t head = offsetof(sockaddr_un, sun_path);
    if (name[0] != '@') {
        static_assert(sizeof name <= sizeof address.sun_path);
        std::memcpy(address.sun_path, name, sizeof name);
        return static_cast<socklen_t>(head + sizeof name - 1);
    }
    const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "%s%d", name + 1,
                                     static_cast<int>(getpid()));
    return static_cast<socklen_t>(head + 1 + static_cast<std::size_t>(length));
}

const char *crypto_library_name() noexcept
{
    return VORLIX_CRYPTO_LIBRARY;
}

}  // namespace vorlix::gm
