// The attempt's own subscription to the session's Status signal.
#pragma once

#include <systemd/sd-bus.h>

#include <vorlix/context.h>

namespace vorlix {

// As listen_dbus_signal, but the match is sent without waiting for the bus
// to confirm it: the bus handles the connection's messages in order, so it
// is in place before any later call reaches the daemon. The signals go to
// handler through the event loop's queue (core/event_loop.hpp). Negative
// when it could not be sent; a match that the bus refuses writes "add
// match error!" and decides PAM_ABORT when the refusal comes in.
int subscribe_status(auth_ctx *ctx, sd_bus_message_handler_t handler);

// What both subscriptions of an attempt do when the bus refuses one.
void subscription_failed(auth_ctx *ctx);

}  // namespace vorlix
