// SPDX-License-Identifier: LGPL-2.1-or-later
// What the test's bus carries, as a monitor of it sees it: every message in
// the order the bus handled it. The messages of a client, grouped by the
// replies it waited for, are its round trips.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bus/handles.hpp"
#include "tests/harness/private_bus.hpp"

namespace vorlix::test {

struct monitored_message {
    uint8_t type;  // SD_BUS_MESSAGE_METHOD_CALL, ...
    std::string sender, destination, member;
    std::string property;  // what a Properties.Get reads
    uint64_t cookie = 0, reply_cookie = 0;
};

class bus_monitor {
public:
    // A monitor from the moment this returns.
    explicit bus_monitor(const private_bus &bus);

    // Every message that the bus handled until now, from the start.
    std::vector<monitored_message> messages();

private:
    const private_bus &bus_;
    bus_ptr monitor_;
    std::vector<monitored_message> seen_;
};

// The calls and signals of client, as "Member" ("Get(Property)" for a
// property read), grouped by round trips with peer: one begins where the
// client has heard from peer since its previous message (a reply or a
// signal) and has no call to peer unanswered, so that it sent this one
// because of what it heard. Calls to the bus itself are answered by the bus
// at once and are never waited for here.
std::vector<std::string> round_trips(const std::vector<monitored_message> &messages, const std::string &client,
                                     const std::string &peer);

// The sender of the first call of member.
std::string sender_of(const std::vector<monitored_message> &messages, const std::string &member);

}  // namespace vorlix::test
