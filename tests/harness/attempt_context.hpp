// SPDX-License-Identifier: LGPL-2.1-or-later
// A context as an attempt has it: its own connection to the private bus,
// and the event loop the attempt opens with it, on the constructing thread.
// For tests that link the module's inner parts (vorlix_internal).
#pragma once

#include <security/pam_modules.h>

#include <stdexcept>

#include "core/event_loop.hpp"
#include "tests/harness/client_context.hpp"

namespace vorlix::test {

class attempt_context : public client_context {
public:
    explicit attempt_context(pam_handle_t *pamh) : client_context(pamh)
    {
        connect();
        if (!open_loop(get()))
            throw std::runtime_error("no eventfd for the loop");
    }
    ~attempt_context()
    {
        close_loop(get());
        release_loop(get());
    }
    attempt_context(const attempt_context &) = delete;
    attempt_context &operator=(const attempt_context &) = delete;
};

}  // namespace vorlix::test
