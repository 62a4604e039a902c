// SPDX-License-Identifier: LGPL-2.1-or-later
// The user's locale settings: LANG, LANGUAGE and locale category lines of a
// file in the user's home folder choose the language of the module's texts
// for the user being authenticated (pam/language.hpp), and nothing else.
#include "pam/locale.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <vorlix/pam.h>

#include "common/guard.hpp"
#include "common/thread.hpp"
#include "common/unique_fd.hpp"
#include "core/log.hpp"
#include "pam/language.hpp"

namespace vorlix {
namespace {

constexpr std::size_t path_limit = 4096;  // PATH_MAX, terminator included

// LANG, LANGUAGE and the locale categories glibc knows. A made-up LC_ name
// sets nothing glibc reads, only another variable in the host's environment.
constexpr std::string_view locale_keys[] = {
    "LANG",        "LANGUAGE",      "LC_ALL",     "LC_CTYPE",   "LC_NUMERIC",     "LC_TIME",
    "LC_COLLATE",  "LC_MONETARY",   "LC_MESSAGES", "LC_PAPER",  "LC_NAME",        "LC_ADDRESS",
    "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION",
};

// The key as the module's own text, so that a log line never carries what
// the user wrote; nullptr when the key is no locale setting.
const char *known_key(std::string_view key)
{
    for (std::string_view known : locale_keys)
        if (key == known)
            return known.data();
    return nullptr;
}

// ASCII only: isalnum() would follow the locale that the module is about to
// change.
bool is_name_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '@' || c == '-';
}

bool is_plain_value(std::string_view key, std::string_view value)
{
    if (value.empty())
        return true;
    if (key != "LANGUAGE")
        return is_plain_locale_name(value);
    for (std::size_t start = 0;;) {
        const std::size_t colon = value.find(':', start);
        if (!is_plain_locale_name(value.substr(start, colon - start)))
            return false;
        if (colon == std::string_view::npos)
            return true;
        start = colon + 1;
    }
}

// One line's setting, and what is done with it.
locale_line parse_locale_line(std::size_t line, std::string_view piece)
{
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos || equals == 0)
        return {line, {}, std::string(piece), locale_decision::not_a_setting};
    const std::string_view key = piece.substr(0, equals), value = piece.substr(equals + 1);
    locale_decision decision = locale_decision::applied;
    if (!known_key(key))
        decision = locale_decision::not_a_locale_key;
    else if (!is_plain_value(key, value))
        decision = locale_decision::not_a_locale_name;
    return {line, std::string(key), std::string(value), decision};
}

struct user_entry {
    std::string home;
    uid_t uid;
    gid_t gid;
};

// The user's entry in the user database; its buffer grows until the entry
// fits.
bool find_user(const char *username, user_entry &user)
{
    // A network directory may take its time: the host may cancel meanwhile.
    cancellation_point looking_up;
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    for (;;) {
        passwd entry{}, *found = nullptr;
        int error = getpwnam_r(username, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (!found) {
            errno = error;
            return false;
        }
        user = {entry.pw_dir, entry.pw_uid, entry.pw_gid};
        return true;
    }
}

// The calling thread's file-system identity for a scope. setfsuid and
// setfsgid act on this thread only, so the host's other threads keep their
// rights meanwhile. The kernel makes the process non-dumpable when the
// identity changes; the host's setting is put back with the identity, or
// it would lose its core dumps for good.
class file_identity_scope {
public:
    file_identity_scope(uid_t uid, gid_t gid)
        : dumpable_(prctl(PR_GET_DUMPABLE)), previous_gid_(setfsgid(gid)), previous_uid_(setfsuid(uid))
    {
        // Both calls report the previous identity, never a failure: asking
        // with an invalid id tells the identity in force.
        active_ = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid &&
                  static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid;
    }
    ~file_identity_scope()
    {
        const int open_errno = errno;  // the caller reports the open's failure
        setfsuid(static_cast<uid_t>(previous_uid_));
        setfsgid(static_cast<gid_t>(previous_gid_));
        if ((dumpable_ == 0 || dumpable_ == 1) && prctl(PR_GET_DUMPABLE) != dumpable_)
            prctl(PR_SET_DUMPABLE, dumpable_);
        errno = open_errno;
    }
    file_identity_scope(const file_identity_scope &) = delete;
    file_identity_scope &operator=(const file_identity_scope &) = delete;
    bool active() const { return active_; }

private:
    int dumpable_;
    int previous_gid_;
    int previous_uid_;
    bool active_ = false;
};

// Opened with the user's own rights when the caller is root, so that a link
// to a file the user cannot read gives nothing. O_NONBLOCK: a FIFO must not
// hang the login.
unique_fd open_as_user(const std::string &path, const user_entry &user)
{
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (geteuid() != 0)
        return unique_fd(open(path.c_str(), flags));
    file_identity_scope identity(user.uid, user.gid);
    if (!identity.active()) {
        errno = EPERM;
        return unique_fd();
    }
    return unique_fd(open(path.c_str(), flags));
}

// The user's supplementary groups are not those of the caller, which keeps
// its own (root's group, often) across setfsgid: a file the open let
// through is taken only when the user owns it or everyone may read it.
bool is_users_own_text(const struct stat &status, const user_entry &user)
{
    return status.st_uid == user.uid || (status.st_mode & S_IROTH);
}

void take_line(pam_handle_t *pamh, const locale_line &line, std::vector<const char *> &warned,
               std::vector<locale_setting> &settings)
{
    if (line.decision == locale_decision::applied) {
        // The line's old words, kept on purpose for the logs' readers:
        // the setting is applied to the module's texts, not to the
        // process's environment.
        debug_log(pamh, "setenv(%s, %s)", line.key.c_str(), line.value.c_str());
        settings.push_back({line.key, line.value});
    } else if (line.decision == locale_decision::not_a_locale_name) {
        // Once per key: the file's size must not decide the log's.
        const char *key = known_key(line.key);
        if (std::find(warned.begin(), warned.end(), key) != warned.end())
            return;
        warned.push_back(key);
        pam_syslog(pamh, LOG_WARNING, "user locale: %s skipped, its value is not a locale name", key);
    }
}

void load_locale(pam_handle_t *pamh, const char *username, const char *relpath, std::vector<locale_setting> &settings)
{
    std::string path, text;
    switch (read_user_locale(username, relpath, path, text)) {
    case user_locale_read::no_user:
        pam_syslog(pamh, LOG_WARNING, "run getpwnam failed: %s", std::strerror(errno));
        return;
    case user_locale_read::path_too_long:
        pam_syslog(pamh, LOG_WARNING, "user locale path exceeds PATH_MAX");
        return;
    case user_locale_read::cannot_open:
        if (errno == ENOENT || errno == ENOTDIR)
            debug_log(pamh, "locale path is not file: %s: %s", path.c_str(), std::strerror(errno));
        else
            debug_log(pamh, "unable to open env file: %s: %s", path.c_str(), std::strerror(errno));
        return;
    case user_locale_read::not_a_file:
        debug_log(pamh, "locale path is not file: %s: %s", path.c_str(), "not a regular file");
        return;
    case user_locale_read::not_users_own:
        debug_log(pamh, "unable to open env file: %s: %s", path.c_str(), std::strerror(EACCES));
        return;
    case user_locale_read::read_failed: {
        const int read_errno = errno;
        pam_syslog(pamh, LOG_INFO, "loading user locale");
        debug_log(pamh, "unable to open env file: %s: %s", path.c_str(), std::strerror(read_errno));
        return;
    }
    case user_locale_read::read:
        break;
    }
    pam_syslog(pamh, LOG_INFO, "loading user locale");
    std::vector<const char *> warned;
    for (const locale_line &line : parse_user_locale(text))
        take_line(pamh, line, warned, settings);
}

}  // namespace

