// SPDX-License-Identifier: LGPL-2.1-or-later
// The session's properties, read before verification starts. The driver
// sends them together with other calls and takes the replies in order;
// get_authctl_property sends them itself.
#pragma once

#include <vorlix/context.h>

#include "bus/batch.hpp"

namespace vorlix {

// The second half of get_authctl_property: takes the replies of the
// session's properties (added with add_session_properties,
// bus/session/properties.hpp) into factors, with its results and lines. After a
// failed read the replies after it are not taken.
int take_authctl_property(auth_ctx *ctx, call_batch &batch, factors_state *factors);

}  // namespace vorlix
