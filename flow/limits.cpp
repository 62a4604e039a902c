// SPDX-License-Identifier: LGPL-2.1-or-later
// Attempt limits: the daemon's counters per authentication type, and the
// lockout prompt built from them.
#include <climits>
#include <cmath>
#include <ctime>

#include <security/pam_modules.h>

#include <vorlix/bus.h>
#include <vorlix/flow.h>

#include "bus/manager.hpp"
#include "common/guard.hpp"
#include "common/i18n.hpp"
#include "common/json.hpp"
#include "common/process_lock.hpp"
#include "common/text.hpp"
#include "core/log.hpp"
#include "flow/limits.hpp"

namespace vorlix {
namespace {

// Missing numbers read as 0, a missing boolean as false, a missing or null
// time as empty.
void store_limit(limit_info &limit, json_object *element)
{
    limit.max_tries = json_object_get_int(json_member(element, "maxTries"));
    limit.num_failures = json_object_get_int(json_member(element, "numFailures"));
    limit.locked = json_object_get_boolean(json_member(element, "locked")) ? 1 : 0;
    json_object *unlock_time = json_member(element, "unlockTime");
    copy_cut(limit.unlock_time, unlock_time ? json_object_get_string(unlock_time) : "");
}

}  // namespace

void take_limits_info(auth_ctx *ctx, call_batch &batch)
{
    char text[limits_area] = "";
    if (take_get_limits(ctx, batch, text) != 0) {
        pam_syslog(ctx->pamh, LOG_ERR, "get limits failed");
        return;
    }
    json_parse_result parsed = parse_json(text);
    if (!parsed.ok) {
        // "verify_msg" for the limits too: a published log text, kept as it
        // is; administrators' filters match it.
        pam_syslog(ctx->pamh, LOG_ERR, "verify_msg json_tokener_parse error :%s", parsed.error);
        return;
    }
    if (!json_object_is_type(parsed.value.get(), json_type_array))
        return;
    const std::size_t count = json_object_array_length(parsed.value.get());
    for (std::size_t i = 0; i < count; ++i) {
        json_object *element = json_object_array_get_idx(parsed.value.get(), i);
        int slot = type_to_index(json_object_get_int(json_member(element, "flag")));
        if (slot >= VORLIX_LIMIT_SLOTS) {
            pam_syslog(ctx->pamh, LOG_WARNING, "index(%d) error of limit type", slot);
            continue;
        }
        store_limit(ctx->limits[slot], element);
    }
}

}  // namespace vorlix

using namespace vorlix;

extern "C" void get_limits_info(auth_ctx *ctx)
{
    // Adding a call to a batch allocates, and may throw.
    guarded([&] {
        call_batch call(ctx, call_batch::sending::one_by_one);
        add_get_limits(call, ctx->username);
        take_limits_info(ctx, call);
    });
}

// The unlock time is "%FT%TZ": the Z marks UTC, so it is converted as UTC
// whatever the machine's zone. A time that does not parse counts nothing:
// the fields a partial parse filled in would make up some other time.
extern "C" int minutes_until_unlock(const limit_info *limit)
{
    struct tm unlock {};
    if (!strptime(limit->unlock_time, "%FT%TZ", &unlock))
        return 0;
    unlock.tm_isdst = 0;
    time_t unlock_at;
    {
        process_lock no_fork_meanwhile;  // timegm holds glibc's time-zone lock
        unlock_at = timegm(&unlock);
    }
    const double seconds = std::difftime(unlock_at, std::time(nullptr));
    if (!(seconds >= 0))
        return 0;
    const double minutes = std::floor((std::floor(seconds) + 59) / 60);
    return minutes > INT_MAX ? INT_MAX : static_cast<int>(minutes);
}

extern "C" int get_limit_prompt(char *out, const limit_info *limit)
{
    if (!limit->locked)
        return 0;
    const int minutes = minutes_until_unlock(limit);
    if (minutes > 1)
        format_tr(out, VORLIX_TEXT_SIZE, N_("Please try again %d minutes later"), minutes);
    else
        format_tr(out, VORLIX_TEXT_SIZE, N_("Please try again %d minute later"), minutes);
    return PAM_MAXTRIES;
}
