// SPDX-License-Identifier: LGPL-2.1-or-later
// A session's factors as the daemon's properties give them, and the order
// in which a multi-factor attempt asks for them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vorlix/flow.h>

#include "tests/bus/bus_client_fixture.hpp"

using namespace vorlix::test;
using namespace vorlix::test::bus;

namespace {

// The status expected from get_authctl_property whichever of its properties cannot be read.
constexpr int property_failed = 26;

// One factor as the test hands it to the daemon. The fields follow the order of the "a(iiib)"
// reply, and required, a bool here, is compared as 0 or 1 in factor_info.
struct factor {
    int type;
    int priority;
    int input_type;
    bool required;
};

// alice with these factors, and her prepared session.
daemon_scenario factors_scenario(bool mfa, const std::vector<factor> &factors)
{
    // The list keeps the order of the vector, which matters because the expected orders below are
    // indexes into it. Without factors it stays an empty array.
    json_value list = json_array();
    for (const factor &f : factors)
        list.push(json_object_of(
            {{"type", f.type}, {"priority", f.priority}, {"input_type", f.input_type}, {"required", f.required}}));
    return daemon_scenario()
        .user_field("alice", "mfa", mfa)
        .user_field("alice", "factors", list)
        .session(prepared_path, "alice");
}

// Builds the debug line expected for one position of the sort, with required written as 1 or 0.
std::string sort_line(int position, const factor &f)
{
    return "resolv auth factory of idx: " + std::to_string(position) + ", AuthType: " + std::to_string(f.type) +
           ", Priority: " + std::to_string(f.priority) + ", InputType: " + std::to_string(f.input_type) +
           ", Required: " + std::to_string(f.required ? 1 : 0);
}

// A factors record of the test's own, its arrays released with it.
struct owned_factors {
    factors_state state{};
    owned_factors() = default;
    // A copy would hold the same two pointers and free the arrays a second time.
    owned_factors(const owned_factors &) = delete;
    owned_factors &operator=(const owned_factors &) = delete;
    ~owned_factors()
    {
        // free accepts null, so a state that was never filled, or whose list was empty, needs no
        // special case.
        std::free(state.order);
        std::free(state.items);
    }
};

using SessionFactors = bus_client_test;

TEST_F(SessionFactors, OrderIsByPriorityHighestFirst)
{
    // The sort lines checked at the end are debug output and need the switch on.
    set_debug_flag(1);
    // order lists indexes, highest priority first. Ties need not keep the daemon's order:
    // priorities 2, 1, 1, 3 give 3, 0, 2, 1, with index 2 ahead of index 1. That matches swapping
    // the highest remaining entry into place: 0, 1, 2, 3 becomes 3, 1, 2, 0 and then 3, 0, 2, 1.
    // With 1, 3, 3 the same steps give 1, 2, 0.
    struct order_case {
        const char *name;
        bool mfa;
        std::vector<factor> factors;  // in the daemon's order
        std::vector<int32_t> order;
    } cases[] = {
        {"four factors", true, {{1, 2, 1, true}, {2, 1, 0, false}, {4, 1, 0, true}, {16, 3, 1, true}}, {3, 0, 2, 1}},
        {"two equal ones behind a lower one", true, {{1, 1, 1, true}, {2, 3, 0, true}, {4, 3, 0, false}}, {1, 2, 0}},
        {"negative priorities below zero", true, {{1, -1, 1, true}, {2, 0, 0, true}, {4, -5, 0, true}}, {1, 0, 2}},
        {"a single factor", false, {{2, 4, 0, true}}, {0}},
        {"no factor", true, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(factors_scenario(c.mfa, c.factors));
        owned_factors factors;
        ASSERT_EQ(get_authctl_property(ctx(), prepared_path, &factors.state), 0) << log.dump();

        EXPECT_EQ(factors.state.is_mfa, c.mfa ? 1 : 0);
        ASSERT_EQ(factors.state.count, static_cast<int32_t>(c.factors.size()));
        // An empty list still succeeds, but both arrays stay null, so a caller has to look at
        // count before it indexes them.
        if (c.factors.empty()) {
            EXPECT_EQ(factors.state.order, nullptr);
            EXPECT_EQ(factors.state.items, nullptr);
        } else {
            EXPECT_EQ(std::vector<int32_t>(factors.state.order, factors.state.order + factors.state.count), c.order);
        }
        // The items stay in the daemon's order; sorting affects only the index array.
        for (std::size_t i = 0; i < c.factors.size(); ++i) {
            SCOPED_TRACE(i);
            const factor_info &item = factors.state.items[i];
            EXPECT_EQ(item.auth_type, c.factors[i].type);
            EXPECT_EQ(item.priority, c.factors[i].priority);
            EXPECT_EQ(item.input_type, c.factors[i].input_type);
            EXPECT_EQ(item.required, c.factors[i].required ? 1 : 0);
        }

        // One line for each position but the last, naming the factor that
        // stood there in the daemon's order.
        std::vector<std::string> expected;
        // Written as p + 1 < size because size - 1 would wrap around for the empty list. Four
        // factors give three lines, one or none gives no line.
        for (std::size_t p = 0; p + 1 < c.factors.size(); ++p)
            expected.push_back(sort_line(static_cast<int>(p), c.factors[p]));
        EXPECT_EQ(texts_containing(log, "resolv auth factory"), expected);
        EXPECT_EQ(texts_at(log, LOG_ERR), std::vector<std::string>{}) << log.dump();
        const std::string is_mfa = std::string("IsMFA: '") + (c.mfa ? "1" : "0") + "', Username: 'alice'";
        EXPECT_TRUE(log.has(is_mfa, LOG_DEBUG)) << log.dump();
    }
}

// The exported resolver on a property reply of the test's own: a second
// list replaces the first (the leak checker of the sanitizer build watches
// the first one's arrays), and a reply that holds no list is refused.
TEST_F(SessionFactors, ResolverTakesTheFactorsInfoReply)
{
    set_debug_flag(1);
    start(factors_scenario(true, {{1, 1, 1, true}, {2, 3, 0, true}, {4, 2, 0, false}}));
    // Hands the reply to the caller, who must unref it. EXPECT_GE does not stop the test, so a
    // failed read can come back as null and each caller checks for that.
    auto property = [&](const char *name, const char *type) {
        sd_bus_message *reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        EXPECT_GE(sd_bus_get_property(ctx()->bus, daemon_name, prepared_path, session_interface, name, &error, &reply, type),
                  0)
            << error.name;
        sd_bus_error_free(&error);
        return reply;
    };
    owned_factors factors;
    // Both rounds fill the same state, so a count of 3 after the second shows that the list was
    // replaced and not appended to.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        sd_bus_message *reply = property("FactorsInfo", "a(iiib)");
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(resolve_authctrl_factors(ctx(), reply, &factors.state), 0);
        sd_bus_message_unref(reply);
        ASSERT_EQ(factors.state.count, 3);
        // Priorities 1, 3, 2 put index 1 first, then 2, then 0.
        EXPECT_EQ(std::vector<int32_t>(factors.state.order, factors.state.order + 3), (std::vector<int32_t>{1, 2, 0}));
        EXPECT_EQ(factors.state.items[2].auth_type, 4);
        EXPECT_EQ(factors.state.items[2].required, 0);
    }

    log.clear();
    // Prompt is a string, so opening an array in its reply fails at the first step.
    sd_bus_message *prompt = property("Prompt", "s");
    ASSERT_NE(prompt, nullptr);
    EXPECT_LT(resolve_authctrl_factors(ctx(), prompt, &factors.state), 0);
    sd_bus_message_unref(prompt);
    EXPECT_TRUE(log.has("sd_bus_message_enter_container open error", LOG_DEBUG)) << log.dump();
    // The refused reply leaves the count of the earlier list as it was.
    EXPECT_EQ(factors.state.count, 3);
}

// Two factors would add a sort line if the switch were on. With it off the session line is the
// only one left, although it too is logged at debug level.
TEST_F(SessionFactors, SessionLineIsWrittenWithoutTheDebugSwitch)
{
    set_debug_flag(0);
    start(factors_scenario(true, {{1, 2, 1, true}, {2, 1, 0, true}}));
    owned_factors factors;
    ASSERT_EQ(get_authctl_property(ctx(), prepared_path, &factors.state), 0);
    EXPECT_EQ(log.find("IsMFA: '1', Username: 'alice'", LOG_DEBUG).size(), 1u) << log.dump();
    EXPECT_EQ(log.lines().size(), 1u) << log.dump();
}

TEST_F(SessionFactors, UnreadablePropertyAbortsTheAttempt)
{
    const std::string busy = "org.vorlix.tavu.Error.Busy";
    struct unreadable_case {
        // name labels the case, member is the property whose reply the rule replaces; the other
        // properties answer as usual.
        const char *name;
        const char *member;
        json_value rule;
        std::string error;
    } cases[] = {
        {"IsMFA", "IsMFA", error_reply(busy, "not yet"), "get property 'IsMFA' error: " + busy + ", not yet"},
        {"FactorsInfo", "FactorsInfo", error_reply(busy, "no factors"),
         "get property 'FactorsInfo' error: " + busy + ", no factors"},
        {"Prompt", "Prompt", error_reply(busy, "no prompt"), "get property 'Prompt' error: " + busy + ", no prompt"},
        // The bus library names the failed read as an error of its own.
        {"Prompt of the wrong type", "Prompt", value_reply("i", json_array({1})),
         std::string("get property 'Prompt' error: System.Error.ENXIO, ") + std::strerror(ENXIO)},
        {"Username", "Username", error_reply(busy, "nobody"), "get property 'Username' error: " + busy + ", nobody"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(factors_scenario(true, {{1, 2, 1, true}, {2, 1, 0, true}}).reply(c.member, c.rule));
        owned_factors factors;
        // The result is all or nothing: even where FactorsInfo itself is readable and another
        // property such as Username fails, no factor list is left in the state. One error line
        // names the property that failed.
        EXPECT_EQ(get_authctl_property(ctx(), prepared_path, &factors.state), property_failed);
        EXPECT_EQ(texts_at(log, LOG_ERR), std::vector<std::string>{c.error}) << log.dump();
        EXPECT_EQ(factors.state.count, 0);
        EXPECT_EQ(factors.state.order, nullptr);
    }
}

}  // namespace
