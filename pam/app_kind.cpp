// SPDX-License-Identifier: LGPL-2.1-or-later
// The kind of the calling program (login, lock screen, authorization agent
// or other), from the application-kind file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <vorlix/pam.h>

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

// The whole file as a terminated text of length bytes (which may hold NULs
// of their own), or null.
char *read_whole_file(const char *path, std::size_t &length)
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
    length = std::fread(text, 1, static_cast<std::size_t>(size), file.get());
    text[length] = '\0';
    return text;
}

// The kind name of the first element whose "app" is the program path, byte
// for byte. A name with a NUL inside names no kind: null, and the search
// stops there all the same.
char *find_kind_name(auth_ctx *ctx, const char *program)
{
    const std::string path = data_file("app-type-list");
    std::size_t length = 0;
    handle<char, std::free> text(read_whole_file(path.c_str(), length));
    if (!text) {
        pam_syslog(ctx->pamh, LOG_ERR, "load json file %s error", path.c_str());
        return nullptr;
    }
    json_parse_result parsed = parse_json(text.get(), length);
    json_object *table = parsed.ok ? json_member(parsed.value.get(), "app-type") : nullptr;
    if (!json_object_is_type(table, json_type_array)) {
        pam_syslog(ctx->pamh, LOG_ERR, "parse json file %s error", path.c_str());
        return nullptr;
    }
    const std::string_view wanted(program);
    const std::size_t count = json_object_array_length(table);
    for (std::size_t i = 0; i < count; ++i) {
        json_object *element = json_object_array_get_idx(table, i);
        const auto app = json_member_bytes(element, "app");
        const auto type = json_member_bytes(element, "type");
        if (!app || !type || *app != wanted)
            continue;
        if (type->find('\0') != std::string_view::npos)
            return nullptr;
        return strndup(type->data(), type->size());
    }
    return nullptr;
}

}  // namespace
}  // namespace vorlix

using namespace vorlix;

extern "C" char *read_file_data(const char *path)
{
    std::size_t length = 0;
    return read_whole_file(path, length);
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
