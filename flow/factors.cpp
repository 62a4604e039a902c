// SPDX-License-Identifier: LGPL-2.1-or-later
// The session's properties, and the order in which a multi-factor attempt
// asks for its factors.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <security/pam_modules.h>

#include <vorlix/flow.h>

#include "bus/session/properties.hpp"
#include "common/guard.hpp"
#include "common/text.hpp"
#include "core/log.hpp"
#include "flow/factors.hpp"

namespace vorlix {
namespace {

constexpr int property_failed = PAM_ABORT;
constexpr int array_not_entered = -1;

// A session has a few factors; more is a malformed reply, and it would cost
// the quadratic sort below dearly.
constexpr std::size_t max_factors = 64;

// Places the highest remaining priority at each position in turn, swapping
// it with the factor that stood there: equal priorities do not always keep
// the daemon's order.
void sort_by_priority(auth_ctx *ctx, factors_state *factors)
{
    const int count = factors->count;
    std::vector<int32_t> priority(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        factors->order[i] = i;
        priority[static_cast<std::size_t>(i)] = factors->items[i].priority;
    }
    for (int p = 0; p + 1 < count; ++p) {
        const factor_info &item = factors->items[p];
        // Published log text, kept as it is: administrators' filters match it.
        debug_log(ctx->pamh,
                  "resolv auth factory of idx: %d, AuthType: %d, Priority: %d, InputType: %d, Required: %d", p,
                  item.auth_type, item.priority, item.input_type, item.required);
        int best = p;
        for (int q = p + 1; q < count; ++q)
            if (priority[static_cast<std::size_t>(best)] < priority[static_cast<std::size_t>(q)])
                best = q;
        std::swap(factors->order[p], factors->order[best]);
        std::swap(priority[static_cast<std::size_t>(p)], priority[static_cast<std::size_t>(best)]);
    }
}

enum class factors_read { complete, not_entered, too_many };

// A read that yields no element ends the list; so does one that fails.
factors_read read_factors(sd_bus_message *reply, std::vector<factor_info> &items)
{
    if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(iiib)") < 0)
        return factors_read::not_entered;
    for (;;) {
        factor_info item{};
        int required = 0;
        if (sd_bus_message_read(reply, "(iiib)", &item.auth_type, &item.priority, &item.input_type, &required) <= 0)
            break;
        if (items.size() == max_factors)
            return factors_read::too_many;
        item.required = required;
        items.push_back(item);
    }
    sd_bus_message_exit_container(reply);
    return factors_read::complete;
}

// Returns 0, -1 when the array cannot be entered, or PAM_ABORT for a list
// longer than a session has; the record stays untouched on failure.
int resolve_factors(auth_ctx *ctx, sd_bus_message *reply, factors_state *factors)
{
    std::vector<factor_info> items;
    switch (read_factors(reply, items)) {
    case factors_read::not_entered:
        // At LOG_DEBUG but written whether or not the debug switch is on, on
        // purpose: a factor list that cannot be read ends the attempt, and
        // the log must tell why without the switch.
        pam_syslog(ctx->pamh, LOG_DEBUG, "sd_bus_message_enter_container open error");
        return array_not_entered;
    case factors_read::too_many: {
        bus_error error;
        sd_bus_error_setf(error.get(), SD_BUS_ERROR_INVALID_ARGS, "more than %zu factors", max_factors);
        log_property_error(ctx, "FactorsInfo", error);
        return property_failed;
    }
    case factors_read::complete:
        break;
    }

    const std::size_t count = items.size();
    if (count > 0) {
        auto *order = static_cast<int32_t *>(std::calloc(count, sizeof(int32_t)));
        auto *copy = static_cast<factor_info *>(std::calloc(count, sizeof(factor_info)));
        if (!order || !copy) {
            std::free(order);
            std::free(copy);
            return -1;
        }
        std::memcpy(copy, items.data(), count * sizeof(factor_info));
        std::free(factors->order);
        std::free(factors->items);
        factors->order = order;
        factors->items = copy;
    }
    factors->count = static_cast<int32_t>(count);
    sort_by_priority(ctx, factors);
    return 0;
}

}  // namespace

int take_authctl_property(auth_ctx *ctx, call_batch &batch, factors_state *factors)
{
    session_properties read;
    const int status = take_session_properties(ctx, batch, read);
    if (read.is_mfa)
        factors->is_mfa = *read.is_mfa ? 1 : 0;
    if (status < 0)
        return property_failed;
    // At LOG_DEBUG but written whether or not the debug switch is on, on
    // purpose: one line for each session, saying which machine runs it and
    // for whom.
    pam_syslog(ctx->pamh, LOG_DEBUG, "IsMFA: '%d', Username: '%s'", factors->is_mfa,
               log_text(read.username.get()).c_str());
    return resolve_factors(ctx, read.factors.get(), factors);
}

}  // namespace vorlix

using namespace vorlix;

extern "C" int get_authctl_property(auth_ctx *ctx, const char *path, factors_state *factors)
{
    return guarded(property_failed, [&] {
        call_batch reads(ctx, call_batch::sending::one_by_one);
        add_session_properties(reads, path);
        return take_authctl_property(ctx, reads, factors);
    });
}

extern "C" int resolve_authctrl_factors(auth_ctx *ctx, sd_bus_message *reply, factors_state *factors)
{
    const int status = guarded(array_not_entered, [&] { return resolve_factors(ctx, reply, factors); });
    return status == 0 ? 0 : array_not_entered;
}
