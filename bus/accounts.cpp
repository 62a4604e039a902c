// SPDX-License-Identifier: LGPL-2.1-or-later
// The accounts service: whether a user's password is about to expire.
#include "bus/accounts.hpp"

#include <cerrno>
#include <cstring>

#include <vorlix/bus.h>

#include "bus/call.hpp"
#include "bus/names.hpp"
#include "bus/object_path.hpp"
#include "common/guard.hpp"
#include "common/text.hpp"

namespace vorlix {

int find_user_object(auth_ctx *ctx, const char *username, char (&path_out)[VORLIX_TEXT_SIZE])
{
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
    if (status >= 0)
        copy_cut(path_out, path);
    return status;
}

void add_password_expired_info(auth_ctx *ctx, call_batch &batch, const char *user_path)
{
    debug_log(ctx->pamh, "[DEBUG] start PasswordExpiredInfo for %s", user_path);
    batch.add({accounts_name, user_path, accounts_user_interface}, "PasswordExpiredInfo", nullptr);
}

int take_password_expired_info(auth_ctx *ctx, call_batch &batch, int *expired_status, int64_t *left_days)
{
    message_ptr info;
    int status = batch.take_or_log(info);
    if (status < 0)
        return status;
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

}  // namespace vorlix

using namespace vorlix;

extern "C" int dbus_get_user_passwd_expired_info(auth_ctx *ctx, const char *username, int *expired_status,
                                                 int64_t *left_days)
{
    char user_path[VORLIX_TEXT_SIZE] = "";
    if (int status = find_user_object(ctx, username, user_path); status < 0)
        return status;
    // Adding a call to a batch allocates, and may throw.
    return guarded(-ENOMEM, [&] {
        call_batch call(ctx, call_batch::sending::one_by_one);
        add_password_expired_info(ctx, call, user_path);
        return take_password_expired_info(ctx, call, expired_status, left_days);
    });
}
