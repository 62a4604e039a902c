// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/attempt/bus_monitor.hpp"

#include <chrono>
#include <set>
#include <stdexcept>

namespace vorlix::test {
namespace {

// Watches all traffic of a test's bus and sorts one client's share of it into round trips. The
// constructor turns a connection into a monitor; messages then sends a marker call on a second
// connection and reads the monitor until that marker appears, describe copying each message into a
// plain record that is kept in seen_. round_trips and sender_of work only on such a list. Header
// fields that a message lacks come as null pointers, which must become empty text before they
// reach a std::string.
const char *or_empty(const char *text)
{
    return text ? text : "";
}

monitored_message describe(sd_bus_message *message)
{
    monitored_message seen;
    sd_bus_message_get_type(message, &seen.type);
    seen.sender = or_empty(sd_bus_message_get_sender(message));
    seen.destination = or_empty(sd_bus_message_get_destination(message));
    seen.member = or_empty(sd_bus_message_get_member(message));
    // The record starts with both cookies at 0, so a message that answers nothing keeps 0 as its
    // reply cookie.
    sd_bus_message_get_cookie(message, &seen.cookie);
    sd_bus_message_get_reply_cookie(message, &seen.reply_cookie);
    const char *interface = nullptr, *property = nullptr;
    // The type is checked first, because only a Get call is known to carry the two strings,
    // interface and property, that are read here.
    if (sd_bus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "Get") &&
        sd_bus_message_read(message, "ss", &interface, &property) >= 0)
        seen.property = property;
    return seen;
}

bool is_call_or_signal(const monitored_message &m)
{
    return m.type == SD_BUS_MESSAGE_METHOD_CALL || m.type == SD_BUS_MESSAGE_SIGNAL;
}

}  // namespace

bus_monitor::bus_monitor(const private_bus &bus) : bus_(bus), monitor_(bus.connect(true))
{
    bus_error error;
    // No rules: every message.
    if (sd_bus_call_method(monitor_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.Monitoring", "BecomeMonitor", error.get(), nullptr, "asu", 0,
                           0u) < 0)
        throw std::runtime_error(std::string("cannot monitor the test's bus: ") + error.message());
}

std::vector<monitored_message> bus_monitor::messages()
{
    // The bus hands a monitor each message as it handles it: once it has
    // answered a call of a connection of ours, everything before that call
    // is on its way to the monitor, and that call marks the end.
    bus_ptr marker = bus_.connect();
    const char *marker_name = nullptr;
    bus_error error;
    if (sd_bus_get_unique_name(marker.get(), &marker_name) < 0 ||
        sd_bus_call_method(marker.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetId", error.get(), nullptr, "") < 0)
        throw std::runtime_error("cannot mark the end of what the monitor saw");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        sd_bus_message *raw = nullptr;
        const int status = sd_bus_process(monitor_.get(), &raw);
        message_ptr message(raw);
        if (status < 0)
            throw std::runtime_error("the monitor lost the bus");
        // No message with a positive status means that the connection made progress and should be
        // processed again at once. Only status 0 is worth a wait, of at most 0.1 s, so that the
        // deadline is checked regularly.
        if (!message) {
            if (status == 0)
                sd_bus_wait(monitor_.get(), 100'000);
            continue;
        }
        monitored_message seen = describe(message.get());
        // The sender is compared too, so a GetId call of another connection does not end the
        // reading.
        if (seen.type == SD_BUS_MESSAGE_METHOD_CALL && seen.member == "GetId" && seen.sender == marker_name)
            return seen_;
        // The list outlives the call: a second call returns the earlier messages followed by the
        // new ones.
        seen_.push_back(std::move(seen));
    }
    throw std::runtime_error("the monitor did not see the end mark in time");
}

std::vector<std::string> round_trips(const std::vector<monitored_message> &messages, const std::string &client,
                                     const std::string &peer)
{
    std::vector<std::string> trips;
    std::set<uint64_t> unanswered;  // the client's calls to peer
    bool heard = false;             // from peer, since the client's last message
    for (const auto &m : messages) {
        if (m.sender == client && is_call_or_signal(m)) {
            // With two calls open, the first reply sets heard but leaves one cookie in the set, so
            // a message sent then still belongs to the same trip.
            if (trips.empty() || (heard && unanswered.empty()))
                trips.emplace_back();
            trips.back() += (trips.back().empty() ? "" : " ") + m.member +
                            (m.property.empty() ? "" : "(" + m.property + ")");
            heard = false;
            // Replies of the bus do not come from peer, so a cookie of such a call would never be
            // erased and no further trip could begin.
            if (m.type == SD_BUS_MESSAGE_METHOD_CALL && m.destination != "org.freedesktop.DBus")
                unanswered.insert(m.cookie);
        } else if (m.sender == peer && (m.destination == client || m.destination.empty())) {
            if (m.type != SD_BUS_MESSAGE_SIGNAL)
                unanswered.erase(m.reply_cookie);
            heard = true;
        }
    }
    return trips;
}

// Gives an empty name when nobody called the member.
std::string sender_of(const std::vector<monitored_message> &messages, const std::string &member)
{
    for (const auto &m : messages)
        if (m.type == SD_BUS_MESSAGE_METHOD_CALL && m.member == member)
            return m.sender;
    return "";
}

}  // namespace vorlix::test
