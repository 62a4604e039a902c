/*
 * Queues method calls on the connection and hands back their replies in the order they were added,
 * with helpers on top that fetch property values. In a pipelined batch each entry goes out when it
 * is added, on_reply parks the answer in it, and take processes the connection until that entry is
 * answered. Otherwise take itself sends the call and waits.
 */
#include "bus/batch.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vorlix {

// The mode is settled once, here, so a pipelined batch made outside a handler must not be taken
// from inside one.
call_batch::call_batch(auth_ctx *ctx, sending how)
    : ctx_(ctx), how_(how == sending::pipelined && !sd_bus_get_current_message(ctx->bus) ? how : sending::one_by_one)
{
}

void call_batch::send(entry &call)
{
    // The slot kept in pending ties the call to its entry: destroying the batch releases it, so
    // on_reply cannot run on a freed entry.
    call.status = send_call(ctx_->bus, call.pending, call.call.get(), on_reply, &call, 0);
}

int call_batch::on_reply(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    auto *call = static_cast<entry *>(userdata);
    // The library keeps the reply only for the length of the handler, so the entry takes a
    // reference of its own.
    call->reply.reset(sd_bus_message_ref(reply));
    call->answered = true;
    return 0;
}

int call_batch::take(bus_error &error, message_ptr &reply)
{
    reply.reset();
    if (next_ >= entries_.size())
        return sd_bus_error_set_errno(error.get(), EINVAL);
    // The index moves on even when the call failed, which keeps later takes matched to their adds.
    entry &call = entries_[next_++];
    if (call.status < 0)
        return sd_bus_error_set_errno(error.get(), call.status);
    if (how_ == sending::one_by_one)
        return call_and_wait(ctx_->bus, call.call.get(), 0, error, reply);
    // The pending call has the library's default time-out, after which the
    // library answers it itself, so the wait is bounded.
    if (int status = process_until(ctx_->bus, call.answered); status < 0)
        return sd_bus_error_set_errno(error.get(), status);
    return reply_status(call.reply, error, reply);
}

void add_property_get(call_batch &batch, const bus_object &object, const char *property)
{
    batch.add({object.destination, object.path, "org.freedesktop.DBus.Properties"}, "Get", "ss", object.interface,
              property);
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
