// SPDX-License-Identifier: LGPL-2.1-or-later
// The kind of the calling program (login, lock screen, authorization agent
// or other), from the application-kind file.
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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

// What the file says of a program: the kind name of the first element
// whose "app" is the program path, byte for byte, or none. A name with a
// NUL inside names no kind, and the search stops there all the same.
struct kind_entry {
    bool read = false;  // false: the file could not be read or parsed (logged)
    std::optional<std::string> name;
};

kind_entry read_kind_name(auth_ctx *ctx, const std::string &path, const char *program)
{
    std::size_t length = 0;
    handle<char, std::free> text(read_whole_file(path.c_str(), length));
    if (!text) {
        pam_syslog(ctx->pamh, LOG_ERR, "load json file %s error", path.c_str());
        return {};
    }
    json_parse_result parsed = parse_json(text.get(), length);
    json_object *table = parsed.ok ? json_member(parsed.value.get(), "app-type") : nullptr;
    if (!json_object_is_type(table, json_type_array)) {
        pam_syslog(ctx->pamh, LOG_ERR, "parse json file %s error", path.c_str());
        return {};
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
            return {true, std::nullopt};
        return {true, std::string(*type)};
    }
    return {true, std::nullopt};
}

// ---- The last lookup, kept while the file is unchanged ----------------------
//
// A process that authenticates again and again (a lock screen, a polkit
// agent) would read and parse the file at every call. The outcome of the
// last lookup is kept with the file's identity and looked at again only
// while the file at the path has that identity: the same device and inode,
// size, and modification and change times to the nanosecond. Any write,
// truncation, rename over it or change of its times makes a new change
// time, so an edit is always seen. A file changed less than a second before
// it was read is not kept: the file system's clock may not have moved on
// between that change and a later one.
//
// The lock is only ever tried, never waited for: a call that finds it taken
// (another thread of the host meanwhile, or a child forked while a thread
// of the parent held it, which then stays taken in the child) reads the
// file as if nothing were kept.

struct file_identity {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
};

bool identity_of(const std::string &path, file_identity &identity)
{
    struct stat facts {};
    if (stat(path.c_str(), &facts) != 0)
        return false;
    identity = {facts.st_dev, facts.st_ino, facts.st_size, facts.st_mtim, facts.st_ctim};
    return true;
}

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_file(const file_identity &a, const file_identity &b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size && same_time(a.modified, b.modified) &&
           same_time(a.changed, b.changed);
}

bool settled(const file_identity &identity)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return identity.modified.tv_sec < now.tv_sec - 1 && identity.changed.tv_sec < now.tv_sec - 1;
}

struct kept_lookup {
    bool valid;
    file_identity file;
    char program[VORLIX_TEXT_SIZE];
    bool found;
    char name[64];  // a longer kind name is not kept
};

pthread_mutex_t kept_lock = PTHREAD_MUTEX_INITIALIZER;
kept_lookup kept{};

class tried_lock {
public:
    explicit tried_lock(pthread_mutex_t &mutex) : mutex_(mutex), held_(pthread_mutex_trylock(&mutex) == 0) {}
    ~tried_lock()
    {
        if (held_)
            pthread_mutex_unlock(&mutex_);
    }
    tried_lock(const tried_lock &) = delete;
    tried_lock &operator=(const tried_lock &) = delete;
    explicit operator bool() const { return held_; }

private:
    pthread_mutex_t &mutex_;
    bool held_;
};

std::optional<kind_entry> kept_entry(const file_identity &file, const char *program)
{
    tried_lock held(kept_lock);
    if (!held || !kept.valid || !same_file(kept.file, file) || std::strcmp(kept.program, program) != 0)
        return std::nullopt;
    if (!kept.found)
        return kind_entry{true, std::nullopt};
    return kind_entry{true, std::string(kept.name)};
}

void keep_entry(const file_identity &file, const char *program, const kind_entry &entry)
{
    const std::size_t program_length = std::strlen(program);
    if (program_length >= sizeof kept.program || (entry.name && entry.name->size() >= sizeof kept.name))
        return;
    tried_lock held(kept_lock);
    if (!held)
        return;
    kept.valid = true;
    kept.file = file;
    std::memcpy(kept.program, program, program_length + 1);
    kept.found = entry.name.has_value();
    kept.name[0] = '\0';
    if (entry.name)
        std::memcpy(kept.name, entry.name->c_str(), entry.name->size() + 1);
}

// The file's answer for the program: the kept one while the file is the
// one it came from, else read now (and kept when the file was the same
// before and after the read).
kind_entry lookup_kind_name(auth_ctx *ctx, const char *program)
{
    const std::string path = data_file("app-type-list");
    file_identity before{}, after{};
    const bool known = identity_of(path, before);
    if (known)
        if (std::optional<kind_entry> entry = kept_entry(before, program))
            return *std::move(entry);
    kind_entry entry = read_kind_name(ctx, path, program);
    if (entry.read && known && identity_of(path, after) && same_file(before, after) && settled(after))
        keep_entry(after, program, entry);
    return entry;
}

char *find_kind_name(auth_ctx *ctx, const char *program)
{
    const kind_entry entry = lookup_kind_name(ctx, program);
    return entry.name ? strndup(entry.name->data(), entry.name->size()) : nullptr;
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
