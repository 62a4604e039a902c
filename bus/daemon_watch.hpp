// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon leaving the bus in the middle of an attempt ends it, instead
// of leaving the call to wait for reports that never come.
#pragma once

#include <systemd/sd-bus.h>

#include <vorlix/context.h>

#include "bus/batch.hpp"

namespace vorlix {

// Adds to batch the watch on the daemon's bus name (a match on its
// NameOwnerChanged) and the question who owns the name now. The watch's
// signals wait in the event loop's queue (core/event_loop.hpp), as the
// Status signals do, so that nothing decides the attempt before the checks
// that come ahead of verification have been made.
void add_daemon_watch(call_batch &batch, auth_ctx *ctx);
// Takes the bus's replies to both: false when the bus refused the match or
// the daemon no longer owns its name (the daemon may have gone before the
// watch began). A failed GetNameOwner and a daemon that has gone have
// their lines.
bool take_daemon_watch(auth_ctx *ctx, call_batch &batch);

// Whether signal is one that the watch's match admits.
bool is_name_owner_change(sd_bus_message *signal);
// Handles such a signal, the context as userdata: when the daemon's name
// has lost its owner or changed owner, the attempt is decided with
// PAM_ABORT.
int on_name_owner_changed(sd_bus_message *signal, void *userdata, sd_bus_error *);

}  // namespace vorlix
