// SPDX-License-Identifier: LGPL-2.1-or-later
// A system bus of the test's own: a dbus-daemon with the system bus's
// security policies, on a socket in a temporary folder. While it lives,
// DBUS_SYSTEM_BUS_ADDRESS of the test process names it, so sd-bus's
// sd_bus_open_system() in the module connects to it.
#pragma once

#include <memory>
#include <string>

#include "bus/handles.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/temp_dir.hpp"

namespace vorlix::test {

class private_bus {
public:
    private_bus();
    private_bus(const private_bus &) = delete;
    private_bus &operator=(const private_bus &) = delete;
    ~private_bus();

    const std::string &address() const { return address_; }
    const std::string &folder() const { return dir_.path(); }
    pid_t pid() const { return daemon_->pid(); }

    // A connection of the test's own; with monitor, one that can become a
    // monitor of the bus (sd_bus_set_monitor). Throws when it fails.
    bus_ptr connect(bool monitor = false) const;

    // Sets one of dbus-daemon's limits ("max_match_rules_per_connection",
    // for instance) from now on, for the connections that are there too:
    // the bus reloads its configuration before this returns.
    void set_limit(const std::string &name, int value);

private:
    void write_config() const;

    temp_dir dir_;
    std::string limits_;
    std::unique_ptr<process> daemon_;
    std::string address_;
    std::string previous_address_;
    bool had_previous_ = false;
};

}  // namespace vorlix::test
