// SPDX-License-Identifier: LGPL-2.1-or-later
// The user's attempt limits, read before verification starts. The driver
// sends GetLimits together with other calls and takes its reply in order;
// get_limits_info sends it itself.
#pragma once

#include <vorlix/context.h>

#include "bus/batch.hpp"

namespace vorlix {

// The second half of get_limits_info: takes the GetLimits reply (added with
// add_get_limits, bus/manager.hpp) into ctx->limits, with its lines.
void take_limits_info(auth_ctx *ctx, call_batch &batch);

}  // namespace vorlix
