// SPDX-License-Identifier: LGPL-2.1-or-later
// The manager's GetLimits and SupportedFlags through a batch, so that they
// can go out together with other calls: the limits with the session's
// property reads, the flags with the accounts service's expiry question.
#pragma once

#include <cstddef>

#include <vorlix/context.h>

#include "bus/batch.hpp"

namespace vorlix {

// The room for GetLimits' JSON text, its terminator included.
inline constexpr std::size_t limits_area = 1024;

// The two halves of dbus_method_get_limits.
void add_get_limits(call_batch &batch, const char *username);
// 0 and the text in json_out (limits_area bytes), or 1.
int take_get_limits(auth_ctx *ctx, call_batch &batch, char *json_out);

void add_supported_flags(call_batch &batch);
// As dbus_get_prop_int: the last status, and the value in flags only when
// it was read.
int take_supported_flags(auth_ctx *ctx, call_batch &batch, int *flags);

}  // namespace vorlix
