// The daemon's per-attempt session object: its calls are made in this
// folder. The calls that callers of the module make are declared in
// <vorlix/bus.h>; these are the ones the module's own layers make.
#pragma once

#include <systemd/sd-bus.h>

#include <vorlix/context.h>

#include "bus/call.hpp"
#include "bus/handles.hpp"
#include "bus/names.hpp"

namespace vorlix {

inline bus_object session_object(const char *path)
{
    return {daemon_name, path, session_interface};
}

// A new call of member on the session at path; the library's status.
inline int new_session_call(sd_bus *bus, const char *path, const char *member, message_ptr &call)
{
    sd_bus_message *raw = nullptr;
    const int status = sd_bus_message_new_method_call(bus, &raw, daemon_name, path, session_interface, member);
    call.reset(raw);
    return status;
}

// The Status signal (status_match.cpp).

// As listen_dbus_signal, but the match is sent without waiting for the bus
// to confirm it: the bus handles the connection's messages in order, so it
// is in place before any later call reaches the daemon. The signals go to
// handler through the event loop's queue (core/event_loop.hpp). Negative
// when it could not be sent; a match that the bus refuses writes "add
// match error!" and decides PAM_ABORT when the refusal comes in.
int subscribe_status(auth_ctx *ctx, sd_bus_message_handler_t handler);

}  // namespace vorlix
