// SPDX-License-Identifier: LGPL-2.1-or-later
// The GetLimits reply, as the daemon sends it: the seven slots take exactly
// the values the rules give (the later element for a slot wins, a flag
// without a slot is skipped, other slots keep what they had), texts stay
// within their areas, and the lockout prompt built from a slot is
// PAM_MAXTRIES with one of its two texts when the slot is locked, 0 with the
// area untouched when not.
#include <json-c/json.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include <vorlix/flow.h>

#include "core/context.hpp"
#include "fuzz/support/fuzz.hpp"
#include "fuzz/support/peer_bus.hpp"

using namespace vorlix;

namespace {

std::string reply_text;
// Whether sd-bus could carry the text (it takes valid UTF-8 only).
std::atomic<bool> reply_sent = false;

// The flag is set before the reply leaves: the module may read the reply
// before this thread runs again.
void answer_call(sd_bus_message *call)
{
    sd_bus_message *reply = nullptr;
    reply_sent = sd_bus_message_is_method_call(call, nullptr, "GetLimits") &&
                 sd_bus_message_new_method_return(call, &reply) >= 0 &&
                 sd_bus_message_append(reply, "s", reply_text.c_str()) >= 0;
    if (!reply_sent || sd_bus_send(nullptr, reply, nullptr) < 0) {
        reply_sent = false;
        sd_bus_reply_method_errorf(call, "org.vorlix.fuzz.Error.Unknown", "no reply");
    }
    sd_bus_message_unref(reply);
}

json_object *member(json_object *object, const char *name)
{
    json_object *value = nullptr;
    return json_object_object_get_ex(object, name, &value) ? value : nullptr;
}

int lowest_bit(int32_t flag)
{
    for (int bit = 0; bit < 32; ++bit)
        if (static_cast<uint32_t>(flag) & (1u << bit))
            return bit;
    return 32;
}

void limits_by_the_rules(const std::string &text, limit_info (&limits)[VORLIX_LIMIT_SLOTS])
{
    const fuzz::json_whole parsed = fuzz::parse_json_whole(text.c_str());
    json_object *root = parsed.value;
    if (parsed.ok && json_object_is_type(root, json_type_array)) {
        for (std::size_t i = 0; i < json_object_array_length(root); ++i) {
            json_object *element = json_object_array_get_idx(root, i);
            const int slot = lowest_bit(json_object_get_int(member(element, "flag")));
            if (slot >= VORLIX_LIMIT_SLOTS)
                continue;
            limit_info &limit = limits[slot];
            limit.max_tries = json_object_get_int(member(element, "maxTries"));
            limit.num_failures = json_object_get_int(member(element, "numFailures"));
            limit.locked = json_object_get_boolean(member(element, "locked")) ? 1 : 0;
            json_object *unlock = member(element, "unlockTime");
            std::string time = unlock ? json_object_get_string(unlock) : "";
            time = time.substr(0, VORLIX_UNLOCK_TIME_SIZE - 1);
            std::memset(limit.unlock_time, 0, sizeof limit.unlock_time);
            std::memcpy(limit.unlock_time, time.data(), time.size());
        }
    }
    json_object_put(root);
}

void check_prompt(const limit_info &limit)
{
    fuzz::guarded_area<VORLIX_TEXT_SIZE> out(0x3c);
    // The clock may pass a second between two readings.
    const int before = minutes_until_unlock(&limit);
    const int result = get_limit_prompt(out.area, &limit);
    const int after = minutes_until_unlock(&limit);
    FUZZ_REQUIRE(out.guards_intact());
    FUZZ_REQUIRE(before >= 0 && after >= 0);
    if (!limit.locked) {
        FUZZ_REQUIRE(result == 0 && out.all(0x3c));
        return;
    }
    FUZZ_REQUIRE(result == PAM_MAXTRIES);
    FUZZ_REQUIRE(out.terminated());
    bool matched = false;
    for (int minutes : {before, after}) {
        char expected[VORLIX_TEXT_SIZE];
        std::snprintf(expected, sizeof expected,
                      minutes > 1 ? "Please try again %d minutes later" : "Please try again %d minute later", minutes);
        matched = matched || std::strcmp(out.area, expected) == 0;
    }
    FUZZ_REQUIRE(matched);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    set_debug_flag(1);
    fuzz::serve_calls(answer_call);
    return 0;
}

// Input: the reply text (a JSON document, at most 1023 characters reach the
// module); sd-bus carries only valid UTF-8 without NUL.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    std::string text = fuzz::as_text(data, size);
    text = text.substr(0, text.find('\0'));
    reply_text = text;

    auth_ctx *ctx = new_auth_ctx(fuzz::pam_handle());
    FUZZ_REQUIRE(ctx);
    ctx->bus = fuzz::peer_client();
    std::strcpy(ctx->username, fuzz::fuzz_user);
    // Slots already filled, so that what a reply leaves alone shows.
    for (int slot = 0; slot < VORLIX_LIMIT_SLOTS; ++slot) {
        ctx->limits[slot].max_tries = 100 + slot;
        ctx->limits[slot].num_failures = slot;
        ctx->limits[slot].locked = slot & 1;
        std::snprintf(ctx->limits[slot].unlock_time, VORLIX_UNLOCK_TIME_SIZE, "2999-01-0%dT00:00:00Z", slot + 1);
    }
    limit_info expected[VORLIX_LIMIT_SLOTS];
    std::memcpy(expected, ctx->limits, sizeof expected);

    fuzz::clear_log();
    get_limits_info(ctx);

    // What reaches the module is the reply cut to its area, when sd-bus
    // carried the text at all.
    if (reply_sent)
        limits_by_the_rules(text.substr(0, 1023), expected);

    for (int slot = 0; slot < VORLIX_LIMIT_SLOTS; ++slot) {
        const limit_info &got = ctx->limits[slot];
        FUZZ_REQUIRE(got.max_tries == expected[slot].max_tries);
        FUZZ_REQUIRE(got.num_failures == expected[slot].num_failures);
        FUZZ_REQUIRE(got.locked == expected[slot].locked);
        FUZZ_REQUIRE(std::memchr(got.unlock_time, 0, VORLIX_UNLOCK_TIME_SIZE));
        FUZZ_REQUIRE(std::strcmp(got.unlock_time, expected[slot].unlock_time) == 0);
        check_prompt(got);
    }
    ctx->bus = nullptr;
    free_auth_ctx(ctx);
    return 0;
}
