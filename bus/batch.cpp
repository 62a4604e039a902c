// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bus/batch.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vorlix {

call_batch::call_batch(auth_ctx *ctx, sending how)
    : ctx_(ctx), how_(how == sending::pipelined && may_process(ctx) ? how : sending::one_by_one)
{
}

void call_batch::add(request added)
{
    entry &call = entries_.emplace_back(std::move(added));
    if (how_ == sending::pipelined)
        call.status = call.call.send(awaited_reply::take, &call.awaited, default_time_out, call.pending);
}

int call_batch::take(bus_error &error, message_ptr &reply)
{
    reply.reset();
    if (next_ >= entries_.size())
        return sd_bus_error_set_errno(error.get(), EINVAL);
    entry &call = entries_[next_++];
    if (how_ == sending::one_by_one)
        return call.call.wait(ctx_, error, reply);
    if (call.status < 0)
        return sd_bus_error_set_errno(error.get(), call.status);
    // The pending request has the library's default time-out, after which
    // the library answers it itself, so the wait is bounded.
    return await_reply(ctx_->bus, call.awaited, error, reply);
}

int call_batch::take_or_log(message_ptr &reply)
{
    bus_error error;
    const std::size_t taken = next_;
    const int status = take(error, reply);
    if (status < 0 && taken < entries_.size())
        log_call_failed(ctx_->pamh, entries_[taken].call.name(), status, error);
    return status;
}

void add_property_get(call_batch &batch, const bus_object &object, const char *property)
{
    batch.add(request::property_get(batch.bus(), object, property));
}

int take_property(call_batch &batch, bus_error &error, const char *type, message_ptr &reply)
{
    int status = batch.take(error, reply);
    if (status < 0)
        return status;
    status = sd_bus_message_enter_container(reply.get(), 'v', type);
    return status < 0 ? sd_bus_error_set_errno(error.get(), status) : status;
}

int take_property_bool(call_batch &batch, bus_error &error, int &value)
{
    message_ptr reply;
    int status = take_property(batch, error, "b", reply);
    if (status < 0)
        return status;
    int read = 0;  // sd-bus stores a "b" in four bytes
    status = sd_bus_message_read_basic(reply.get(), 'b', &read);
    if (status < 0)
        return sd_bus_error_set_errno(error.get(), status);
    // Written only after a successful read, so a failure leaves the caller's value as it was.
    value = read;
    return status;
}

int take_property_string(call_batch &batch, bus_error &error, handle<char, std::free> &text)
{
    message_ptr reply;
    int status = take_property(batch, error, "s", reply);
    if (status < 0)
        return status;
    const char *read = nullptr;
    status = sd_bus_message_read_basic(reply.get(), 's', &read);
    if (status < 0)
        return sd_bus_error_set_errno(error.get(), status);
    // The text read points into reply, which is released on return, so the caller gets a copy that
    // it owns.
    char *copy = strdup(read);
    if (!copy)
        return sd_bus_error_set_errno(error.get(), ENOMEM);
    text.reset(copy);
    return status;
}

}  // namespace vorlix
