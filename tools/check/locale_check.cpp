// The user's locale file, line by line: what the module takes from it and
// what it refuses, and why.
//
// The rules are the module's: the file lies in the user's home folder and is
// opened with the user's file-system identity; it must be a regular file of
// the user's, at most 64 KiB; a line is KEY=VALUE, only the locale keys are
// taken, and only with plain locale names as values (LANGUAGE: a list of
// them separated by colons), so that no value can steer the catalogue
// lookup into another folder.
#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/i18n.hpp"
#include "common/unique_fd.hpp"
#include "pam/data_dir.hpp"
#include "tools/check/report.hpp"

namespace vorlix::check {
namespace {

constexpr std::size_t path_limit = 4096;       // PATH_MAX, terminator included
constexpr std::size_t file_limit = 64 * 1024;  // larger files are not read

constexpr std::string_view locale_keys[] = {
    "LANG",       "LANGUAGE",   "LC_ALL",         "LC_ADDRESS",      "LC_COLLATE",  "LC_CTYPE",
    "LC_IDENTIFICATION", "LC_MEASUREMENT", "LC_MESSAGES", "LC_MONETARY", "LC_NAME",  "LC_NUMERIC",
    "LC_PAPER",   "LC_TELEPHONE", "LC_TIME",
};

// language[_territory][.codeset][@modifier], or C and POSIX: letters,
// digits and "_.-@", starting with a letter.
bool plain_locale_name(std::string_view name)
{
    if (name.empty() || name.size() > 255 || !std::isalpha(static_cast<unsigned char>(name.front())))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '@';
    });
}

bool plain_language_list(std::string_view list)
{
    for (std::size_t start = 0;;) {
        const std::size_t colon = list.find(':', start);
        if (!plain_locale_name(list.substr(start, colon - start)))
            return false;
        if (colon == std::string_view::npos)
            return true;
        start = colon + 1;
    }
}

struct line_decision {
    std::size_t number;
    std::string key;
    std::string value;
    bool applied;
    std::string reason;  // why not
};

std::vector<line_decision> decide_lines(const std::string &text)
{
    std::vector<line_decision> decisions;
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        ++number;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            if (!line.empty())
                decisions.push_back({number, std::string(line), "", false, "not KEY=VALUE"});
            continue;
        }
        line_decision decision{number, std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)),
                               false, ""};
        if (std::find(std::begin(locale_keys), std::end(locale_keys), decision.key) == std::end(locale_keys))
            decision.reason = "not a locale setting";
        else if (!(decision.key == "LANGUAGE" ? plain_language_list(decision.value)
                                              : plain_locale_name(decision.value)))
            decision.reason = "not a plain locale name";
        else
            decision.applied = true;
        decisions.push_back(std::move(decision));
    }
    return decisions;
}

// Opens path as the user would: the file-system identity of this thread is
// the user's for the open only.
int open_as(const passwd &user, const std::string &path)
{
    const int previous_gid = setfsgid(user.pw_gid);
    const int previous_uid = setfsuid(user.pw_uid);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    const int saved = errno;
    setfsuid(previous_uid);
    setfsgid(previous_gid);
    errno = saved;
    return fd;
}

bool read_locale_file(report &out, const passwd &user, const std::string &path, std::string &text)
{
    unique_fd fd(open_as(user, path));
    if (fd.get() < 0) {
        out.detail(std::string("not read: ") + std::strerror(errno) + "; the module applies nothing");
        return false;
    }
    struct stat status {};
    std::string refusal;
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        refusal = "not a regular file";
    else if (status.st_uid != user.pw_uid)
        refusal = "not owned by " + std::string(user.pw_name);
    else if (static_cast<std::size_t>(status.st_size) > file_limit)
        refusal = "larger than 64 KiB";
    if (!refusal.empty()) {
        out.detail("refused: " + refusal + "; the module applies nothing");
        out.problem("the locale file " + path + " is refused: " + refusal);
        return false;
    }
    char buffer[4096];
    for (ssize_t got; (got = read(fd.get(), buffer, sizeof buffer)) > 0 && text.size() <= file_limit;)
        text.append(buffer, static_cast<std::size_t>(got));
    return true;
}

// The message locale the applied settings give, as gettext picks it:
// LANGUAGE's first entry, else LC_ALL, else LC_MESSAGES, else LANG.
std::string messages_locale(const std::vector<line_decision> &decisions)
{
    std::string chosen[4];
    constexpr std::string_view order[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    for (const line_decision &line : decisions)
        for (std::size_t i = 0; i < std::size(order); ++i)
            if (line.applied && line.key == order[i])
                chosen[i] = i == 0 ? line.value.substr(0, line.value.find(':')) : line.value;
    for (const std::string &name : chosen)
        if (!name.empty())
            return name;
    return "";
}

// The catalogue gettext would load for name: the whole name, then without
// its codeset, then the language alone.
void report_catalogue(report &out, const std::string &name)
{
    std::vector<std::string> candidates = {name};
    const std::string no_codeset = name.substr(0, name.find('.'));
    candidates.push_back(no_codeset);
    candidates.push_back(no_codeset.substr(0, no_codeset.find('_')));
    for (const std::string &candidate : candidates) {
        const std::string file = std::string(locale_dir()) + "/" + candidate + "/LC_MESSAGES/" + text_domain + ".mo";
        if (access(file.c_str(), R_OK) == 0) {
            out.line("messages", quoted(name) + ": " + file);
            return;
        }
    }
    out.line("messages", quoted(name) + ": no catalogue in " + locale_dir() + "; the module's texts stay English");
}

}  // namespace

void check_user_locale(report &out, const std::string &user_name, const std::string &relpath)
{
    out.section("user " + user_name);
    std::vector<char> buffer(1 << 16);
    passwd entry{}, *user = nullptr;
    if (getpwnam_r(user_name.c_str(), &entry, buffer.data(), buffer.size(), &user) != 0 || !user) {
        out.line("user database", "no such user");
        out.problem("no user " + quoted(user_name) + " in the user database");
        return;
    }
    out.line("home", user->pw_dir);
    if (relpath.empty()) {
        out.line("locale file", "none given (--user-locale); the module reads one only with user_locale=");
        return;
    }
    const std::string path = std::string(user->pw_dir) + "/" + relpath;
    out.line("locale file", path);
    if (path.size() + 1 > path_limit) {
        out.detail("longer than 4095 characters; the module applies nothing");
        out.problem("the locale file's path is too long");
        return;
    }
    std::string text;
    if (!read_locale_file(out, *user, path, text))
        return;
    const std::vector<line_decision> decisions = decide_lines(text);
    for (const line_decision &line : decisions) {
        const std::string head = "line " + std::to_string(line.number) + ": " + quoted(line.key);
        if (line.applied) {
            out.detail(head + " = " + quoted(line.value) + ": applied");
        } else if (line.reason == "not a plain locale name") {
            out.detail(head + " = " + quoted(line.value) + ": refused: " + line.reason);
            out.problem("line " + std::to_string(line.number) + " of " + path + ": the value of " + line.key +
                        " is refused: " + line.reason);
        } else {
            out.detail(head + ": skipped: " + line.reason);
        }
    }
    if (const std::string name = messages_locale(decisions); !name.empty())
        report_catalogue(out, name);
}

}  // namespace vorlix::check
