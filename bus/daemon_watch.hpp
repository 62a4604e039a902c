// The daemon leaving the bus in the middle of an attempt ends it, instead
// of leaving the call to wait for reports that never come.
#pragma once

#include <vorlix/context.h>

#include "bus/batch.hpp"

namespace vorlix {

// Adds to batch the watch on the daemon's bus name (a match on its
// NameOwnerChanged) and the question who owns the name now. From the
// moment the match is sent, the name losing its owner or changing owner
// decides the attempt with PAM_ABORT.
void add_daemon_watch(call_batch &batch, auth_ctx *ctx);
// Takes the bus's replies to both: false when the bus refused the match or
// the daemon no longer owns its name (the daemon may have gone before the
// watch began). A failed GetNameOwner and a daemon that has gone have
// their lines.
bool take_daemon_watch(auth_ctx *ctx, call_batch &batch);

}  // namespace vorlix
