// SPDX-License-Identifier: LGPL-2.1-or-later
// vorlix-auth-check: what the PAM module decides for a program and a user,
// whether the program's PAM stack reaches it, and whether the daemon it
// needs is there and knows the user. The first thing to run when a login
// does not go as expected.
//
//   vorlix-auth-check [--service=NAME] [--user-locale=PATH] PROGRAM USER
//   vorlix-auth-check --removal [--root=DIR]
//
// --removal judges every service's stack for the moment the module's file
// is gone (the package's prerm runs it before it changes anything).
//
// Exit status: 0 when nothing keeps the module from serving the program as
// expected (warnings aside; with --removal: when the removal locks no
// service out and opens none), 1 when something does, 2 on a usage error or
// when not run as root.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <security/pam_appl.h>

#include "common/handle.hpp"
#include "tools/check/report.hpp"

namespace vorlix::check {

namespace {

void append_hex(std::string &out, unsigned char c)
{
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    out += escaped;
}

}  // namespace

std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            append_hex(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string printable(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x7f)
            append_hex(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string real_path(const std::string &path)
{
    handle<char, std::free> real(realpath(path.c_str(), nullptr));
    return real ? real.get() : "";
}

namespace {

constexpr const char *usage = "usage: vorlix-auth-check [--service=NAME] [--user-locale=PATH] PROGRAM USER\n"
                              "       vorlix-auth-check --removal [--root=DIR]\n";

// A name without a slash is looked up in PATH, as a shell would.
std::string locate(const std::string &program)
{
    if (program.find('/') != std::string::npos)
        return program;
    const char *search = std::getenv("PATH");
    std::string folders = search ? search : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t colon = folders.find(':', start);
        if (colon == std::string::npos)
            colon = folders.size();
        std::string candidate = folders.substr(start, colon - start);
        candidate = (candidate.empty() ? "." : candidate) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = colon + 1;
    }
    return program;
}

program_facts resolve(report &out, const std::string &given)
{
    program_facts program{given, locate(given), "", ""};
    program.path = real_path(program.located);
    if (program.path.empty()) {
        program.missing = std::strerror(errno);
        program.path = program.located;
        out.problem(quoted(program.located) + " cannot be resolved (" + program.missing +
                    "): no program of that name starts the module; check the name");
    }
    return program;
}

int no_conversation(int, const pam_message **, pam_response **, void *)
{
    return PAM_CONV_ERR;
}

int run(int argc, char **argv)
{
    std::string user_locale, service, root;
    bool removal = false, rooted = false;
    static const option options[] = {{"user-locale", required_argument, nullptr, 'l'},
                                     {"service", required_argument, nullptr, 's'},
                                     {"removal", no_argument, nullptr, 'r'},
                                     {"root", required_argument, nullptr, 'R'},
                                     {"help", no_argument, nullptr, 'h'},
                                     {}};
    for (int option; (option = getopt_long(argc, argv, "l:s:h", options, nullptr)) != -1;) {
        if (option == 'l') {
            user_locale = optarg;
        } else if (option == 's') {
            service = optarg;
        } else if (option == 'r') {
            removal = true;
        } else if (option == 'R') {
            root = optarg;
            rooted = true;
        } else if (option == 'h') {
            std::fputs(usage, stdout);
            return 0;
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    const bool program_mode = !removal && !rooted && argc - optind == 2;
    const bool removal_mode = removal && argc == optind && service.empty() && user_locale.empty() &&
                              (!rooted || root.starts_with('/'));
    if (!program_mode && !removal_mode) {
        std::fputs(usage, stderr);
        return 2;
    }
    // The module runs inside programs that read what only root may read
    // (the stacks of some services, a user's private locale file, the
    // system bus as a privileged caller); another user would be told of
    // problems that are only the check's own.
    if (geteuid() != 0) {
        std::fputs("vorlix-auth-check: needs root: run it as root, as the programs that load the module run\n",
                   stderr);
        return 2;
    }
    if (removal_mode)
        return check_removal(root.empty() ? "/" : root);
    const std::string user = argv[optind + 1];

    // The module's code logs on a PAM handle; this one runs no module.
    const pam_conv conversation{no_conversation, nullptr};
    pam_handle_t *pamh = nullptr;
    if (pam_start("vorlix-auth-check", user.c_str(), &conversation, &pamh) != PAM_SUCCESS) {
        std::fprintf(stderr, "vorlix-auth-check: cannot start PAM\n");
        return 2;
    }
    report out(stdout);
    const program_facts program = resolve(out, argv[optind]);
    check_admission(out, program);
    check_application_kind(out, program, pamh);
    const stack_facts stack = check_stack(out, program, service);
    check_user_locale(out, user, user_locale);
    check_bus(out, pamh, user, stack);
    pam_end(pamh, PAM_SUCCESS);
    return out.finish();
}

}  // namespace
}  // namespace vorlix::check

int main(int argc, char **argv)
{
    try {
        return vorlix::check::run(argc, argv);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "vorlix-auth-check: %s\n", error.what());
        return 2;
    }
}
