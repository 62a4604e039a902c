// SPDX-License-Identifier: LGPL-2.1-or-later
// The one way the module calls an object on the bus. A request is built
// (object, member, arguments), sent, and ends in one of three ways: its
// sender waits for the reply (request::wait), a handler takes the reply
// (request::send), or it joins a batch whose replies are taken in order
// (call_batch, bus/batch.hpp). A match is a request too: the AddMatch call
// to the bus driver, whose reply ends the same three ways.
//
// Sending. An sd-bus connection is for one thread at a time: the module's
// threads reach an attempt's connection through its event loop
// (core/event_loop.hpp), and a caller of the exported functions keeps to
// its own rule. The library also keeps one value for all the connections
// of the process, unguarded: the key that a hash table draws when it
// outgrows its inline room (libsystemd 252's get_hash_key). A connection's
// table of pending replies does so once the session's reads are pending
// together, and two attempts' threads then write the key at once
// (ThreadSanitizer reports it). So every request that the module sends
// without waiting for it (request::send, the pipelined batch, and the
// waits that process an attempt's connection) goes out under the process
// lock. A request that waits as sd_bus_call does (on a caller's connection
// only) goes out without it, since no lock may be held while it waits:
// sd_bus_call registers no pending reply, and what sd_bus_add_match adds
// to a caller's connection is the caller's, as its own matches are.
//
// Waiting. Who owns the connection decides how a request waits (see
// may_process): an attempt's own connection is processed while a request
// waits, so that a signal of the host neither fails nor shortens the wait;
// a caller's connection waits as sd_bus_call does, and is left as it was.
#pragma once

#include <security/pam_ext.h>
#include <syslog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <vorlix/context.h>

#include "bus/handles.hpp"
#include "common/handle.hpp"
#include "core/log.hpp"

namespace vorlix {

struct bus_object {
    const char *destination;
    const char *path;
    const char *interface;
};

// The bus itself: it keeps the connection's matches and knows who owns a name.
inline constexpr bus_object bus_driver{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};

// A reply's time-out: the library's default (25 s), or none at all.
inline constexpr uint64_t default_time_out = 0;
inline constexpr uint64_t no_time_out = UINT64_MAX;

// What a request calls, as its failure line names it: a method, a property
// that a Get reads, or one of the properties of a session that an attempt
// reads before it starts.
enum class call_kind { method, property, session_property };
struct call_name {
    const char *interface;
    const char *member;  // the method, or the property
    call_kind kind;
};

// Writes the one LOG_ERR line of a request that failed:
// "Failed to call '<member>': <error name>, <error message>", with the
// heads of the other kinds and of a few members of their own in
// bus/call.cpp. The error's texts are the peer's, and are escaped.
void log_call_failed(pam_handle_t *pamh, const call_name &name, int status, const bus_error &error);

// Whether a wait on ctx's connection processes it. Only an attempt's own
// connection is processed, which its context knows by the event loop the
// attempt opened with it (core/event_loop.hpp); a context of a caller of
// the exported functions has none, and its connection is the caller's.
// Neither is processed from inside one of its own handlers, where the
// library cannot.
bool may_process(const auth_ctx *ctx);

struct match_entry;

// A request sent to a reply handler that does not outlive this: until the
// reply came, dropping this cancels a method call, and leaves a match in
// place with its AddMatch reply unhandled.
class pending_reply {
public:
    pending_reply() = default;
    ~pending_reply();
    pending_reply(const pending_reply &) = delete;
    pending_reply &operator=(const pending_reply &) = delete;

private:
    friend class request;
    slot_ptr slot_;
    match_entry *match_ = nullptr;
};

// A reply that a sender waits for: answered once the handler took it.
struct awaited_reply {
    message_ptr reply;
    bool answered = false;

