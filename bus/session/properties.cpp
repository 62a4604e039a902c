// SPDX-License-Identifier: LGPL-2.1-or-later
// The session's properties, through the standard properties interface.
#include <cerrno>

#include "bus/session/object.hpp"
#include "bus/session/properties.hpp"
#include "common/guard.hpp"

namespace vorlix {
namespace {

// Passes status through unchanged, so that a failed read can be logged and returned in one
// statement.
int property_failed(auth_ctx *ctx, const char *property, const bus_error &error, int status)
{
    log_property_error(ctx, property, error);
    return status;
}

}  // namespace

void log_property_error(auth_ctx *ctx, const char *property, const bus_error &error)
{
    log_call_failed(ctx->pamh, {session_interface, property, call_kind::session_property}, 0, error);
}

void add_session_properties(call_batch &batch, const char *path)
{
    for (const char *property : {"IsMFA", "FactorsInfo", "Prompt", "Username"})
        add_property_get(batch, session_object(path), property);
}

// Fills read as it goes, and a failure undoes nothing: when Prompt fails, is_mfa and factors are
// already set while username has not been taken.
int take_session_properties(auth_ctx *ctx, call_batch &batch, session_properties &read)
{
    bus_error error;
    int is_mfa = 0;
    if (int status = take_property_bool(batch, error, is_mfa); status < 0)
        return property_failed(ctx, "IsMFA", error, status);
    // Reached only after a successful read, so an empty optional means that IsMFA is unknown, not
    // false.
    read.is_mfa = is_mfa != 0;
    if (int status = take_property(batch, error, "a(iiib)", read.factors); status < 0)
        return property_failed(ctx, "FactorsInfo", error, status);
    // The prompt itself comes with the Status signals; the property must
    // still be readable.
    handle<char, std::free> prompt;
    if (int status = take_property_string(batch, error, prompt); status < 0)
        return property_failed(ctx, "Prompt", error, status);
    if (int status = take_property_string(batch, error, read.username); status < 0)
        return property_failed(ctx, "Username", error, status);
    return 0;
}

int read_session_username(auth_ctx *ctx, const char *path, handle<char, std::free> &username)
{
    // Adding a call to a batch allocates, and may throw.
    return guarded(-ENOMEM, [&] {
        call_batch read(ctx, call_batch::sending::one_by_one);
        add_property_get(read, session_object(path), "Username");
        // Dropped on return: the caller learns of a failure from the status alone.
        bus_error error;
        return take_property_string(read, error, username);
    });
}

}  // namespace vorlix
