// SPDX-License-Identifier: LGPL-2.1-or-later
// What is read of a new session before verification starts: its
// properties, then the user's attempt limits. The driver sends them all
// together and takes the replies in order; the exported functions
// (get_authctl_property, get_limits_info) send each one when they take it.
#pragma once

#include <vorlix/context.h>

#include "bus/batch.hpp"

namespace vorlix {

// Takes the replies of the session's properties (added with
// add_session_property_reads, bus/session/calls.hpp) into factors, with
// get_authctl_property's results and lines. After a failed read the replies
// after it are not taken.
int read_session_properties(auth_ctx *ctx, call_batch &batch, factors_state *factors);

// Takes the GetLimits reply (added with add_get_limits) into ctx->limits,
// with get_limits_info's lines.
void read_limits_info(auth_ctx *ctx, call_batch &batch);

}  // namespace vorlix
