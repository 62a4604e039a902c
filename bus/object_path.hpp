// SPDX-License-Identifier: LGPL-2.1-or-later
// Object paths that a peer names in a reply (a session, a user object),
// which the module calls afterwards. A text that is no object path, one
// longer than a text area of the context (cut to fit, it would name
// another object), or the bus's own local object (whose call makes
// dbus-daemon drop the caller's connection) is refused, never cut.
#pragma once

#include <security/pam_modules.h>

namespace vorlix {

// 0 when path may be kept and called. Otherwise writes at LOG_ERR
// "Refused '<member>' value (<why>): '<path>'", the path escaped, and
// returns a negative status.
int refuse_object_path(pam_handle_t *pamh, const char *member, const char *path);

}  // namespace vorlix
