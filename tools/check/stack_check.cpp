// SPDX-License-Identifier: LGPL-2.1-or-later
// The program's PAM stack, read as libpam reads it: whether its auth lines
// reach the module, what libpam does with each of them for every answer
// of the module, and whom the whole stack then lets in.
#include <string>
#include <vector>

#include "tools/check/report.hpp"
#include "tools/check/stack_judge.hpp"
#include "tools/check/stack_reader.hpp"

namespace vorlix::check {
namespace {

// The services of the programs whose service is not named like them
// (Debian 12's packages: the service files they ship).
struct program_service {
    // The last part of the program's path, compared whole and with its case.
    const char *program;
    const char *service;
};

constexpr program_service services[] = {
    {"polkit-agent-helper-1", "polkit-1"},
    {"gdm-session-worker", "gdm-password"},
    {"sddm-helper", "sddm"},
    {"kscreenlocker_greet", "kde"},
    {"xscreensaver-auth", "xscreensaver"},
    {"authproto_pam", "common-auth"},
    {"cinnamon-screensaver-pam-helper", "cinnamon-screensaver"},
    {"mate-screensaver-dialog", "mate-screensaver"},
    {"gnome-screensaver-dialog", "gnome-screensaver"},
    {"vlock-main", "vlock"},
};

// The table is searched by the last part of the path, and a program that is not in it gives its
// own name as the service: a path ending in /gdm-session-worker gives gdm-password, one ending in
// /sudo gives sudo. Without a slash rfind gives npos, and npos + 1 is 0, so the whole text is the
// name. check_stack passes the resolved path, so a symbolic link counts as the program it leads
// to.
std::string service_of(const std::string &program_path)
{
    const std::string name = program_path.substr(program_path.rfind('/') + 1);
    for (const auto &entry : services)
        if (name == entry.program)
            return entry.service;
    return name;
}

// Both actions turn the impression of the stack negative, which a later ok or done cannot undo.
bool bad_or_die(int action)
{
    return action == action_bad || action == action_die;
}

// Stricter than bad_or_die: ok, done, reset and jumps count as unwanted too, because each of them
// can change where the stack ends.
bool not_ignore(int action)
{
    return action != action_ignore;
}

// Used for the daemon's refusal, where anything short of bad or die, an ignore included, lets
// later lines outvote it.
bool not_refusing(int action)
{
    return !bad_or_die(action);
}

void report_use(report &out, const stack_entry &use)
{
    out.line("module", use.where());
    out.detail(quoted(use.text));
    std::string actions;
    // Gives one text for all answers, such as "success: ok; auth_err: die", in the order of
    // module_answers.
    for (module_answer answer : module_answers)
        actions += (actions.empty() ? "" : "; ") + std::string(answer_value(answer)) + ": " +
                   action_text(use.actions[answer_code(answer)]);
    out.detail("libpam acts on it as " + actions);
}

// A fault of a stack: when the module gives answer, the stack reaches whom.
// The module's lines whose action for answer is unwanted get action in the
// fix.
struct stack_fault {
    module_answer answer;
    reach whom;
    // Its answer is the same as the fault's own in each row of the table, so the fix touches the
    // value that caused the fault.
    value_change change;
    const char *consequence;  // what it means, after the verdict
};

// An answer has at most one row for each verdict, so a stack can match only one row per answer and
// change_lines never gets two actions for the same value. An abort that lets nobody in has no row,
// because judge_stack makes it a warning. The order of the rows is the order in which the problems
// are printed.
constexpr stack_fault faults[] = {
    {module_answer::success, reach::nobody, {module_answer::success, bad_or_die, "ok"}, ""},
    {module_answer::ignore, reach::nobody, {module_answer::ignore, bad_or_die, "ignore"},
     ": no program that the module does not serve can authenticate through it"},
    {module_answer::missing, reach::nobody, {module_answer::missing, not_ignore, "ignore"},
     ": should the package be removed, nobody can authenticate through it"},
    {module_answer::failure, reach::everyone, {module_answer::failure, not_refusing, "die"}, ""},
    {module_answer::ignore, reach::everyone, {module_answer::ignore, not_ignore, "ignore"}, ""},
    {module_answer::abort, reach::everyone, {module_answer::abort, not_ignore, "ignore"}, ""},
    {module_answer::missing, reach::everyone, {module_answer::missing, not_ignore, "ignore"},
     ": should the package be removed, anybody can authenticate through it"},
};

// The table holds no reach::some, so two phrases are enough. The second ends in a comma because "
// when " and the answer follow it.
std::string verdict_phrase(reach whom)
{
    return whom == reach::nobody ? " lets nobody in" : " lets everyone in, with no check at all,";
}

// Judges the stack once for each answer, compares the verdicts with the fault table, and tests the
// proposed fix by judging the changed lines again before it is offered.
void judge_stack(report &out, const service_stack &stack, stack_facts &facts)
{
    std::vector<verdict> verdicts;
    for (module_answer answer : module_answers) {
        verdicts.push_back(judge(stack.entries, answer));
        out.line(std::string("if ") + answer_text(answer), "the stack " + verdicts.back().text());
    }
    // Uses the answer's enum value as an index, which holds only while module_answers lists the
    // answers in the order of the enum.
    auto verdict_of = [&](module_answer answer) { return verdicts[static_cast<std::size_t>(answer)]; };
    // Set only here, so on_abort stays empty when check_stack returns before judging.
    facts.on_abort = verdict_of(module_answer::abort).text();
    // One fix of the module's lines for all the faults found together.
    std::vector<const stack_fault *> found;
    std::vector<value_change> changes;
    for (const stack_fault &fault : faults)
        if (verdict_of(fault.answer).who == fault.whom) {
            found.push_back(&fault);
            changes.push_back(fault.change);
        }
    // The changes go into a copy of the lines, and the stack in use for the report stays as it was
    // read.
    const stack_change change = change_lines(stack.entries, changes);
    const std::string stack_of = "the stack of " + quoted(stack.service) + " (" + quoted(stack.file) + ")";
    for (const stack_fault *fault : found) {
        // Example: a sufficient line of the module before a required pam_permit.so lets everyone
        // in on a refusal, since default=ignore passes over it. The change adds auth_err=die, the
        // second judgement gives nobody, and the fix is offered. If the verdict stays the same,
        // the text says that no control helps.
        const bool fixed = judge(change.entries, fault->answer).who != fault->whom;
        out.problem(stack_of + verdict_phrase(fault->whom) + " when " + answer_text(fault->answer) +
                    fault->consequence +
                    fix_text(fixed ? change.fixes : std::vector<line_fix>{},
                             "; no control of the module's lines changes that"));
    }
    // Failing closed while the daemon is away is a choice; say what it means.
    if (verdict_of(module_answer::abort).who == reach::nobody)
        out.warning(stack_of + " lets nobody in when " + answer_text(module_answer::abort) +
                    ": while the daemon is not running, nobody can authenticate through it (abort=ignore in the "
                    "module's control leaves the decision to the rest of the stack instead)");
}

}  // namespace

stack_facts check_stack(report &out, const program_facts &program, const std::string &given_service)
{
    const pam_layout layout = built_layout();
    stack_facts facts;
    // A service given by the administrator wins over the table and is not checked against the
    // program.
    facts.service = given_service.empty() ? service_of(program.path) : given_service;
    out.section("PAM stack");
    out.line("service", quoted(facts.service) + (given_service.empty() ? " (the program's; --service names another)"
                                                                      : " (given with --service)"));
    const service_stack stack = read_service(layout, facts.service);
    // own_file is the service's own file, and file the one whose auth lines count. They differ
    // when the lines come from the service other, and the two messages tell a missing file from
    // one without auth lines.
    if (stack.own_file.empty() && !stack.file.empty())
        out.line("file", "no file for the service in " + quoted(folders_text(layout)) + ": libpam uses the service other");
    else if (stack.own_file != stack.file)
        out.line("file", quoted(stack.own_file) + " has no auth lines: libpam uses those of the service other");
    if (!stack.file.empty())
        out.line("file", quoted(stack.file));
    // Shown twice on purpose: under the file it belongs to, and in the summary, where a warning
    // does not change the exit status.
    for (const std::string &fault : stack.faults) {
        out.detail(fault);
        out.warning(fault);
    }
    // A stack that cannot be used is not judged, since its lines would give a verdict that does
    // not hold.
    if (!stack.unusable.empty()) {
        out.detail(stack.unusable);
        out.problem("the stack of " + quoted(facts.service) + " cannot be used: " + stack.unusable +
                    ": nobody can authenticate through the program");
        return facts;
    }
    // A stack may name the module more than once, and each line has its own control, so each is
    // reported.
    for (const stack_entry &entry : stack.entries)
        if (entry.ours())
            report_use(out, entry);
    if (!stack.names_module()) {
        out.line("module", "not in the auth lines of the stack");
        out.problem("the auth stack of the service " + quoted(facts.service) + " (" + quoted(stack.file) +
                    ") does not name the module, so it never runs for this program (a locally edited "
                    "common-auth is one that pam-auth-update leaves without it)");
        return facts;
    }
    judge_stack(out, stack, facts);
    return facts;
}

}  // namespace vorlix::check
