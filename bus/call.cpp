// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bus/call.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "bus/names.hpp"
#include "common/process_lock.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "core/context.hpp"

namespace vorlix {

// Where a match's signals and its AddMatch reply go: the library hands
// both to one user data, and the reply's handler is the sender's choice
// (a wait's, a batch's, a subscription's). The match's slot owns it.
struct match_entry {
    sd_bus_message_handler_t on_signal;
    void *signal_userdata;
    sd_bus_message_handler_t on_installed;  // null once the reply went or nobody takes it
    void *installed_userdata;
};

namespace {

// ---- The failure line -------------------------------------------------------

// "<before><member><after>: <error name>, <error message>", or, for a line
// that shows the status, "<before><member><after> (ret=<status>): <message>".
struct failure_line {
    call_kind kind;
    const char *interface;  // null: any
    const char *member;     // null: any
    const char *before;
    const char *after;
    bool shows_status;
};

// The first line that fits a request is its line.
constexpr failure_line failure_lines[] = {
    {call_kind::method, session_interface, "GetResult", "Failed to call '", "' error", false},
    {call_kind::method, session_interface, "SetTokenByFD", "Failed to call ", "", true},
    {call_kind::method, nullptr, nullptr, "Failed to call '", "'", false},
    {call_kind::property, nullptr, nullptr, "Failed to get '", "'", false},
    {call_kind::session_property, nullptr, nullptr, "get property '", "' error", false},
};

bool fits(const char *wanted, const char *given)
{
    return !wanted || (given && std::strcmp(wanted, given) == 0);
}

const failure_line &failure_line_of(const call_name &name)
{
    for (const failure_line &line : failure_lines)
        if (line.kind == name.kind && fits(line.interface, name.interface) && fits(line.member, name.member))
            return line;
    return failure_lines[2];  // not reached: every kind has a line
}

// ---- Matches ----------------------------------------------------------------

int on_match_signal(sd_bus_message *signal, void *userdata, sd_bus_error *error)
{
    const auto *entry = static_cast<const match_entry *>(userdata);
    return entry->on_signal(signal, entry->signal_userdata, error);
}

int on_match_installed(sd_bus_message *reply, void *userdata, sd_bus_error *error)
{
    auto *entry = static_cast<match_entry *>(userdata);
    sd_bus_message_handler_t handler = std::exchange(entry->on_installed, nullptr);
    return handler ? handler(reply, entry->installed_userdata, error) : 0;
}

void match_entry_gone(void *userdata)
{
    delete static_cast<match_entry *>(userdata);
}

// ---- Replies ----------------------------------------------------------------

// The library answers a call itself when its time-out passes or the
// connection closes: an error reply that no peer sent, which it seals with
// a fixed serial of its own. sd_bus_call reports those as the failures they
// are, and so does a wait.
bool answered_by_library(sd_bus_message *received)
{
    uint64_t cookie = 0;
    return sd_bus_message_get_cookie(received, &cookie) >= 0 && cookie == UINT32_MAX;
}

// The status and reply that sd_bus_call would give for received.
int reply_status(message_ptr &received, bus_error &error, message_ptr &reply)
{
    if (int status = reply_failure(received.get(), error); status < 0)
        return status;
    reply = std::move(received);
    return 1;
}

// A pending request carries its time-out (the library answers it itself
// when that has passed), so the wait is bounded. Each sleep is as long as
// the library's next time-out, and a signal handler that cuts it short only
// makes the loop go round once more. A step that answered a request on its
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

}  // namespace

int reply_failure(sd_bus_message *reply, bus_error &error)
{
    const sd_bus_error *failure = sd_bus_message_get_error(reply);
    if (!failure)
        return 0;
    if (answered_by_library(reply) && sd_bus_error_has_name(failure, SD_BUS_ERROR_NO_REPLY))
        return sd_bus_error_set_errno(error.get(), sd_bus_is_open(sd_bus_message_get_bus(reply)) > 0 ? ETIMEDOUT
                                                                                                      : ECONNRESET);
    return sd_bus_error_copy(error.get(), failure);
}

void log_call_failed(pam_handle_t *pamh, const call_name &name, int status, const bus_error &error)
{
    const failure_line &line = failure_line_of(name);
    const log_text member(name.member);
    if (line.shows_status)
        pam_syslog(pamh, LOG_ERR, "%s%s%s (ret=%d): %s", line.before, member.c_str(), line.after, status,
                   log_text(error.message()).c_str());
    else
        pam_syslog(pamh, LOG_ERR, "%s%s%s: %s, %s", line.before, member.c_str(), line.after,
                   log_text(error.name()).c_str(), log_text(error.message()).c_str());
}

bool may_process(const auth_ctx *ctx)
{
    return module_state(ctx).loop && !sd_bus_get_current_message(ctx->bus);
}

pending_reply::~pending_reply()
{
    // The slot is still referenced here, so the entry is still there.
    if (match_)
        match_->on_installed = nullptr;
}

int awaited_reply::take(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    auto *awaited = static_cast<awaited_reply *>(userdata);
    awaited->reply.reset(sd_bus_message_ref(reply));
    awaited->answered = true;
    return 0;
}

request request::property_get(sd_bus *bus, const bus_object &object, const char *property)
{
    request get(bus, {object.destination, object.path, "org.freedesktop.DBus.Properties"}, "Get", "ss",
                object.interface, property);
    get.name_ = {object.interface, property, call_kind::property};
    return get;
}

request request::match(sd_bus *bus, const char *rule, sd_bus_message_handler_t on_signal, void *userdata)
{
    request added(bus, {bus_driver.interface, "AddMatch", call_kind::method});
    added.rule_.reset(strdup(rule));
    added.status_ = !bus ? -ENOTCONN : added.rule_ ? 0 : -ENOMEM;
    added.on_signal_ = on_signal;
    added.signal_userdata_ = userdata;
    return added;
}

request &request::append_bytes(const void *data, std::size_t size)
{
    if (status_ >= 0)
        status_ = sd_bus_message_append_array(call_.get(), 'y', data, size);
    return *this;
}

// Every request that does not wait as sd_bus_call does goes out here,
// under the process lock (see bus/call.hpp), which also keeps the thread
// from being cancelled inside the library while the send writes to the
// socket. A match is in place on the connection from now on; the bus
// driver's reply says whether the bus took it.
int request::send_slot(sd_bus_message_handler_t on_reply, void *userdata, uint64_t usec, sd_bus_slot **slot,
                       match_entry **match)
{
    if (status_ < 0)
        return status_;
    process_lock held;
    if (!rule_)
        return sd_bus_call_async(bus_, slot, call_.get(), on_reply, userdata, usec);
    auto *entry = new (std::nothrow) match_entry{on_signal_, signal_userdata_, on_reply, userdata};
    if (!entry)
        return -ENOMEM;
    sd_bus_slot *added = nullptr;
    int status = sd_bus_add_match_async(bus_, &added, rule_.get(), on_match_signal, on_match_installed, entry);
    if (status < 0) {
        delete entry;
        return status;
    }
    sd_bus_slot_set_destroy_callback(added, match_entry_gone);
    // The match is the connection's; a sender that holds on to it only
    // keeps the entry there for as long as it may take the reply.
    sd_bus_slot_set_floating(added, 1);
    if (slot) {
        *slot = added;
        if (match)
            *match = entry;
    } else {
        sd_bus_slot_unref(added);
    }
    return status;
}

int request::send(sd_bus_message_handler_t on_reply, void *userdata, uint64_t usec, pending_reply &pending)
{
    sd_bus_slot *slot = nullptr;
    match_entry *match = nullptr;
    const int status = send_slot(on_reply, userdata, usec, &slot, &match);
    pending.slot_.reset(slot);
    pending.match_ = match;
    return status;
}

int request::send(sd_bus_message_handler_t on_reply, void *userdata, uint64_t usec, sd_bus_destroy_t on_gone)
{
    // A match's slot has its own use for the destroy callback.
    if (rule_ || !on_gone)
        return send_slot(on_reply, userdata, usec, nullptr, nullptr);
    sd_bus_slot *slot = nullptr;
    const int status = send_slot(on_reply, userdata, usec, &slot, nullptr);
    if (status < 0)
        return status;
    sd_bus_slot_set_destroy_callback(slot, on_gone);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    return status;
}

int request::send_or_log(pam_handle_t *pamh, sd_bus_message_handler_t on_reply, void *userdata, uint64_t usec,
                         sd_bus_destroy_t on_gone)
{
    const int status = send(on_reply, userdata, usec, on_gone);
    if (status < 0) {
        bus_error error;
        sd_bus_error_set_errno(error.get(), status);
        log_call_failed(pamh, name_, status, error);
    }
    return status;
}

// The library's own wait: nothing but the reply is taken from the
// connection. It may not be cancelled inside the library, which would leave
// its references behind.
int request::wait_as_sd_bus_call(bus_error &error, message_ptr &reply, uint64_t usec)
{
    cancellation_scope inside_the_library(cancellation_scope::waits::not_cancellable);
    if (rule_) {
        int status = sd_bus_add_match(bus_, nullptr, rule_.get(), on_signal_, signal_userdata_);
        return status < 0 ? sd_bus_error_set_errno(error.get(), status) : 1;
    }
    sd_bus_message *raw = nullptr;
    int status = sd_bus_call(bus_, call_.get(), usec, error.get(), &raw);
    reply.reset(raw);
    return status;
}

int await_reply(sd_bus *bus, awaited_reply &awaited, bus_error &error, message_ptr &reply)
{
    if (int status = process_until(bus, awaited.answered); status < 0)
        return sd_bus_error_set_errno(error.get(), status);
    return reply_status(awaited.reply, error, reply);
}

int request::wait(const auth_ctx *ctx, bus_error &error, message_ptr &reply, uint64_t usec)
{
    reply.reset();
    if (status_ < 0)
        return sd_bus_error_set_errno(error.get(), status_);
    if (!may_process(ctx))
        return wait_as_sd_bus_call(error, reply, usec);
    awaited_reply awaited;
    pending_reply pending;
    if (int status = send(awaited_reply::take, &awaited, usec, pending); status < 0)
        return sd_bus_error_set_errno(error.get(), status);
    return await_reply(bus_, awaited, error, reply);
}

int request::wait_or_log(const auth_ctx *ctx, message_ptr &reply, uint64_t usec)
{
    bus_error error;
    const int status = wait(ctx, error, reply, usec);
    if (status < 0)
        log_call_failed(ctx->pamh, name_, status, error);
    return status;
}

}  // namespace vorlix
