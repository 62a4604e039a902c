// SPDX-License-Identifier: LGPL-2.1-or-later
// Requests whose replies are taken in the order they were added.
//
// A pipelined batch sends every request at once and only then waits, so
// the round trips overlap; the peers still receive the requests one after
// the other, in the order they were added. A batch one by one sends each
// request when its reply is taken, exactly as separate waits would: a
// caller that stops taking after a failure sends nothing more. A batch may
// hold requests to any object: the daemon's, the accounts service's, the
// bus driver's, matches included.
//
// Replies that are never taken are dropped with the batch, which must go
// before its connection.
#pragma once

#include <deque>
#include <utility>

#include <vorlix/context.h>

#include "bus/call.hpp"
#include "bus/handles.hpp"

namespace vorlix {

class call_batch {
public:
    enum class sending { pipelined, one_by_one };

    // A pipelined batch waits by processing the connection, so it is one
    // only where may_process(ctx) holds; elsewhere it goes one by one.
    call_batch(auth_ctx *ctx, sending how);
    call_batch(const call_batch &) = delete;
    call_batch &operator=(const call_batch &) = delete;

    // Adds a request. One that could not be built or sent fails when its
    // reply is taken.
    void add(request added);
    // Adds member on object with its arguments.
    template <class... Args>
    void add(const bus_object &object, const char *member, const char *types, Args... args)
    {
        add(request(ctx_->bus, object, member, types, args...));
    }

    // The reply of the next request, as request::wait gives it.
    int take(bus_error &error, message_ptr &reply);
    // The same, logging a failure with log_call_failed.
    int take_or_log(message_ptr &reply);

    sd_bus *bus() const { return ctx_->bus; }

private:
    struct entry {
        explicit entry(request &&added) : call(std::move(added)) {}
        request call;
        pending_reply pending;
        awaited_reply awaited;
        int status = 0;
    };

    auth_ctx *ctx_;
    sending how_;
    std::deque<entry> entries_;  // stable addresses: the pending requests point at their entry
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
