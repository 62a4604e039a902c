// SPDX-License-Identifier: LGPL-2.1-or-later
// A peer that is not the daemon: sends one Status signal straight to a
// connection, the way any client of the system bus can; or, with
// --name-owner-changed, a NameOwnerChanged of the bus's own path and
// interface, which only the bus itself may truly send.
//
//     vorlix-forge-status DESTINATION PATH INTERFACE TYPE CODE MESSAGE
//     vorlix-forge-status --name-owner-changed DESTINATION NAME OLD_OWNER NEW_OWNER
//
// Prints its own unique name. Exits 0 once the bus has routed the signal.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/handle.hpp"

namespace {

using bus_ptr = vorlix::handle<sd_bus, sd_bus_flush_close_unref>;
using message_ptr = vorlix::handle<sd_bus_message, sd_bus_message_unref>;

int fail(const char *what, int status)
{
    std::fprintf(stderr, "vorlix-forge-status: %s: %s\n", what, std::strerror(-status));
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    const bool owner_change = argc == 6 && std::strcmp(argv[1], "--name-owner-changed") == 0;
    if (argc != 7 && !owner_change) {
        std::fprintf(stderr, "usage: vorlix-forge-status DESTINATION PATH INTERFACE TYPE CODE MESSAGE\n"
                             "       vorlix-forge-status --name-owner-changed DESTINATION NAME OLD_OWNER NEW_OWNER\n");
        return 2;
    }
    const char *destination = owner_change ? argv[2] : argv[1];
    sd_bus *raw_bus = nullptr;
    int status = sd_bus_open_system(&raw_bus);
    if (status < 0)
        return fail("cannot connect to the system bus", status);
    bus_ptr bus(raw_bus);
    const char *unique = nullptr;
    if ((status = sd_bus_get_unique_name(bus.get(), &unique)) < 0)
        return fail("no unique name", status);

    sd_bus_message *raw_signal = nullptr;
    status = owner_change ? sd_bus_message_new_signal(bus.get(), &raw_signal, "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameOwnerChanged")
                          : sd_bus_message_new_signal(bus.get(), &raw_signal, argv[2], argv[3], "Status");
    if (status < 0)
        return fail("cannot make the signal", status);
    message_ptr signal(raw_signal);
    if ((status = sd_bus_message_set_destination(signal.get(), destination)) < 0 ||
        (status = owner_change
                      ? sd_bus_message_append(signal.get(), "sss", argv[3], argv[4], argv[5])
                      : sd_bus_message_append(signal.get(), "iis", std::atoi(argv[4]), std::atoi(argv[5]), argv[6])) < 0)
        return fail("cannot fill the signal", status);
    if ((status = sd_bus_send(bus.get(), signal.get(), nullptr)) < 0)
        return fail("cannot send the signal", status);

    // The bus handles one connection's messages in order: once it has
    // answered this call, it has routed the signal.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *raw_reply = nullptr;
    status = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetId", &error, &raw_reply, "");
    message_ptr reply(raw_reply);
    sd_bus_error_free(&error);
    if (status < 0)
        return fail("the bus did not answer", status);
    std::printf("%s\n", unique);
    return 0;
}
