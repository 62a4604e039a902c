// SPDX-License-Identifier: LGPL-2.1-or-later
// The auth stack of a PAM service, read the way Debian 12's libpam (1.5.2)
// reads it: the service's file in the administrator's folder, else in the
// vendor's, else the service "other"; logical lines assembled as libpam
// assembles them (continuations, comments, 1023-byte pieces); include,
// substack and @include followed where libpam looks for them; every
// control, jumps included, turned into libpam's table of actions. The one
// reader of the stacks: vorlix-auth-check and the package's prerm (through
// vorlix-auth-check --removal) judge what it gives.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::check {

// libpam's return values (PAM_SUCCESS ... PAM_INCOMPLETE), the size of an
// action table.
inline constexpr int pam_return_values = 32;

// libpam's actions; a positive action is a jump over that many lines.
enum : int {
    action_ignore = 0,
    action_ok = -1,
    action_done = -2,
    action_bad = -3,
    action_die = -4,
    action_reset = -5,
    action_undef = -6,
};

using action_table = std::array<int, pam_return_values>;

// Where the stacks are: the root they are read under ("/", or DPKG_ROOT
// for a system being installed), and the folders of the service files,
// the administrator's first. libpam looks for an included file in the
// first folder only.
struct pam_layout {
    std::string root = "/";
    std::vector<std::string> folders;
};

// The folders the command was built with (VORLIX_PAM_DIRS), under root.
pam_layout built_layout(const std::string &root = "/");

// One entry of the auth stack, as libpam's list of handlers holds it.
struct stack_entry {
    enum class kind {
        module,     // a module line
        substack,   // the mark before the lines of a substack (libpam skips it)
        must_fail,  // a line libpam could not use: it fails when reached
    };
    kind what = kind::module;
    int level = 0;  // 0, or 1 and more inside substacks
    action_table actions{};
    std::string control;  // as written, brackets and all
    std::string module;   // the module's path or name, as written
    // Where it comes from: the file, the number of its first physical line,
    // the logical line as libpam assembled it, and the include lines that
    // led to the file, outermost first.
    std::string file;
    std::size_t number = 0;
    std::string text;
    std::string through;

    // The line names pam_vorlix_authentication.so.
    bool ours() const;
    // "FILE" line N (through ...), for the report.
    std::string where() const;
};

struct service_stack {
    std::string service;
    std::string own_file;  // the service's own file; empty: there is none
    std::string file;      // the file of the auth lines: own_file, or other's
    std::vector<stack_entry> entries;
    // What libpam makes of lines it cannot use as written, for the report.
    std::vector<std::string> faults;
    // Why no program can authenticate through the service at all, whatever
    // the modules answer (pam_start fails, or the program crashes while
    // libpam reads the stack); empty when libpam can use it.
    std::string unusable;

    bool names_module() const;
};

// The actions of a control as written ("required", "[success=ok ...]"),
// as libpam sets them; mistake, when given, gets what libpam could not
// read in it (every value is then "bad").
action_table control_actions(const std::string &written, std::string *mistake = nullptr);

service_stack read_service(const pam_layout &layout, const std::string &service);

// The names of the service files in the layout's folders that libpam would
// read for some program, each once: backup copies and the leftovers of
// dpkg, ucf, pam-auth-update and editors are names no program asks for.
std::vector<std::string> service_names(const pam_layout &layout);

// text with ASCII capitals made small, as libpam compares words.
std::string ascii_lower(std::string_view text);

// The folders as the report shows them: "/etc/pam.d:/usr/lib/pam.d".
std::string folders_text(const pam_layout &layout);

}  // namespace vorlix::check
