// SPDX-License-Identifier: LGPL-2.1-or-later
// What libpam's pam_authenticate makes of an auth stack when the module
// gives one answer: libpam's dispatch run over every answer the other
// modules may give (success, failure or PAM_IGNORE; pam_permit always
// succeeds, pam_deny always fails), so that "nobody gets in" means that no
// answer of theirs lets anybody in.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/check/stack_reader.hpp"

namespace vorlix::check {

enum class module_answer { success, failure, ignore, abort, missing };
inline constexpr module_answer module_answers[] = {module_answer::success, module_answer::failure,
                                                  module_answer::ignore, module_answer::abort,
                                                  module_answer::missing};

// The PAM code libpam sees (PAM_MODULE_UNKNOWN for a missing file).
int answer_code(module_answer answer);
// "the module verifies the user (PAM_SUCCESS)" ...
const char *answer_text(module_answer answer);
// The value's name in a control: "success", "auth_err", "ignore", "abort",
// "module_unknown".
const char *answer_value(module_answer answer);

enum class reach { nobody, some, everyone };

struct verdict {
    reach who = reach::nobody;
    // The other modules that can let the user in, in stack order.
    std::vector<std::string> deciders;

    // "lets nobody in", "lets the user in", "leaves the decision to pam_unix.so".
    std::string text() const;
};

verdict judge(const std::vector<stack_entry> &entries, module_answer answer);

// "ok", "die", "a jump over 2 lines" ...
std::string action_text(int action);

// A value of the module's control to change where its action is unwanted.
struct value_change {
    module_answer answer;
    bool (*unwanted)(int action);
    const char *action;
};

// The control in libpam's complete bracket form with the changes made:
// required's, requisite's, optional's and sufficient's values spelled out,
// the other values as written, a new value before default.
std::string control_with(const std::string &control, const std::vector<std::pair<std::string, std::string>> &values);

// A line of the module given another control.
struct line_fix {
    const stack_entry *line;
    std::string control;
};

struct stack_change {
    std::vector<stack_entry> entries;  // the stack with the changes made
    std::vector<line_fix> fixes;       // the lines changed
};

// Every change made on every line of the module where it applies.
stack_change change_lines(const std::vector<stack_entry> &entries, const std::vector<value_change> &changes);

// "; make the control of "F" line N [...]", or otherwise when nothing changed.
std::string fix_text(const std::vector<line_fix> &fixes, const std::string &otherwise);

}  // namespace vorlix::check
