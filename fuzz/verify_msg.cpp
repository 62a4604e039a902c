// SPDX-License-Identifier: LGPL-2.1-or-later
// Verify messages (the JSON of a Status signal with code 5): the decoded
// text and style must be the ones the decoding table gives, the text area
// of 256 bytes is never written past, and nothing is written into it when
// there is nothing to show.
#include <json-c/json.h>

#include <cstring>
#include <string>

#include <vorlix/flow.h>

#include "core/context.hpp"
#include "fuzz/support/fuzz.hpp"

using namespace vorlix;

namespace {

// The expected answer for one message. Style 0 means nothing is to be shown, and then the text is
// not compared.
struct decoded {
    int style = 0;
    const char *text = "";
};

// A missing member, a JSON null or a root that is no object all read as 0, which matches none of
// the flags, codes and subcodes that give a text.
int32_t int_member(json_object *object, const char *name)
{
    json_object *value = nullptr;
    return json_object_object_get_ex(object, name, &value) ? json_object_get_int(value) : 0;
}

// Works out the expected result independently of resolve_verify_msg. With flag 2, code 3 and a msg
// text of {"subcode":2}, it gives PAM_ERROR_MSG and "Finger not centered".
decoded by_the_table(const char *message)
{
    decoded out;
    const fuzz::json_whole parsed = fuzz::parse_json_whole(message);
    if (!parsed.ok)
        return out;
    json_object *root = parsed.value;
    const int32_t flag = int_member(root, "flag");
    const int32_t code = int_member(root, "code");
    json_object *msg = nullptr;
    std::string details;
    // A JSON null leaves msg null, which std::string must not be built from. The cut at 255
    // characters counts: a longer msg loses its closing brace, no longer parses and so shows
    // nothing.
    if (json_object_object_get_ex(root, "msg", &msg) && msg)
        details = std::string(json_object_get_string(msg)).substr(0, 255);
    // Releasing the root also frees msg, so its text had to be copied into details first.
    json_object_put(root);
    if (flag != 2)
        return out;
    if (code == 5)
        return {PAM_TEXT_INFO, "Password"};
    if (code != 3)
        return out;
    const fuzz::json_whole sub_parsed = fuzz::parse_json_whole(details.c_str());
    if (!sub_parsed.ok)
        return out;
    json_object *sub = sub_parsed.value;
    const int32_t subcode = int_member(sub, "subcode");
    json_object_put(sub);
    static const char *const texts[] = {
        nullptr,
        "Clean your finger and try again",
        "Finger not centered",
        "Clean your finger and try again",
        "Unclear fingerprint, please clean your finger and try again",
        "Finger moved too fast, please do not lift until prompted",
    };
    // Keeps the index inside texts and off its null entry 0.
    if (subcode < 1 || subcode > 5)
        return out;
    return {PAM_ERROR_MSG, texts[subcode]};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The switch is module-wide, so setting it once covers each later input.
    set_debug_flag(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string message = fuzz::as_text(data, size);
    auth_ctx *ctx = new_auth_ctx(fuzz::pam_handle());
    FUZZ_REQUIRE(ctx);
    fuzz::guarded_area<VORLIX_TEXT_SIZE> out;
    fuzz::clear_log();

    const int style = resolve_verify_msg(ctx, message.c_str(), out.area);
    const decoded expected = by_the_table(message.c_str());

    FUZZ_REQUIRE(out.guards_intact());
    FUZZ_REQUIRE(style == expected.style);
    // A non-zero style promises exact text; style 0 promises an area still all zero.
    if (style == 0)
        FUZZ_REQUIRE(out.all(0));
    else
        FUZZ_REQUIRE(std::strcmp(out.area, expected.text) == 0);
    free_auth_ctx(ctx);
    return 0;
}
