// SPDX-License-Identifier: LGPL-2.1-or-later
// The application-kind file: the kind name is the "type" text of the first
// element of "app-type" that has both members and whose "app" text equals
// the program path; a file without such an array gives none; the kind
// number is one of 1 to 4, by exact name. The input is the file.
#include <json-c/json.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <vorlix/pam.h>

#include "core/context.hpp"
#include "fuzz/support/fuzz.hpp"

using namespace vorlix;

namespace {

constexpr char program[] = "/usr/bin/vorlix-fuzz-app";

// A member's bytes: a string's whole bytes, another type's JSON text; none
// when absent or null.
std::optional<std::string> member_bytes(json_object *object, const char *name)
{
    json_object *member = nullptr;
    if (!json_object_object_get_ex(object, name, &member) || !member)
        return std::nullopt;
    if (json_object_is_type(member, json_type_string))
        return std::string(json_object_get_string(member), static_cast<std::size_t>(json_object_get_string_len(member)));
    return std::string(json_object_get_string(member));
}

// The first element for the program that has both members decides; a kind
// name holding a NUL is none.
std::optional<std::string> kind_by_the_rules(const std::string &text)
{
    const fuzz::json_whole parsed = fuzz::parse_json_whole(text);
    std::optional<std::string> out;
    json_object *table = nullptr;
    if (parsed.ok && json_object_object_get_ex(parsed.value, "app-type", &table) &&
        json_object_is_type(table, json_type_array)) {
        for (std::size_t i = 0; i < json_object_array_length(table); ++i) {
            json_object *element = json_object_array_get_idx(table, i);
            const auto app = member_bytes(element, "app");
            const auto type = member_bytes(element, "type");
            if (!app || !type || *app != program)
                continue;
            if (type->find('\0') == std::string::npos)
                out = *type;
            break;
        }
    }
    json_object_put(parsed.value);
    return out;
}

int number_by_the_rules(const std::optional<std::string> &name)
{
    if (!name)
        return 4;
    if (*name == "login")
        return 1;
    if (*name == "lock")
        return 2;
    if (*name == "authorization")
        return 3;
    return 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string file = fuzz::as_text(data, size);
    const std::string path = fuzz::scratch_dir() + "/app-type-list";
    fuzz::write_file(path, file);

    char *whole = read_file_data(path.c_str());
    FUZZ_REQUIRE(whole && std::memcmp(whole, file.data(), file.size()) == 0 && whole[file.size()] == 0);
    std::free(whole);

    auth_ctx *ctx = new_auth_ctx(fuzz::pam_handle());
    FUZZ_REQUIRE(ctx);
    char *name = load_app_type(ctx, program);
    const std::optional<std::string> expected = kind_by_the_rules(file);
    FUZZ_REQUIRE(static_cast<bool>(name) == expected.has_value());
    if (name)
        FUZZ_REQUIRE(*expected == name);
    const int kind = get_app_type(name);
    FUZZ_REQUIRE(kind >= 1 && kind <= 4);
    FUZZ_REQUIRE(kind == number_by_the_rules(expected));
    std::free(name);
    free_auth_ctx(ctx);
    return 0;
}
