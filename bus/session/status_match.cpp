// SPDX-License-Identifier: LGPL-2.1-or-later
// The matches on the session's Status signal: the exported one, whose
// signals go straight to the caller's handler, and the attempt's own, sent
// with the session's reads, whose signals wait in the event loop's queue.
// Both name the daemon by the unique name that answered for the session:
// any peer may send a Status signal to the module's connection, and a
// match on the well-known name would let it through.
#include <cerrno>
#include <cstdio>

#include <vorlix/bus.h>

#include "bus/call.hpp"
#include "bus/handles.hpp"
#include "bus/names.hpp"
#include "bus/session/status_match.hpp"
#include "core/context.hpp"
#include "core/event_loop.hpp"

namespace vorlix {
namespace {

// The rule of the session's Status signals: the daemon's unique name and
// the session's path are at most 255 characters each.
using status_rule = char[512 + 128];

int make_status_rule(const auth_ctx *ctx, status_rule &rule)
{
    if (!module_state(ctx).daemon_unique_name[0])
        return -ENXIO;
    const int length = std::snprintf(rule, sizeof rule,
                                     "type='signal',sender='%s',path='%s',interface='%s',member='Status'",
                                     module_state(ctx).daemon_unique_name, ctx->session_path, session_interface);
    return length < 0 || static_cast<std::size_t>(length) >= sizeof rule ? -ENAMETOOLONG : 0;
}

}  // namespace

int add_status_match(call_batch &batch, auth_ctx *ctx)
{
    status_rule rule;
    if (int status = make_status_rule(ctx, rule); status < 0)
        return status;
    batch.add(request::match(ctx->bus, rule, queue_signal, ctx));
    return 0;
}

bool take_status_match(call_batch &batch)
{
    bus_error error;
    message_ptr reply;
    return batch.take(error, reply) >= 0;
}

}  // namespace vorlix

using namespace vorlix;

extern "C" int listen_dbus_signal(auth_ctx *ctx, sd_bus_message_handler_t handler)
{
    status_rule rule;
    if (int status = make_status_rule(ctx, rule); status < 0)
        return status;
    bus_error error;
    message_ptr reply;
    const int status = request::match(ctx->bus, rule, handler, ctx).wait(ctx, error, reply);
    return status < 0 ? status : 0;
}
