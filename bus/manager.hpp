// The manager's GetLimits through a batch, so that it can go out together
// with the session's property reads.
#pragma once

#include <vorlix/context.h>

#include "bus/batch.hpp"

namespace vorlix {

void add_get_limits(call_batch &batch, const char *username);
// As dbus_method_get_limits: 0 and the text in json_out (1024 bytes), or 1.
int take_limits(auth_ctx *ctx, call_batch &batch, char *json_out);

}  // namespace vorlix
