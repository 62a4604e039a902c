// Admission and the application kind, decided by the module's own code; the
// tool only adds why a program is not admitted.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <vorlix/front.h>

#include "common/file.hpp"
#include "common/json.hpp"
#include "pam/admission.hpp"
#include "pam/data_dir.hpp"
#include "tools/check/report.hpp"

namespace vorlix::check {
namespace {

// Why a line that names no program comes close to naming this one.
std::string near_miss(std::string_view line, const program_facts &program)
{
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    if (line == program.located && program.located != program.path)
        return "names the link " + program.located + "; the module sees its target " + program.path;
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r'))
        trimmed.remove_suffix(1);
    if (trimmed != program.path)
        return "";
    const char last = line.back();
    if (last == '\r')
        return "ends in a carriage return (a DOS line end)";
    return last == ' ' ? "has a trailing blank" : "has a trailing tab";
}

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
        if (!why.empty())
            out.detail("line " + std::to_string(number) + " " + quoted(std::string(line.substr(0, line.find('\n')))) +
                       " " + why);
    }
}

}  // namespace

void check_admission(report &out, const program_facts &program)
{
    out.section("program " + program.given);
    if (program.located != program.path)
        out.line("real path", program.path + " (symbolic links resolved: the module sees this path)");
    else
        out.line("real path", program.path);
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
        out.line("admitted", "yes, line " + std::to_string(match.line) + " of " + allowlist);
        return;
    case allowlist_verdict::unreadable:
        out.line("admitted", "no: " + allowlist + " cannot be read: " + std::strerror(errno));
        out.problem("the allowlist " + allowlist + " cannot be read, so the module serves no program");
        return;
    case allowlist_verdict::not_listed:
        out.line("admitted", "no: " + allowlist + " does not list it");
        explain_not_listed(out, allowlist, program);
        out.problem("the program is not admitted: the module returns PAM_IGNORE and the rest of the stack decides");
        return;
    }
}

void check_application_kind(report &out, const program_facts &program, pam_handle_t *pamh)
{
    const std::string file = data_file("app-type-list");
    auth_ctx ctx{};
    ctx.pamh = pamh;
    handle<char, std::free> name(load_app_type(&ctx, program.path.c_str()));
    const int kind = get_app_type(name.get());
    const std::string shown = std::to_string(kind) + (name ? " (\"" + std::string(name.get()) + "\")" : "");
    if (name) {
        out.line("application kind", shown + ", from " + file);
        if (kind == APP_KIND_OTHER)
            out.detail("\"login\", \"lock\" and \"authorization\" are the kind names; any other gives 4 (other)");
        return;
    }
    handle<char, std::free> text(read_file_data(file.c_str()));
    if (!text)
        out.line("application kind", "4 (other): " + file + " cannot be read");
    else if (json_parse_result parsed = parse_json(text.get()); !parsed.value)
        out.line("application kind", "4 (other): " + file + " is not JSON: " + parsed.error);
    else
        out.line("application kind", "4 (other): " + file + " has no element with both \"app\" " +
                                         quoted(program.path) + " and a \"type\"");
}

}  // namespace vorlix::check
