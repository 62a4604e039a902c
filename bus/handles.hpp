// SPDX-License-Identifier: LGPL-2.1-or-later
// Owning handles for sd-bus objects.
#pragma once

#include <systemd/sd-bus.h>

#include "common/handle.hpp"

namespace vorlix {

using message_ptr = handle<sd_bus_message, sd_bus_message_unref>;
using slot_ptr = handle<sd_bus_slot, sd_bus_slot_unref>;
using bus_ptr = handle<sd_bus, sd_bus_flush_close_unref>;

// An error record that is released with its scope. Fields that are not set
// read as empty text, as the log lines want them.
class bus_error {
public:
    bus_error() = default;
    bus_error(const bus_error &) = delete;
    bus_error &operator=(const bus_error &) = delete;
    ~bus_error() { sd_bus_error_free(&error_); }

    sd_bus_error *get() { return &error_; }
    const char *name() const { return error_.name ? error_.name : ""; }
    const char *message() const { return error_.message ? error_.message : ""; }

private:
    sd_bus_error error_{};
};

}  // namespace vorlix
