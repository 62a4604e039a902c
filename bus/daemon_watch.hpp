// The daemon leaving the bus in the middle of an attempt ends it, instead
// of leaving the call to wait for reports that never come.
#pragma once

#include <vorlix/context.h>

namespace vorlix {

// Watches the daemon's bus name; when it loses its owner or changes owner
// the attempt is decided with PAM_ABORT. Fails (negative) when the watch
// cannot be set up or the name has already changed hands.
int watch_daemon(auth_ctx *ctx);

}  // namespace vorlix
