// SPDX-License-Identifier: LGPL-2.1-or-later
// vorlix-auth-check --removal: every service of the system, judged for the
// moment the module's file is gone. The package's prerm runs it before it
// changes anything, and refuses the removal when it finds a service that
// the removal would lock out (it lets somebody in now, nobody then) or
// open (it can refuse now, it lets everyone in then).
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/check/report.hpp"
#include "tools/check/stack_judge.hpp"
#include "tools/check/stack_reader.hpp"

namespace vorlix::check {
namespace {

bool not_ignore(int action)
{
    return action != action_ignore;
}

std::string missing_action_text(const stack_entry &line)
{
    const int action = line.actions[PAM_MODULE_UNKNOWN];
    if (action == action_ignore)
        return "once the module's file is gone, libpam passes over it (module_unknown: ignore)";
    return "once the module's file is gone, libpam acts on it as " + quoted(action_text(action));
}

// The lines that name the module, each once, however many services
// include their file.
void report_lines(report &out, const std::vector<service_stack> &stacks)
{
    std::set<std::pair<std::string, std::size_t>> shown;
    for (const service_stack &stack : stacks)
        for (const stack_entry &line : stack.entries) {
            if (!line.ours() || !shown.emplace(line.file, line.number).second)
                continue;
            out.line(quoted(line.file) + " line " + std::to_string(line.number), "names the module: " + quoted(line.text));
            out.detail(missing_action_text(line));
        }
}

// Whom the service lets in once the module's file is gone, against now.
void judge_removal(report &out, const service_stack &stack)
{
    const verdict gone = judge(stack.entries, module_answer::missing);
    const verdict verified = judge(stack.entries, module_answer::success);
    const verdict refused = judge(stack.entries, module_answer::failure);
    const std::string service = "the service " + quoted(stack.service) + " (" + quoted(stack.file) + ")";
    std::string harm;
    if (gone.who == reach::nobody && verified.who != reach::nobody)
        harm = "the removal locks " + service + " out: once the module's file is gone it lets nobody in; now, when " +
               answer_text(module_answer::success) + ", it " + verified.text();
    else if (gone.who == reach::everyone && refused.who != reach::everyone)
        harm = "the removal opens " + service +
               ": once the module's file is gone it lets everyone in, with no check at all; now, when " +
               answer_text(module_answer::failure) + ", it " + refused.text();
    if (harm.empty())
        return;
    const stack_change change = change_lines(stack.entries, {{module_answer::missing, not_ignore, "ignore"}});
    const bool fixed = judge(change.entries, module_answer::missing).who != gone.who;
    std::string fix;
    for (const line_fix &line : change.fixes)
        fix += (fix.empty() ? "; take out " : ", and ") + line.line->where() + " or make its control " + line.control;
    if (!fixed || change.fixes.empty())
        fix = "; no control of the module's lines changes that: the rest of the stack lets nobody in without the "
              "module, so give the stack another way in (for instance @include common-auth) or take the service "
              "out of use first";
    out.line("service " + quoted(stack.service), gone.text() + " once the module's file is gone");
    out.problem(harm + fix);
}

}  // namespace

int check_removal(const std::string &root)
{
    const pam_layout layout = built_layout(root);
    std::vector<service_stack> stacks;
    for (const std::string &name : service_names(layout))
        if (service_stack stack = read_service(layout, name); stack.names_module())
            stacks.push_back(std::move(stack));
    report out(stdout);
    out.section("PAM stacks in " + quoted(folders_text(layout)) + (layout.root == "/" ? "" : " under " + quoted(root)) +
                ", once the module's file is gone");
    if (stacks.empty())
        out.line("module", "no service's auth stack names it");
    report_lines(out, stacks);
    for (const service_stack &stack : stacks) {
        if (!stack.unusable.empty())
            out.warning("the service " + quoted(stack.service) + " cannot be used already: " + stack.unusable);
        else
            judge_removal(out, stack);
    }
    return out.finish();
}

}  // namespace vorlix::check
