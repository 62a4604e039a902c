// SPDX-License-Identifier: LGPL-2.1-or-later
// The accounts service's two calls, the second through a batch, so that it
// can go out together with the daemon's SupportedFlags.
#pragma once

#include <cstdint>

#include <vorlix/context.h>

#include "bus/batch.hpp"

namespace vorlix {

// FindUserByName: 0 or more and the user's object path in path_out, or a
// negative status with its line written (a path that cannot be called is
// refused, see bus/object_path.hpp).
int find_user_object(auth_ctx *ctx, const char *username, char (&path_out)[VORLIX_TEXT_SIZE]);

// Asks the user object at user_path for PasswordExpiredInfo.
void add_password_expired_info(auth_ctx *ctx, call_batch &batch, const char *user_path);
// Takes its reply as dbus_get_user_passwd_expired_info hands it over: the
// status as soon as it is read, the days only when the whole answer was
// read; the status of the last step, negative with its line written.
int take_password_expired_info(auth_ctx *ctx, call_batch &batch, int *expired_status, int64_t *left_days);

}  // namespace vorlix
