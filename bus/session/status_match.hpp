// SPDX-License-Identifier: LGPL-2.1-or-later
// The match on the session's Status signal.
#pragma once

#include <vorlix/context.h>

#include "bus/batch.hpp"

namespace vorlix {

// Adds to batch the match that listen_dbus_signal makes, its signals
// waiting in the event loop's queue (core/event_loop.hpp). The bus handles
// the connection's messages in order, so once sent the match is in place
// before any later call reaches the daemon. Negative, and nothing added,
// when its rule cannot be made.
int add_status_match(call_batch &batch, auth_ctx *ctx);
// Takes the bus's reply to it: false when the bus refused the match.
bool take_status_match(call_batch &batch);

}  // namespace vorlix
