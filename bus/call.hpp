// The one pattern of a synchronous call: the library's default time-out, no
// retry, a wait that the host's signals neither fail nor delay, the failure
// line at LOG_ERR with the daemon's error name and message, and the error
// record and reply released on every path.
#pragma once

#include <security/pam_ext.h>
#include <syslog.h>

#include <cstring>

#include <vorlix/context.h>

#include "bus/handles.hpp"
#include "common/text.hpp"
#include "core/log.hpp"

namespace vorlix {

struct bus_object {
    const char *destination;
    const char *path;
    const char *interface;
};

// Sends call and waits for its reply, as sd_bus_call does: 1 and the reply,
// or a negative status with error filled in (the daemon's error, or the
// library's when the call could not go out or no reply came within usec;
// 0 is the library's default time-out). The host's signals are not held
// back: a signal handler that interrupts the wait neither fails nor
// shortens it. The thread may be cancelled only while it sleeps.
//
// It waits by processing the connection, so the connection's handlers
// (other replies, the loop's queued signals) run meanwhile. Inside a
// handler of the same connection, where the library cannot process, it
// waits as sd_bus_call does, and a signal handler there fails the call with
// -EINTR.
int call_and_wait(sd_bus *bus, sd_bus_message *call, uint64_t usec, bus_error &error, message_ptr &reply);

// Sends call without waiting; its reply goes to handler. Under the process
// lock: see bus/call.cpp.
int send_call(sd_bus *bus, slot_ptr &slot, sd_bus_message *call, sd_bus_message_handler_t handler,
              void *userdata, uint64_t usec);

// The status and reply that sd_bus_call would give for received, the reply
// that the library handed to a pending call's handler.
int reply_status(message_ptr &received, bus_error &error, message_ptr &reply);

// Processes the connection until done holds: the wait of call_and_wait,
// for calls whose replies a handler of the caller's takes. A negative
// status when the connection failed.
int process_until(sd_bus *bus, const bool &done);

// Calls member on object, leaving the reply in reply and the daemon's error
// in error; logs nothing.
template <class... Args>
int call_method_quietly(auth_ctx *ctx, const bus_object &object, const char *member, bus_error &error,
                        message_ptr &reply, const char *types, Args... args)
{
    reply.reset();
    sd_bus_message *raw = nullptr;
    int status = sd_bus_message_new_method_call(ctx->bus, &raw, object.destination, object.path, object.interface,
                                                member);
    message_ptr call(raw);
    if (status >= 0 && types)
        status = sd_bus_message_append(call.get(), types, args...);
    if (status < 0)
        return sd_bus_error_set_errno(error.get(), status);
    return call_and_wait(ctx->bus, call.get(), 0, error, reply);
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
