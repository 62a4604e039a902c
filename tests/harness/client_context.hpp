// SPDX-License-Identifier: LGPL-2.1-or-later
// A caller's side of the module's bus calls, for the tests that call the
// exported functions directly: a context on a connection of its own to the
// private bus, the loop that handles what arrives on a connection, and the
// daemon's names as the module itself spells them.
//
// The context refers to no function of the module: a test links the test
// copy of the module or vorlix_internal for the calls it makes.
#pragma once

#include <security/pam_modules.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vorlix/context.h>

#include "bus/handles.hpp"
#include "common/handle.hpp"
#include "tests/harness/bus_names.hpp"

namespace vorlix::test {

using namespace std::chrono_literals;

// The module's owning handles for sd-bus objects.
using vorlix::bus_error;
using vorlix::bus_ptr;
using vorlix::message_ptr;
using vorlix::slot_ptr;

// Handles what arrives on bus until done() holds; false when timeout passed
// first, or processing failed before done() held.
bool process_until(sd_bus *bus, const std::function<bool()> &done, std::chrono::milliseconds timeout = 5s);
// Handles what arrives on bus for the whole of time.
void process_for(sd_bus *bus, std::chrono::milliseconds time);

// A zero-filled context on pamh, its result pending, its token lock made;
// not connected until connect(). Released the way the module releases its
// own: the token thread joined, then the bus, the token and the symmetric
// key (wiped), the factor list.
class client_context {
public:
    explicit client_context(pam_handle_t *pamh);
    ~client_context();
    client_context(const client_context &) = delete;
    client_context &operator=(const client_context &) = delete;

    auth_ctx *get() const { return ctx_.get(); }
    auth_ctx *operator->() const { return ctx_.get(); }

    // Opens the system bus (the test's private one) as the context's bus;
    // throws std::runtime_error when it cannot.
    void connect() const;
    // Closes and releases the connection now, with whatever is pending on it.
    void disconnect() const;
    // The connection's unique name; "" without one.
    std::string unique_name() const;
    bool process_until(const std::function<bool()> &done, std::chrono::milliseconds timeout = 5s) const
    {
        return test::process_until(ctx_->bus, done, timeout);
    }
    void process_for(std::chrono::milliseconds time) const { test::process_for(ctx_->bus, time); }

    // The session's factors: items in the daemon's order, order by priority.
    void set_factors(bool is_mfa, const std::vector<factor_info> &items, const std::vector<int32_t> &order) const;
    void join_token_thread() const;
    // The bytes of the context, to show that a call changed nothing.
    std::vector<unsigned char> bytes() const;

private:
    handle<auth_ctx, ::free> ctx_;
};

}  // namespace vorlix::test
