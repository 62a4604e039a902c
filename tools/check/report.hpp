// SPDX-License-Identifier: LGPL-2.1-or-later
// What vorlix-auth-check found: lines for the administrator, section by
// section, the problems that make its exit status 1 and the warnings that
// do not.
#pragma once

#include <security/pam_appl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vorlix::check {

// A text as the administrator would type it in the file: in double quotes,
// with blanks, tabs and carriage returns made visible, and every byte that
// is not printable ASCII written as \xNN.
std::string quoted(const std::string &text);
// The text with every byte that is not printable ASCII written as \xNN: what
// a file, a link or the daemon put into a line can never reach the
// terminal as a control sequence, even where a caller forgot quoted().
std::string printable(const std::string &text);

class report {
public:
    explicit report(std::FILE *out) : out_(out) {}

    void section(const std::string &title) { std::fprintf(out_, "%s\n", printable(title).c_str()); }
    // A finding: "  label: text".
    void line(const std::string &label, const std::string &text)
    {
        std::fprintf(out_, "  %s: %s\n", printable(label).c_str(), printable(text).c_str());
    }
    // A detail under the last finding.
    void detail(const std::string &text) { std::fprintf(out_, "    %s\n", printable(text).c_str()); }
    // Something that keeps a login from going as expected.
    void problem(const std::string &text) { problems_.push_back(text); }
    // Something worth knowing that does not keep anybody out.
    void warning(const std::string &text) { warnings_.push_back(text); }

    // The summary; the exit status: 0 when nothing is a problem, else 1.
    int finish()
    {
        list("warning", warnings_);
        if (problems_.empty()) {
            std::fprintf(out_, "all is well\n");
            return 0;
        }
        list("problem", problems_);
        return 1;
    }

private:
    void list(const char *kind, const std::vector<std::string> &texts)
    {
        if (texts.empty())
            return;
        std::fprintf(out_, "%zu %s%s:\n", texts.size(), kind, texts.size() == 1 ? "" : "s");
        for (const std::string &text : texts)
            std::fprintf(out_, "  - %s\n", printable(text).c_str());
    }

    std::FILE *out_;
    std::vector<std::string> problems_;
    std::vector<std::string> warnings_;
};

struct program_facts {
    std::string given;    // as the administrator named it
    std::string located;  // with its folder, found in PATH when it had none
    std::string path;     // the real path: what the module sees in /proc/self/exe
    std::string missing;  // why the program has no real path; empty when it has one
};

// What the stack check found that the bus check speaks of.
struct stack_facts {
    std::string service;
    // What the stack does when the module returns PAM_ABORT ("leaves the
    // decision to pam_unix.so"); empty when the stack does not reach it.
    std::string on_abort;
};

// The real path of path, or an empty text when it has none.
std::string real_path(const std::string &path);

// pamh: a handle of the tool's own, on which the module's code logs.
void check_admission(report &out, const program_facts &program);
void check_application_kind(report &out, const program_facts &program, pam_handle_t *pamh);
// service: the PAM service to read; empty for the one the program uses.
stack_facts check_stack(report &out, const program_facts &program, const std::string &service);
void check_user_locale(report &out, const std::string &user, const std::string &relpath);
void check_bus(report &out, pam_handle_t *pamh, const std::string &user, const stack_facts &stack);
// --removal: every service's stack once the module's file is gone, the
// stacks read under root; the exit status.
int check_removal(const std::string &root);

}  // namespace vorlix::check
