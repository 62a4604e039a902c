// The accounts service: whether a user's password is about to expire.
#include <cerrno>
#include <cstring>

#include <vorlix/bus.h>

#include "bus/call.hpp"
#include "bus/names.hpp"
#include "common/text.hpp"

namespace vorlix {
namespace {

constexpr std::size_t user_path_limit = VORLIX_TEXT_SIZE - 1;
// The bus's own object: a call to it, or to a path below it, makes
// dbus-daemon drop the caller's connection.
constexpr char bus_local_path[] = "/org/freedesktop/DBus/Local";

bool under_bus_local_path(const char *path)
{
    constexpr std::size_t length = sizeof bus_local_path - 1;
    return std::strncmp(path, bus_local_path, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

// The user object path of FindUserByName is the accounts service's text: a
// path that would name another object (cut to fit) or cost the connection
// is refused, and the notice is skipped as when the call fails. 0 when the
// path can be called.
int refuse_user_path(auth_ctx *ctx, const char *path)
{
    const char *why = nullptr;
    int status = -EINVAL;
    if (!sd_bus_object_path_is_valid(path)) {
        why = "not an object path";
    } else if (std::strlen(path) > user_path_limit) {
        why = "longer than 255 characters";
        status = -ENAMETOOLONG;
    } else if (under_bus_local_path(path)) {
        why = "the bus's own local object";
    } else {
        return 0;
    }
    pam_syslog(ctx->pamh, LOG_ERR, "Refused 'FindUserByName' value (%s): '%s'", why, log_text(path).c_str());
    return status;
}

}  // namespace
}  // namespace vorlix

using namespace vorlix;

extern "C" int dbus_get_user_passwd_expired_info(auth_ctx *ctx, const char *username, int *expired_status,
                                                 int64_t *left_days)
{
    char user_path[VORLIX_TEXT_SIZE] = "";

    debug_log(ctx->pamh, "[DEBUG] start FindUserByName");
    message_ptr found;
    int status = call_method(ctx, {accounts_name, accounts_path, accounts_interface}, "FindUserByName", found, "s",
                             username);
    const char *path = nullptr;
    if (status >= 0)
        status = read_reply(ctx, found.get(), "FindUserByName", "s", &path);
    if (status >= 0)
        status = refuse_user_path(ctx, path);
    if (status < 0)
        return status;
    copy_cut(user_path, path);

    debug_log(ctx->pamh, "[DEBUG] start PasswordExpiredInfo for %s", user_path);
    message_ptr info;
    status = call_method(ctx, {accounts_name, user_path, accounts_user_interface}, "PasswordExpiredInfo", info,
                         nullptr);
    if (status < 0)
        return status;
    // The status is handed over as soon as it is read, the days only when
    // the whole answer was read.
    int32_t expired = 0;
    status = sd_bus_message_read(info.get(), "i", &expired);
    if (status < 0) {
        debug_log(ctx->pamh, "Failed to read 'PasswordExpiredInfo' value 'expiredStatus': %s", std::strerror(-status));
        return status;
    }
    *expired_status = expired;
    int64_t days = 0;
    status = sd_bus_message_read(info.get(), "x", &days);
    if (status < 0) {
        debug_log(ctx->pamh, "Failed to read 'PasswordExpiredInfo' value 'leftDays': %s", std::strerror(-status));
        return status;
    }
    *left_days = days;
    return status;
}