    static int take(sd_bus_message *reply, void *userdata, sd_bus_error *);
};

class request {
public:
    // A call of member on object, with the arguments that
    // sd_bus_message_append takes for types (none when types is null).
    template <class... Args>
    request(sd_bus *bus, const bus_object &object, const char *member, const char *types = nullptr,
            Args... args)
        : bus_(bus), name_{object.interface, member, call_kind::method}
    {
        sd_bus_message *raw = nullptr;
        status_ = sd_bus_message_new_method_call(bus, &raw, object.destination, object.path, object.interface,
                                                 member);
        call_.reset(raw);
        if (types)
            append(types, args...);
    }
    // A read of property through the standard properties interface.
    static request property_get(sd_bus *bus, const bus_object &object, const char *property);
    // A match on the connection: the signals that rule admits go to
    // on_signal with userdata for as long as the connection lives (or until
    // the bus refuses the match).
    static request match(sd_bus *bus, const char *rule, sd_bus_message_handler_t on_signal, void *userdata);

    request(request &&) = default;
    request &operator=(request &&) = delete;

    // More arguments of a call.
    template <class... Args>
    request &append(const char *types, Args... args)
    {
        if (status_ >= 0)
            status_ = sd_bus_message_append(call_.get(), types, args...);
        return *this;
    }
    request &append_bytes(const void *data, std::size_t size);

    // Negative when the request could not be built (created: whether its
    // message was); sending it then fails with this status.
    int status() const { return status_; }
    bool created() const { return call_ != nullptr || rule_ != nullptr; }
    const call_name &name() const { return name_; }

    // Sends the request and waits for its reply (usec: its time-out), as
    // sd_bus_call gives it: 1 and the reply, or a negative status with
    // error filled in (the peer's error, or the library's when the request
    // could not go out or no reply came in time; a match's reply is the bus
    // driver's). How it waits, may_process(ctx) says: processing the
    // connection, where a signal handler that interrupts the wait neither
    // fails nor shortens it and the thread may be cancelled only while it
    // sleeps; or as sd_bus_call, which a signal handler fails with -EINTR,
    // with the thread's cancellation held off until it returns.
    int wait(const auth_ctx *ctx, bus_error &error, message_ptr &reply, uint64_t usec = default_time_out);
    // The same, logging a failure with log_call_failed.
    int wait_or_log(const auth_ctx *ctx, message_ptr &reply, uint64_t usec = default_time_out);

    // Sends the request without waiting; its reply goes to on_reply with
    // userdata, while pending lives.
    int send(sd_bus_message_handler_t on_reply, void *userdata, uint64_t usec, pending_reply &pending);
    // Sends the request without waiting; the connection keeps it until the
    // reply went to on_reply with userdata. For a method call, on_gone (when
    // given) runs with userdata once the connection let go of it: the reply
    // handled, or the connection closed.
    int send(sd_bus_message_handler_t on_reply, void *userdata, uint64_t usec, sd_bus_destroy_t on_gone = nullptr);
    // The same, logging a failed send with log_call_failed: a send reports
    // a status code only, and the line names it.
    int send_or_log(pam_handle_t *pamh, sd_bus_message_handler_t on_reply, void *userdata, uint64_t usec,
                    sd_bus_destroy_t on_gone = nullptr);

private:
    request(sd_bus *bus, const call_name &name) : bus_(bus), name_(name) {}
    int send_slot(sd_bus_message_handler_t on_reply, void *userdata, uint64_t usec, sd_bus_slot **slot,
                  match_entry **match);
    int wait_as_sd_bus_call(bus_error &error, message_ptr &reply, uint64_t usec);

    sd_bus *bus_;
    call_name name_;
    message_ptr call_;
    // A match's rule and where its signals go.
    handle<char, std::free> rule_;
    sd_bus_message_handler_t on_signal_ = nullptr;
    void *signal_userdata_ = nullptr;
    int status_ = 0;
};

// For a handler that took the reply of a request: 0 for a method return;
// for an error reply its negative status, with error filled in as
// request::wait fills it (a time-out or a closed connection that the
// library answered itself, as its errno).
int reply_failure(sd_bus_message *reply, bus_error &error);

// Waits, processing bus, until the reply of a request sent to
// awaited_reply::take has come, and gives it as request::wait does. Only
// where may_process holds.
int await_reply(sd_bus *bus, awaited_reply &awaited, bus_error &error, message_ptr &reply);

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
