// The kind of the calling program (login, lock screen, authorization agent
// or other), from the application-kind file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vorlix/front.h>

#include "common/file.hpp"
#include "common/guard.hpp"
#include "common/json.hpp"
#include "pam/data_dir.hpp"
#include "core/log.hpp"

namespace vorlix {
namespace {

struct app_kind_name {
    const char *name;
    int kind;
};

constexpr app_kind_name app_kinds[] = {
    {"login", APP_KIND_LOGIN},
    {"lock", APP_KIND_LOCK},
    {"authorization", APP_KIND_AUTHORIZATION},
};

char *find_kind_name(auth_ctx *ctx, const char *program)
{
    const std::string path = data_file("app-type-list");
    handle<char, std::free> text(read_file_data(path.c_str()));
    if (!text) {
        pam_syslog(ctx->pamh, LOG_ERR, "load json file %s error", path.c_str());
        return nullptr;
    }
    json_parse_result parsed = parse_json(text.get());
    json_object *table = nullptr;
    if (!parsed.value || !json_object_object_get_ex(parsed.value.get(), "app-type", &table) ||
        !json_object_is_type(table, json_type_array)) {
        pam_syslog(ctx->pamh, LOG_ERR, "parse json file %s error", path.c_str());
        return nullptr;
    }
    const std::size_t count = json_object_array_length(table);
    for (std::size_t i = 0; i < count; ++i) {
        json_object *element = json_object_array_get_idx(table, i);
        const char *app = json_member_text(element, "app");
        const char *type = json_member_text(element, "type");
        if (app && type && std::strcmp(app, program) == 0)
            return strdup(type);
    }
    return nullptr;
}

}  // namespace
}  // namespace vorlix

using namespace vorlix;

extern "C" char *read_file_data(const char *path)
{
    file_ptr file(std::fopen(path, "re"));
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0)
        return nullptr;
    long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0)
        return nullptr;
    auto *text = static_cast<char *>(std::malloc(static_cast<std::size_t>(size) + 1));
    if (!text)
        return nullptr;
    std::size_t got = std::fread(text, 1, static_cast<std::size_t>(size), file.get());
    text[got] = '\0';
    return text;
}

extern "C" char *load_app_type(auth_ctx *ctx, const char *program)
{
    return guarded<char *>(nullptr, [&] { return find_kind_name(ctx, program); });
}

extern "C" int get_app_type(const char *name)
{
    if (name)
        for (const auto &entry : app_kinds)
            if (std::strcmp(entry.name, name) == 0)
                return entry.kind;
    return APP_KIND_OTHER;
}
