// SPDX-License-Identifier: LGPL-2.1-or-later
// The FactorsInfo property ("a(iiib)"): every element is kept in the
// daemon's order, the order is a permutation sorted by descending priority,
// exactly the one the selection sort with swaps gives, and a value that is
// no such array, or one of more than 64 factors, leaves the factor record
// as it was.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <vorlix/flow.h>

#include "core/context.hpp"
#include "fuzz/support/fuzz.hpp"
#include "fuzz/support/peer_bus.hpp"

using namespace vorlix;

namespace {

// A session has a few factors; a longer list is refused as malformed.
constexpr std::size_t max_factors = 64;

std::vector<int32_t> sorted_by_the_rules(const std::vector<factor_info> &items)
{
    const int count = static_cast<int>(items.size());
    std::vector<int32_t> order(items.size()), priority(items.size());
    for (int i = 0; i < count; ++i) {
        order[i] = i;
        priority[i] = items[i].priority;
    }
    for (int p = 0; p + 1 < count; ++p) {
        int best = p;
        for (int q = p + 1; q < count; ++q)
            if (priority[best] < priority[q])
                best = q;
        std::swap(order[p], order[best]);
        std::swap(priority[p], priority[best]);
    }
    return order;
}

// The value the daemon sends; most inputs give the right signature, some
// another one.
sd_bus_message *factors_value(fuzz::input &in, std::vector<factor_info> &sent, bool &well_formed, bool &too_many)
{
    sd_bus_message *reply = fuzz::new_method_return();
    const uint8_t shape = in.byte() % 8;
    well_formed = shape < 5;
    too_many = false;
    const std::size_t count = in.byte() % 80;
    switch (shape) {
    case 5:
        sd_bus_message_append(reply, "s", "a(iiib)");
        break;
    case 6:
        sd_bus_message_open_container(reply, 'a', "(iii)");
        for (std::size_t i = 0; i < count; ++i)
            sd_bus_message_append(reply, "(iii)", in.int32(), in.int32(), in.int32());
        sd_bus_message_close_container(reply);
        break;
    case 7:
        sd_bus_message_open_container(reply, 'a', "i");
        for (std::size_t i = 0; i < count; ++i)
            sd_bus_message_append(reply, "i", in.int32());
        sd_bus_message_close_container(reply);
        break;
    default:
        FUZZ_REQUIRE(sd_bus_message_open_container(reply, 'a', "(iiib)") >= 0);
        for (std::size_t i = 0; i < count; ++i) {
            factor_info item{in.int32(), in.int32(), in.int32(), in.byte() & 1};
            // A narrow range makes ties common.
            if (shape < 3)
                item.priority %= 4;
            sent.push_back(item);
            too_many = sent.size() > max_factors;
            FUZZ_REQUIRE(sd_bus_message_append(reply, "(iiib)", item.auth_type, item.priority, item.input_type,
                                               item.required) >= 0);
        }
        FUZZ_REQUIRE(sd_bus_message_close_container(reply) >= 0);
        break;
    }
    fuzz::seal(reply);
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    set_debug_flag(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz::input in(data, size);
    std::vector<factor_info> sent;
    bool well_formed = false, too_many = false;
    sd_bus_message *reply = factors_value(in, sent, well_formed, too_many);

    auth_ctx *ctx = new_auth_ctx(fuzz::pam_handle());
    FUZZ_REQUIRE(ctx);
    // A record filled before, so that a failure shows whether it was left alone.
    factors_state factors{};
    factors.is_mfa = 1;
    factors.count = 1;
    factors.order = static_cast<int32_t *>(std::calloc(1, sizeof(int32_t)));
    factors.items = static_cast<factor_info *>(std::calloc(1, sizeof(factor_info)));
    factors.items[0] = {64, 9, 0, 1};
    const int32_t *old_order = factors.order;
    const factor_info *old_items = factors.items;

    const int status = resolve_authctrl_factors(ctx, reply, &factors);
    if (!well_formed || too_many) {
        FUZZ_REQUIRE(status == -1);
        FUZZ_REQUIRE(factors.count == 1 && factors.order == old_order && factors.items == old_items);
        FUZZ_REQUIRE(factors.order[0] == 0 && factors.items[0].auth_type == 64 && factors.items[0].priority == 9);
    } else {
        FUZZ_REQUIRE(status == 0);
        FUZZ_REQUIRE(factors.is_mfa == 1);
        FUZZ_REQUIRE(factors.count == static_cast<int32_t>(sent.size()));
        if (!sent.empty()) {
            for (std::size_t i = 0; i < sent.size(); ++i)
                FUZZ_REQUIRE(std::memcmp(&factors.items[i], &sent[i], sizeof(factor_info)) == 0);
            const std::vector<int32_t> expected = sorted_by_the_rules(sent);
            std::vector<int32_t> seen(sent.size(), 0);
            for (std::size_t p = 0; p < sent.size(); ++p) {
                const int32_t index = factors.order[p];
                FUZZ_REQUIRE(index >= 0 && index < factors.count);
                FUZZ_REQUIRE(++seen[static_cast<std::size_t>(index)] == 1);
                if (p > 0)
                    FUZZ_REQUIRE(factors.items[factors.order[p - 1]].priority >= factors.items[index].priority);
                FUZZ_REQUIRE(index == expected[p]);
            }
        }
    }
    std::free(factors.order);
    std::free(factors.items);
    free_auth_ctx(ctx);
    sd_bus_message_unref(reply);
    return 0;
}
