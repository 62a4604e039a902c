// The application-kind file: the kind name is the "type" text of the first
// element of "app-type" that has both members and whose "app" text equals
// the program path; a file without such an array gives none; the kind
// number is one of 1 to 4, by exact name. The input is the file.
#include <json-c/json.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <vorlix/front.h>

#include "core/context.hpp"
#include "fuzz/support/fuzz.hpp"

using namespace vorlix;

namespace {

constexpr char program[] = "/usr/bin/vorlix-fuzz-app";

const char *member_text(json_object *object, const char *name)
{
    json_object *member = nullptr;
    if (!json_object_object_get_ex(object, name, &member) || !member)
        return nullptr;
    return json_object_get_string(member);
}

std::optional<std::string> kind_by_the_rules(const std::string &text)
{
    json_tokener *tokener = json_tokener_new();
    json_object *root = json_tokener_parse_ex(tokener, text.c_str(), -1);
    const bool parsed = json_tokener_get_error(tokener) == json_tokener_success && root;
    json_tokener_free(tokener);
    std::optional<std::string> out;
    json_object *table = nullptr;
    if (parsed && json_object_object_get_ex(root, "app-type", &table) && json_object_is_type(table, json_type_array)) {
        for (std::size_t i = 0; i < json_object_array_length(table); ++i) {
            json_object *element = json_object_array_get_idx(table, i);
            const char *app = member_text(element, "app");
            const char *type = member_text(element, "type");
            if (app && type && std::strcmp(app, program) == 0) {
                out = type;
                break;
            }
        }
    }
    json_object_put(root);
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
    const std::optional<std::string> expected = kind_by_the_rules(file.c_str());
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
