#include "bus/call.hpp"

#include <cerrno>
#include <cstdint>

#include "common/process_lock.hpp"
#include "common/thread.hpp"

namespace vorlix {
namespace {

struct awaited_reply {
    message_ptr reply;
    bool answered = false;
};

int take_awaited_reply(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    auto *awaited = static_cast<awaited_reply *>(userdata);
    awaited->reply.reset(sd_bus_message_ref(reply));
    awaited->answered = true;
    return 0;
}

// A handler of the connection is running: the library refuses to process
// the connection from inside it.
int call_from_handler(sd_bus *bus, sd_bus_message *call, uint64_t usec, bus_error &error, message_ptr &reply)
{
    sd_bus_message *raw = nullptr;
    int status = sd_bus_call(bus, call, usec, error.get(), &raw);
    reply.reset(raw);
    return status;
}

// The library answers a call itself when its time-out passes or the
// connection closes: an error reply that no peer sent, which it seals with
// a fixed serial of its own. sd_bus_call reports those as the failures they
// are, and so does this.
bool answered_by_library(sd_bus_message *received)
{
    uint64_t cookie = 0;
    return sd_bus_message_get_cookie(received, &cookie) >= 0 && cookie == UINT32_MAX;
}

}  // namespace

int reply_status(message_ptr &received, bus_error &error, message_ptr &reply)
{
    const sd_bus_error *failure = sd_bus_message_get_error(received.get());
    if (!failure) {
        reply = std::move(received);
        return 1;
    }
    if (answered_by_library(received.get()) && sd_bus_error_has_name(failure, SD_BUS_ERROR_NO_REPLY))
        return sd_bus_error_set_errno(error.get(), sd_bus_is_open(sd_bus_message_get_bus(received.get())) > 0
                                                       ? ETIMEDOUT
                                                       : ECONNRESET);
    return sd_bus_error_copy(error.get(), failure);
}

// libsystemd keys its hash tables with one process-wide key, which it sets
// without a lock when the process makes its first table. The table of a
// connection's pending calls is often that first one, and two threads
// making theirs at once would each set the key: a table filled under the
// first key then loses its entries. So the module's threads send their
// calls under the process lock.
int send_call(sd_bus *bus, slot_ptr &slot, sd_bus_message *call, sd_bus_message_handler_t handler,
              void *userdata, uint64_t usec)
{
    process_lock lock;
    sd_bus_slot *raw = nullptr;
    int status = sd_bus_call_async(bus, &raw, call, handler, userdata, usec);
    slot.reset(raw);
    return status;
}

// A pending call carries its time-out (the library answers it itself when
// that has passed), so the wait is bounded. Each sleep is as long as the
// library's next time-out, and a signal handler that cuts it short only
// makes the loop go round once more. A step that answered a call on its
// time-out reports that it did nothing: done is looked at after each.
int process_until(sd_bus *bus, const bool &done)
{
    cancellation_scope only_while_asleep(cancellation_scope::waits::cancellable);
    while (!done) {
        int status = sd_bus_process(bus, nullptr);
        if (status < 0)
            return status;
        if (status > 0 || done)
            continue;
        {
            cancellation_point asleep;
            status = sd_bus_wait(bus, UINT64_MAX);
        }
        if (status < 0 && status != -EINTR)
            return status;
    }
    return 0;
}

int call_and_wait(sd_bus *bus, sd_bus_message *call, uint64_t usec, bus_error &error, message_ptr &reply)
{
    reply.reset();
    cancellation_scope only_while_asleep(cancellation_scope::waits::cancellable);
    if (sd_bus_get_current_message(bus))
        return call_from_handler(bus, call, usec, error, reply);
    awaited_reply awaited;
    slot_ptr pending;
    int status = send_call(bus, pending, call, take_awaited_reply, &awaited, usec);
    if (status >= 0)
        status = process_until(bus, awaited.answered);
    if (status < 0)
        return sd_bus_error_set_errno(error.get(), status);
    return reply_status(awaited.reply, error, reply);
}

}  // namespace vorlix
