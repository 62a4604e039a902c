// SPDX-License-Identifier: LGPL-2.1-or-later
// A stand-in for the daemon's end of the bus, in the fuzz process itself: a
// peer-to-peer sd-bus connection over a socket pair, the far end served on
// a thread of its own. The module's calls travel through sd-bus exactly as
// on the system bus (marshalling, descriptors, replies), but no bus daemon
// or second process stands between, so one call costs microseconds and a
// run keeps tens of thousands of inputs a minute.
#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <string>

namespace vorlix::fuzz {

// Answers one method call that reached the far end; it replies with
// sd_bus_reply_method_* (or not at all).
using call_handler = std::function<void(sd_bus_message *call)>;

// The module's end of the connection; the same for the whole process.
sd_bus *peer_client();
// Replaces the far end's handler. Until the first call, calls get an error.
void serve_calls(call_handler handler);

// A message built on the module's connection, to be read as a received one:
// fill it, then seal it.
sd_bus_message *new_signal(const char *path, const char *interface, const char *member);
sd_bus_message *new_method_return();
void seal(sd_bus_message *message);

// Runs the module's connection until nothing more is to be done: queued
// replies are dispatched to their handlers.
void drain_client();
// Waits until the far end has handled every call sent so far.
void sync_with_peer();

// The token frame the module writes into a SetTokenByFD pipe (a 32-bit
// length in network order, then the text); "<short frame>" when the pipe
// ends early.
std::string read_frame(int fd);

}  // namespace vorlix::fuzz
