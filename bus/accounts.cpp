// The accounts service: whether a user's password is about to expire.
#include <cstring>

#include <vorlix/bus.h>

#include "bus/call.hpp"
#include "bus/names.hpp"
#include "bus/object_path.hpp"
#include "common/text.hpp"

using namespace vorlix;

extern "C" int dbus_get_user_passwd_expired_info(auth_ctx *ctx, const char *username, int *expired_status,
                                                 int64_t *left_days)
{
    char user_path[VORLIX_TEXT_SIZE] = "";

    debug_log(ctx->pamh, "[DEBUG] start FindUserByName");
    message_ptr found;
    int status = request(ctx->bus, {accounts_name, accounts_path, accounts_interface}, "FindUserByName", "s",
                         username)
                     .wait_or_log(ctx, found);
    const char *path = nullptr;
    if (status >= 0)
        status = read_reply(ctx, found.get(), "FindUserByName", "s", &path);
    // The user object path is the accounts service's text: the notice is
    // skipped, as when the call fails, for one that cannot be called.
    if (status >= 0)
        status = refuse_object_path(ctx->pamh, "FindUserByName", path);
    if (status < 0)
        return status;
    copy_cut(user_path, path);

    debug_log(ctx->pamh, "[DEBUG] start PasswordExpiredInfo for %s", user_path);
    message_ptr info;
    status = request(ctx->bus, {accounts_name, user_path, accounts_user_interface}, "PasswordExpiredInfo")
                 .wait_or_log(ctx, info);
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
