// SPDX-License-Identifier: LGPL-2.1-or-later
// Calls on the daemon's manager object: a prepared session, a new session,
// a user's attempt limits, and integer properties.
#include <cerrno>

#include <vorlix/bus.h>

#include "bus/call.hpp"
#include "bus/manager.hpp"
#include "bus/names.hpp"
#include "bus/object_path.hpp"
#include "bus/sender.hpp"
#include "common/guard.hpp"
#include "common/text.hpp"

namespace vorlix {
namespace {

const bus_object manager{daemon_name, manager_path, manager_interface};

constexpr std::size_t path_area = VORLIX_TEXT_SIZE;

// The reply of a property read of type "i": a value of another type is a
// reply that cannot be read, not a failed call.
int take_int_property(auth_ctx *ctx, call_batch &batch, const char *property, int *value)
{
    message_ptr reply;
    int status = batch.take_or_log(reply);
    if (status < 0)
        return status;
    int32_t read_value = 0;
    status = read_reply(ctx, reply.get(), property, "v", "i", &read_value);
    if (status >= 0)
        *value = read_value;
    return status;
}

}  // namespace

void add_get_limits(call_batch &batch, const char *username)
{
    batch.add(manager, "GetLimits", "s", username);
}

int take_get_limits(auth_ctx *ctx, call_batch &batch, char *json_out)
{
    message_ptr reply;
    int status = batch.take_or_log(reply);
    const char *json = nullptr;
    if (status >= 0)
        status = read_reply(ctx, reply.get(), "GetLimits", "s", &json);
    if (status >= 0) {
        debug_log(ctx->pamh, "[DEBUG] GetLimits return: %s", log_text(json).c_str());
        copy_cut(json_out, limits_area, json);
    }
    return method_result(status);
}

void add_supported_flags(call_batch &batch)
{
    add_property_get(batch, manager, "SupportedFlags");
}

int take_supported_flags(auth_ctx *ctx, call_batch &batch, int *flags)
{
    return take_int_property(ctx, batch, "SupportedFlags", flags);
}

}  // namespace vorlix

using namespace vorlix;

// The session path is the daemon's text, and the attempt runs on the
// object it names: one that would be cut to fit, or that cannot be called,
// fails the call.
extern "C" int dbus_method_authenticate(auth_ctx *ctx, const char *username, int flags, int app_kind,
                                        char *path_out)
{
    message_ptr reply;
    int status = request(ctx->bus, manager, "Authenticate", "sii", username, flags, app_kind).wait_or_log(ctx, reply);
    const char *path = nullptr;
    if (status >= 0)
        status = read_reply(ctx, reply.get(), "Authenticate", "s", &path);
    if (status >= 0)
        status = refuse_object_path(ctx->pamh, "Authenticate", path);
    if (status >= 0) {
        copy_cut(path_out, path_area, path);
        remember_daemon(ctx, reply.get());
        debug_log(ctx->pamh, "[DEBUG] Authenticate return path: %s", path);
    }
    return method_result(status);
}

// An empty id says that no session is prepared; any other is a session
// path, refused as Authenticate's is.
extern "C" int dbus_method_preOneKeyLogin(auth_ctx *ctx, const char *, char *id_out)
{
    debug_log(ctx->pamh, "[DEBUG] start PreOneKeyLogin");
    message_ptr reply;
    int status = request(ctx->bus, manager, "PreOneKeyLogin", "i", 3).wait_or_log(ctx, reply);
    const char *id = nullptr;
    // "Authenticate" for PreOneKeyLogin's reply: a published log text, kept
    // as it is; administrators' filters match it.
    if (status >= 0)
        status = read_reply(ctx, reply.get(), "Authenticate", "s", &id);
    if (status >= 0 && *id)
        status = refuse_object_path(ctx->pamh, "PreOneKeyLogin", id);
    if (status >= 0) {
        debug_log(ctx->pamh, "[DEBUG] PreOneKeyLogin return id: %s", id);
        copy_cut(id_out, path_area, id);
        if (*id)
            remember_daemon(ctx, reply.get());
    }
    return method_result(status);
}

extern "C" int dbus_method_get_limits(auth_ctx *ctx, const char *username, char *json_out)
{
    return guarded(1, [&] {
        call_batch call(ctx, call_batch::sending::one_by_one);
        add_get_limits(call, username);
        return take_get_limits(ctx, call, json_out);
    });
}

extern "C" int dbus_get_prop_int(auth_ctx *ctx, const char *destination, const char *path, const char *interface,
                                 const char *property, int *value)
{
    return guarded(-ENOMEM, [&] {
        call_batch read(ctx, call_batch::sending::one_by_one);
        add_property_get(read, {destination, path, interface}, property);
        return take_int_property(ctx, read, property, value);
    });
}
