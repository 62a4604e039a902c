// What vorlix-auth-check found: lines for the administrator, section by
// section, and the problems that make its exit status 1.
#pragma once

#include <security/pam_appl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vorlix::check {

class report {
public:
    explicit report(std::FILE *out) : out_(out) {}

    void section(const std::string &title) { std::fprintf(out_, "%s\n", title.c_str()); }
    // A finding: "  label: text".
    void line(const std::string &label, const std::string &text)
    {
        std::fprintf(out_, "  %s: %s\n", label.c_str(), text.c_str());
    }
    // A detail under the last finding.
    void detail(const std::string &text) { std::fprintf(out_, "    %s\n", text.c_str()); }
    // Something that keeps a login from going as expected.
    void problem(const std::string &text) { problems_.push_back(text); }

    // The summary; the exit status: 0 when all is well, else 1.
    int finish()
    {
        if (problems_.empty()) {
            std::fprintf(out_, "all is well\n");
            return 0;
        }
        std::fprintf(out_, "%zu problem%s:\n", problems_.size(), problems_.size() == 1 ? "" : "s");
        for (const std::string &text : problems_)
            std::fprintf(out_, "  - %s\n", text.c_str());
        return 1;
    }

private:
    std::FILE *out_;
    std::vector<std::string> problems_;
};

// A text as the administrator would type it in the file: in double quotes,
// with blanks, tabs and carriage returns made visible.
std::string quoted(const std::string &text);

struct program_facts {
    std::string given;    // as the administrator named it
    std::string located;  // with its folder, found in PATH when it had none
    std::string path;     // the real path: what the module sees in /proc/self/exe
};

// pamh: a handle of the tool's own, on which the module's code logs.
void check_admission(report &out, const program_facts &program);
void check_application_kind(report &out, const program_facts &program, pam_handle_t *pamh);
void check_user_locale(report &out, const std::string &user, const std::string &relpath);
void check_bus(report &out, pam_handle_t *pamh);

}  // namespace vorlix::check