bool is_plain_locale_name(std::string_view name)
{
    return !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), is_name_character);
}

std::vector<locale_line> parse_user_locale(std::string_view text)
{
    text = text.substr(0, user_locale_read_limit);
    std::vector<locale_line> lines;
    std::size_t line = 1;
    // The pieces fgets() gives with a buffer of 256 bytes.
    for (std::size_t start = 0; start < text.size();) {
        std::string_view piece = text.substr(start, user_locale_piece_length);
        const std::size_t newline = piece.find('\n');
        if (newline != std::string_view::npos)
            piece = piece.substr(0, newline + 1);
        start += piece.size();
        const std::size_t piece_line = line;
        if (newline != std::string_view::npos)
            ++line;
        const std::string_view setting = piece.substr(0, piece.find_first_of(std::string_view("\n\0", 2)));
        lines.push_back(parse_locale_line(piece_line, setting));
    }
    return lines;
}

const char *describe(locale_decision decision)
{
    switch (decision) {
    case locale_decision::applied:
        return "applied";
    case locale_decision::not_a_setting:
        return "not a setting";
    case locale_decision::not_a_locale_key:
        return "not a locale key";
    case locale_decision::not_a_locale_name:
        return "not a locale name";
    }
    return "";
}

bool read_user_locale_text(int fd, std::string &text)
{
    text.resize(user_locale_read_limit);
    std::size_t length = 0;
    while (length < text.size()) {
        const ssize_t got = read(fd, text.data() + length, text.size() - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            text.resize(length);
            return got == 0;
        }
        length += static_cast<std::size_t>(got);
    }
    return true;
}

user_locale_read read_user_locale(const char *username, const char *relpath, std::string &path, std::string &text)
{
    user_entry user;
    if (!find_user(username, user))
        return user_locale_read::no_user;
    if (user.home.size() + std::strlen(relpath) + 2 > path_limit)
        return user_locale_read::path_too_long;
    path = user.home + "/" + relpath;

    // The descriptor is opened first and then checked, so that the check
    // and the reading concern one and the same file.
    unique_fd fd = open_as_user(path, user);
    if (!fd)
        return user_locale_read::cannot_open;
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return user_locale_read::not_a_file;
    if (!is_users_own_text(status, user))
        return user_locale_read::not_users_own;
    if (!read_user_locale_text(fd.get(), text))
        return user_locale_read::read_failed;
    return user_locale_read::read;
}

std::vector<locale_setting> read_locale_settings(pam_handle_t *pamh, const char *username, const char *relpath)
{
    std::vector<locale_setting> settings;
    // Memory short: what was taken until then is applied.
    guarded([&] { load_locale(pamh, username, relpath, settings); });
    return settings;
}

}  // namespace vorlix

using namespace vorlix;

// The settings reach the module's texts on the calling thread only: the
// process's environment is the host's, and other threads read it.
extern "C" void load_user_locale(pam_handle_t *pamh, auth_ctx *, const char *username, const char *relpath)
{
    guarded([&] { set_thread_language(language_of(read_locale_settings(pamh, username, relpath))); });
}
