// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bus/object_path.hpp"

#include <security/pam_ext.h>
#include <syslog.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>

#include <vorlix/context.h>

#include "common/text.hpp"

namespace vorlix {
namespace {

constexpr std::size_t path_limit = VORLIX_TEXT_SIZE - 1;
constexpr char bus_local_path[] = "/org/freedesktop/DBus/Local";

bool under_bus_local_path(const char *path)
{
    constexpr std::size_t length = sizeof bus_local_path - 1;
    return std::strncmp(path, bus_local_path, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

}  // namespace

int refuse_object_path(pam_handle_t *pamh, const char *member, const char *path)
{
    const char *why = nullptr;
    int status = -EINVAL;
    if (!path || !sd_bus_object_path_is_valid(path)) {
        why = "not an object path";
    } else if (std::strlen(path) > path_limit) {
        why = "longer than 255 characters";
        status = -ENAMETOOLONG;
    } else if (under_bus_local_path(path)) {
        why = "the bus's own local object";
    } else {
        return 0;
    }
    pam_syslog(pamh, LOG_ERR, "Refused '%s' value (%s): '%s'", member, why, log_text(path).c_str());
    return status;
}

}  // namespace vorlix
