// The one pattern of a synchronous call: the library's default time-out, no
// retry, the host's signals held back while it waits, the failure line at LOG_ERR with the daemon's error name and
// message, and the error record and reply released on every path.
#pragma once

#include <security/pam_ext.h>
#include <syslog.h>

#include <cstring>

#include <vorlix/context.h>

#include "bus/handles.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "core/log.hpp"

namespace vorlix {

struct bus_object {
    const char *destination;
    const char *path;
    const char *interface;
};

// Calls member on object, leaving the reply in reply and the daemon's error
// in error; logs nothing.
template <class... Args>
int call_method_quietly(auth_ctx *ctx, const bus_object &object, const char *member, bus_error &error,
                        message_ptr &reply, const char *types, Args... args)
{
    sd_bus_message *raw = nullptr;
    signals_held during_the_call;
    int status = sd_bus_call_method(ctx->bus, object.destination, object.path, object.interface, member,
                                    error.get(), &raw, types, args...);
    reply.reset(raw);
    return status;
}

// Calls member on object and leaves the reply in reply. On failure writes
// "Failed to call '<member>': <name>, <message>" and returns the negative status.
template <class... Args>
int call_method(auth_ctx *ctx, const bus_object &object, const char *member, message_ptr &reply,
                const char *types, Args... args)
{
    bus_error error;
    int status = call_method_quietly(ctx, object, member, error, reply, types, args...);
    if (status < 0)
        pam_syslog(ctx->pamh, LOG_ERR, "Failed to call '%s': %s, %s", member, error.name(),
                   log_text(error.message()).c_str());
    return status;
}

// Reads one value of the reply; a failure writes the debug line
// "Failed to read '<what>' value: <reason>".
template <class... Out>
int read_reply(auth_ctx *ctx, sd_bus_message *reply, const char *what, const char *types, Out... out)
{
    int status = sd_bus_message_read(reply, types, out...);
    if (status < 0)
        debug_log(ctx->pamh, "Failed to read '%s' value: %s", what, std::strerror(-status));
    return status;
}

// Result of the dbus_method_* functions: 1 when the final status is negative.
inline int method_result(int status)
{
    return status < 0 ? 1 : 0;
}

}  // namespace vorlix
