// Calls whose replies are taken in the order the calls were added.
//
// A pipelined batch sends every call at once and only then waits, so the
// round trips overlap; the daemon still receives the calls one after the
// other, in the order they were added. A batch one by one sends each call
// when its reply is taken, exactly as separate synchronous calls would: a
// caller that stops taking after a failure sends nothing more.
//
// Replies that are never taken are dropped with the batch.
#pragma once

#include <deque>

#include <vorlix/context.h>

#include "bus/call.hpp"
#include "bus/handles.hpp"

namespace vorlix {

class call_batch {
public:
    enum class sending { pipelined, one_by_one };

    // A pipelined batch waits by processing the connection, so it may only
    // be used where no handler runs (outside sd_bus_process); elsewhere it
    // goes one by one.
    call_batch(auth_ctx *ctx, sending how);
    call_batch(const call_batch &) = delete;
    call_batch &operator=(const call_batch &) = delete;

    // Adds member on object with its arguments. A call that cannot be built
    // or sent fails when its reply is taken.
    template <class... Args>
    void add(const bus_object &object, const char *member, const char *types, Args... args)
    {
        sd_bus_message *raw = nullptr;
        entry &added = entries_.emplace_back();
        added.status = sd_bus_message_new_method_call(ctx_->bus, &raw, object.destination, object.path,
                                                      object.interface, member);
        added.call.reset(raw);
        if (added.status >= 0 && types)
            added.status = sd_bus_message_append(raw, types, args...);
        if (added.status >= 0 && how_ == sending::pipelined)
            send(added);
    }

    // The reply of the next call, as sd_bus_call gives it: 1 and the reply,
    // or a negative status with the error record filled in (the daemon's
    // error, or the library's for a call that failed to go out or timed out).
    int take(bus_error &error, message_ptr &reply);

private:
    struct entry {
        message_ptr call;
        slot_ptr pending;
        message_ptr reply;
        int status = 0;
        bool answered = false;
    };

    void send(entry &call);
    static int on_reply(sd_bus_message *reply, void *userdata, sd_bus_error *);

    auth_ctx *ctx_;
    sending how_;
    std::deque<entry> entries_;  // stable addresses: the pending calls point at their entry
    std::size_t next_ = 0;
};

// The one way the module reads a property, through the standard properties
// interface: add_property_get asks (a single read is a batch of one), the
// take_property_* functions take the value with the same status and error
// record as sd-bus's own property helpers (a value of another type fails
// with the library's error); take takes the reply at its variant.
void add_property_get(call_batch &batch, const bus_object &object, const char *property);
// Leaves reply positioned inside the variant, at a value of type.
int take_property(call_batch &batch, bus_error &error, const char *type, message_ptr &reply);
int take_property_bool(call_batch &batch, bus_error &error, int &value);
int take_property_string(call_batch &batch, bus_error &error, handle<char, std::free> &text);

}  // namespace vorlix
