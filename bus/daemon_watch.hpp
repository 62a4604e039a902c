// The daemon leaving the bus in the middle of an attempt ends it, instead
// of leaving the call to wait for reports that never come.
#pragma once

#include <vorlix/context.h>

namespace vorlix {

// Watches the daemon's bus name; when it loses its owner or changes owner
// the attempt is decided with PAM_ABORT. The watch's calls are sent without
// waiting: the return value says only whether they went out (negative when
// not), and a watch that the bus refuses, or a name that has already changed
// hands, decides PAM_ABORT when its reply is processed.
int watch_daemon(auth_ctx *ctx);

}  // namespace vorlix
