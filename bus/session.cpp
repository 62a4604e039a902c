// Calls on the daemon's per-attempt session object.
#include <vorlix/bus.h>

#include "bus/call.hpp"
#include "bus/names.hpp"

namespace vorlix {
namespace {

bus_object session_object(const char *path)
{
    return {daemon_name, path, session_interface};
}

}  // namespace
}  // namespace vorlix

using namespace vorlix;

extern "C" int dbus_method_end(auth_ctx *ctx, const char *path, int auth_type)
{
    message_ptr reply;
    return method_result(call_method(ctx, session_object(path), "End", reply, "i", auth_type));
}
