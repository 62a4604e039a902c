// SPDX-License-Identifier: LGPL-2.1-or-later
// Admission and the application kind, decided by the module's own code; the
// tool only adds why a program is not admitted or gets no kind.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <vorlix/pam.h>

#include "common/file.hpp"
#include "common/json.hpp"
#include "pam/admission.hpp"
#include "pam/data_dir.hpp"
#include "tools/check/report.hpp"

namespace vorlix::check {
namespace {

// A data file by its path, and by the file it leads to when that is a
// link an administrator made.
std::string file_shown(const std::string &path)
{
    struct stat entry {};
    // lstat looks at the entry itself, where stat would follow a link and never report one. A
    // plain file, or a path that cannot be examined, is shown by its path alone.
    if (lstat(path.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode))
        return quoted(path);
    // The whole chain of links is resolved here, so the file shown is the last one and not merely
    // the next link.
    const std::string real = real_path(path);
    if (!real.empty())
        return quoted(path) + " (a link to " + quoted(real) + ")";
    // An empty real path means the link leads nowhere, so its raw target is shown instead.
    // readlink writes no terminating NUL, hence the string is built from the returned length; a
    // failure (-1) gives an empty target.
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    return quoted(path) + " (a link to " + quoted(std::string(target, length > 0 ? length : 0)) +
           ", which does not exist)";
}

// How a deleted list comes back, for a reason that says it is gone.
std::string restore_hint(int error)
{
    // Other errors, such as a refused permission, are not cured by a reinstall. They give an empty
    // text, so callers can append the result unconditionally.
    if (error != ENOENT)
        return "";
    // dpkg does not bring back a configuration file that was deleted, even on a reinstall, unless
    // --force-confmiss is given.
    return "; the package's list comes back with: apt install --reinstall -o Dpkg::Options::=--force-confmiss "
           "libpam-vorlix-authentication (a build installed with cmake --install: install it again)";
}

// Why a path that is not the program's real path still names it: the
// administrator wrote a link, to the program or the one it was given by.
std::string link_hint(const std::string &named, const program_facts &program)
{
    // Relative names are passed over: resolving one would depend on the folder the tool was
    // started in.
    if (named == program.path || named.empty() || named[0] != '/')
        return "";
    // Tested before the general case below, which would normally match this name too and give the
    // less precise reason.
    if (named == program.located)
        return "names the link " + quoted(named) + " by which the program was given; the module sees its target " +
               quoted(program.path);
    if (real_path(named) == program.path)
        return "names " + quoted(named) + ", a link to the program; the module sees its target " +
               quoted(program.path);
    return "";
}

// Why a line that names no program comes close to naming this one.
std::string near_miss(std::string_view line, const program_facts &program)
{
    // Only the newline goes; a '\r' before it stays, so that it can be reported below. The last
    // line of a file may have no newline at all.
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    if (std::string hint = link_hint(std::string(line), program); !hint.empty())
        return hint;
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r'))
        trimmed.remove_suffix(1);
    // Both conditions are needed: the text must be the path once trimmed, and something must have
    // been trimmed. "/usr/bin/su " has 12 characters and 11 after trimming, so it counts;
    // "/usr/bin/su" itself does not.
    if (trimmed != program.path || trimmed.size() == line.size())
        return "";
    // The line cannot be empty here, since at least one character was trimmed. Only the last one
    // is named: a path followed by a blank and '\r' is reported as a DOS line end.
    const char last = line.back();
    if (last == '\r')
        return "ends in a carriage return (a DOS line end)";
    return last == ' ' ? "has a trailing blank" : "has a trailing tab";
}

// Reads the list a second time, now looking for lines that nearly match; the general statement
// comes first and stands even if the file can no longer be opened.
void explain_not_listed(report &out, const std::string &allowlist, const program_facts &program)
{
    out.detail("no line is exactly " + quoted(program.path));
    file_ptr file(std::fopen(allowlist.c_str(), "re"));
    if (!file)
        return;
    line_reader lines(file.get());
    std::size_t number = 0;
    for (std::string_view line; lines.next(line);) {
        ++number;
        const std::string why = near_miss(line, program);
        // The line may still hold its newline, which is cut off for display; without one, find
        // gives npos and substr keeps the whole line.
        if (!why.empty())
            out.detail("line " + std::to_string(number) + " " + quoted(std::string(line.substr(0, line.find('\n')))) +
                       " " + why);
    }
}

// Why the kinds file gives the program no kind: a broken file is a problem
// (the module logs an error at every call and every program is "other").
void explain_no_kind(report &out, const std::string &file, const program_facts &program)
{
    handle<char, std::free> text(read_file_data(file.c_str()));
    if (!text) {
        // Saved at once: file_shown makes system calls that may change errno, and restore_hint
        // needs the value after them.
        const int error = errno;
        const std::string reason = std::strerror(error);
        out.line("application kind", "4 (other): " + file_shown(file) + " cannot be read: " + reason);
        out.problem("the application-kind file " + file_shown(file) + " cannot be read (" + reason +
                    "): every program gets the kind other" + restore_hint(error));
        return;
    }
    json_parse_result parsed = parse_json(text.get());
    json_object *table = parsed.ok ? json_member(parsed.value.get(), "app-type") : nullptr;
    // json-c reports a null pointer as no array, so this one test catches a failed parse, a
    // missing member and a member of another type.
    if (!json_object_is_type(table, json_type_array)) {
        const std::string why = !parsed.ok ? std::string("is not JSON: ") + parsed.error
                                           : std::string("has no \"app-type\" array");
        out.line("application kind", "4 (other): " + file_shown(file) + " " + why);
        out.problem("the application-kind file " + file_shown(file) + " " + why +
                    ": every program gets the kind other");
        return;
    }
    out.line("application kind",
             "4 (other): " + file_shown(file) + " has no element with both \"app\" " + quoted(program.path) +
                 " and a \"type\"");
    const std::size_t count = json_object_array_length(table);
    for (std::size_t i = 0; i < count; ++i) {
        // The element is borrowed from the parsed document, which must stay alive throughout the
        // loop.
        const auto app = json_member_bytes(json_object_array_get_idx(table, i), "app");
        if (!app)
            continue;
        if (const std::string hint = link_hint(std::string(*app), program); !hint.empty())
            out.detail("element " + std::to_string(i + 1) + " " + hint);
    }
}

}  // namespace

void check_admission(report &out, const program_facts &program)
{
    out.section("program " + quoted(program.given));
    if (!program.missing.empty()) {
        out.line("real path", "none: " + quoted(program.located) + " cannot be resolved: " + program.missing);
        return;
    }
    if (program.located != program.path)
        out.line("real path", quoted(program.path) + " (symbolic links resolved: the module sees this path)");
    else
        out.line("real path", quoted(program.path));
    // The limit itself is still allowed. A longer path ends the check before the list is
    // consulted, as no entry could admit it.
    if (program.path.size() > program_path_limit) {
        out.line("admitted", "no");
        out.problem("the program's real path has " + std::to_string(program.path.size()) +
                    " characters; the module admits none longer than " + std::to_string(program_path_limit));
        return;
    }
    const std::string allowlist = data_file("allowlist");
    const allowlist_match match = match_allowlist(allowlist, program.path);
    switch (match.verdict) {
    case allowlist_verdict::listed:
        out.line("admitted", "yes, line " + std::to_string(match.line) + " of " + file_shown(allowlist));
        return;
    case allowlist_verdict::unreadable: {
        // errno still comes from match_allowlist here, so it is copied before file_shown or any
        // output can replace it.
        const int error = errno;
        const std::string reason = std::strerror(error);
        out.line("admitted", "no: " + file_shown(allowlist) + " cannot be read: " + reason);
        out.problem("the allowlist " + file_shown(allowlist) + " cannot be read (" + reason +
                    "), so the module serves no program" + restore_hint(error));
        return;
    }
    case allowlist_verdict::not_listed:
        out.line("admitted", "no: " + file_shown(allowlist) + " does not list it");
        explain_not_listed(out, allowlist, program);
        out.problem("the program is not admitted: the module returns PAM_IGNORE and the rest of the stack decides");
        return;
    }
}

void check_application_kind(report &out, const program_facts &program, pam_handle_t *pamh)
{
    // check_admission already reports a program that cannot be resolved, and without a real path
    // there is nothing to look up.
    if (!program.missing.empty())
        return;
    const std::string file = data_file("app-type-list");
    auth_ctx ctx{};
    ctx.pamh = pamh;
    // The handle releases the returned name with free. Null means that no kind was found for
    // whatever reason, and explain_no_kind reads the file again to tell the reasons apart.
    handle<char, std::free> name(load_app_type(&ctx, program.path.c_str()));
    if (!name) {
        explain_no_kind(out, file, program);
        return;
    }
    const int kind = get_app_type(name.get());
    out.line("application kind", std::to_string(kind) + " (" + quoted(name.get()) + "), from " + file_shown(file));
    // An entry was found, yet its name may be one that get_app_type does not know: "type":
    // "editor" would be shown as 4 ("editor"), so the known names are listed.
    if (kind == APP_KIND_OTHER)
        out.detail("\"login\", \"lock\" and \"authorization\" are the kind names; any other gives 4 (other)");
}

}  // namespace vorlix::check
