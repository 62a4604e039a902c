// SPDX-License-Identifier: LGPL-2.1-or-later
// The user's locale file, line by line, as the module reads and judges it:
// what it applies, what it refuses and why, and the catalogue the applied
// settings lead to.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/i18n.hpp"
#include "pam/data_dir.hpp"
#include "pam/locale.hpp"
#include "tools/check/report.hpp"

namespace vorlix::check {
namespace {

// Why the module applies nothing of the file; empty when it read it.
std::string unread_reason(user_locale_read outcome)
{
    // The switch has no default, so a compiler that checks enum switches can point out an outcome
    // added later without a reason. An empty text means the file was read, and check_user_locale
    // goes on to parse it only then, so a new failure needs a text that is not empty.
    switch (outcome) {
    case user_locale_read::read:
        return "";
    case user_locale_read::no_user:
        return "the user is not in the user database";
    case user_locale_read::path_too_long:
        return "its path is longer than 4095 characters";
    case user_locale_read::cannot_open:
        return std::string("it cannot be opened with the user's rights: ") + std::strerror(errno);
    case user_locale_read::not_a_file:
        return "it is not a regular file";
    case user_locale_read::not_users_own:
        return "it is neither the user's own nor readable by everyone";
    case user_locale_read::read_failed:
        return std::string("it cannot be read: ") + std::strerror(errno);
    }
    return "";
}

// The message locale the applied settings give, as gettext picks it:
// LANGUAGE's first entry, else LC_ALL, else LC_MESSAGES, else LANG.
std::string messages_locale(const std::vector<locale_line> &lines)
{
    // The order of this array is the order of precedence, and index 0 is special: the loop below
    // cuts LANGUAGE at its first colon, because it holds a list. LANGUAGE=de:fr gives de.
    constexpr const char *order[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    // One slot for each key. A later applied line for the same key overwrites the earlier one, so
    // LANG=de_DE.UTF-8 followed by LANG=fr_FR.UTF-8 leaves fr_FR.UTF-8.
    std::string chosen[std::size(order)];
    for (const locale_line &line : lines)
        for (std::size_t i = 0; i < std::size(order); ++i)
            if (line.decision == locale_decision::applied && line.key == order[i])
                chosen[i] = i == 0 ? line.value.substr(0, line.value.find(':')) : line.value;
    // An empty slot, from a key that was not applied or has an empty value, passes the choice on
    // to the next key.
    for (const std::string &name : chosen)
        if (!name.empty())
            return name;
    return "";
}

// The catalogue gettext would load for name: the whole name, then without
// its codeset, then the language alone.
void report_catalogue(report &out, const std::string &name)
{
    // Without a dot find gives npos and substr keeps the whole name, so a name that is already
    // short is merely tried again. de_DE.UTF-8 is tried as de_DE.UTF-8, de_DE and de, and the
    // first readable file ends the search.
    const std::string no_codeset = name.substr(0, name.find('.'));
    for (const std::string &candidate : {name, no_codeset, no_codeset.substr(0, no_codeset.find('_'))}) {
        const std::string file = std::string(locale_dir()) + "/" + candidate + "/LC_MESSAGES/" + text_domain + ".mo";
        if (access(file.c_str(), R_OK) == 0) {
            out.line("messages", quoted(name) + ": " + file);
            return;
        }
    }
    // This is a finding and not a problem: missing translations leave the exit status alone.
    out.line("messages", quoted(name) + ": no catalogue in " + locale_dir() + "; the module's texts stay English");
}

// Of the four decisions only a refused value becomes a problem, and so makes finish() return 1.
// Skipped lines are shown as details, since they stop nothing else in the file from being applied.
void report_line(report &out, const std::string &path, const locale_line &line)
{
    const std::string head = "line " + std::to_string(line.line) + ": ";
    switch (line.decision) {
    case locale_decision::applied:
        out.detail(head + quoted(line.key) + " = " + quoted(line.value) + ": applied");
        return;
    case locale_decision::not_a_locale_name:
        out.detail(head + quoted(line.key) + " = " + quoted(line.value) + ": refused: " + describe(line.decision));
        out.problem("line " + std::to_string(line.line) + " of " + quoted(path) + ": the value of " + quoted(line.key) +
                    " is refused: " + describe(line.decision));
        return;
    case locale_decision::not_a_locale_key:
        out.detail(head + quoted(line.key) + ": skipped: " + describe(line.decision));
        return;
    case locale_decision::not_a_setting:
        // Such a line has its text in value, not in key. When that is empty there is nothing to
        // show, and the line is passed over silently.
        if (!line.value.empty())
            out.detail(head + quoted(line.value) + ": skipped: " + describe(line.decision));
        return;
    }
}

}  // namespace

// Each stage needs the one before it: the user's entry, a path to read, the text of the file, its
// lines, and last the catalogue. A stage that fails reports what it found and returns, so the
// later ones can rely on its result.
void check_user_locale(report &out, const std::string &user_name, const std::string &relpath)
{
    out.section("user " + quoted(user_name));
    // The strings of entry, pw_dir among them, point into this buffer, so it has to live as long
    // as user is used.
    std::vector<char> buffer(1 << 16);
    passwd entry{}, *user = nullptr;
    // A name that is not found is no error to getpwnam_r: it returns 0 and sets user to null.
    // Hence both tests, and without the second one pw_dir would be read through a null pointer.
    if (getpwnam_r(user_name.c_str(), &entry, buffer.data(), buffer.size(), &user) != 0 || !user) {
        out.line("user database", "no such user");
        out.problem("no user " + quoted(user_name) + " in the user database");
        return;
    }
    out.line("home", quoted(user->pw_dir));
    if (relpath.empty()) {
        out.line("locale file", "none given (--user-locale); the module reads one only with user_locale=");
        return;
    }
    std::string path, text;
    const user_locale_read outcome = read_user_locale(user_name.c_str(), relpath.c_str(), path, text);
    // path is filled in by the read and may still be empty when that stopped early; the path as
    // given then stands in the report.
    out.line("locale file", quoted(path.empty() ? relpath : path));
    if (const std::string reason = unread_reason(outcome); !reason.empty()) {
        out.detail("not read: " + reason + "; the module applies nothing");
        if (outcome != user_locale_read::cannot_open || (errno != ENOENT && errno != ENOTDIR))
            out.problem("the locale file " + quoted(path.empty() ? relpath : path) + " is not read: " + reason);
        return;
    }
    const std::vector<locale_line> lines = parse_user_locale(text);
    for (const locale_line &line : lines)
        report_line(out, path, line);
    // When no applied line sets one of the four keys there is no name to look up, and the report
    // has no messages line.
    if (const std::string name = messages_locale(lines); !name.empty())
        report_catalogue(out, name);
}

}  // namespace vorlix::check
