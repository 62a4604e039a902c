// SPDX-License-Identifier: LGPL-2.1-or-later
// The session's properties: read through a batch, so that the driver can
// send them together with the user's limits.
#pragma once

#include <cstdlib>
#include <optional>

#include <vorlix/context.h>

#include "bus/batch.hpp"
#include "bus/handles.hpp"
#include "common/handle.hpp"

namespace vorlix {

// What is kept of the properties read before verification starts.
struct session_properties {
    std::optional<bool> is_mfa;  // set once IsMFA was read
    message_ptr factors;         // FactorsInfo's reply, at its "a(iiib)" array
    handle<char, std::free> username;
};

// Asks for IsMFA, FactorsInfo, Prompt and Username of the session at path.
void add_session_properties(call_batch &batch, const char *path);
// Takes those four replies in order. A read that fails writes "get property
// '<name>' error: <name>, <message>" and returns its negative status; the
// replies after it are not taken.
int take_session_properties(auth_ctx *ctx, call_batch &batch, session_properties &read);
// The line of a property read that failed, or of a value that is no use.
void log_property_error(auth_ctx *ctx, const char *property, const bus_error &error);

// The Username property of the session at path, another attempt's; the
// library's status, and nothing logged.
int read_session_username(auth_ctx *ctx, const char *path, handle<char, std::free> &username);

}  // namespace vorlix
