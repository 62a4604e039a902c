// SPDX-License-Identifier: LGPL-2.1-or-later
// vorlix-auth-check as an administrator runs it: a program and a user, the
// data files and the services' stacks of its working folder, the test
// daemon on a private bus.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness/bus_names.hpp"
#include "tests/harness/clock.hpp"
#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/test_daemon.hpp"
#include "tests/harness/test_users.hpp"

using namespace vorlix::test;
namespace fs = std::filesystem;

namespace {

// The scenario most cases run with: a daemon that knows one user, alice, with the password "pw".
// It is defined ahead of check_case because it is that struct's default scenario, and
// libpam_result starts its daemon with it too, so "pw" here has to stay the same as the right
// password typed in answers.
const std::string alice = daemon_scenario().user("alice", "pw");
const std::string profile_line =
    "auth\t[success=2 ignore=ignore abort=ignore module_unknown=ignore default=die]\tpam_vorlix_authentication.so\n";
// The default locale file. One valid setting keeps cases that are about something else free of
// locale problems, so that they can still expect "all is well".
const std::string zh = "LANG=zh_CN.UTF-8\n";
// What pam-auth-update writes after the profile's line.
const std::string unix_lines =
    "auth [success=1 default=ignore] pam_unix.so\nauth requisite pam_deny.so\nauth required pam_permit.so\n";

// A control with no word for a missing module: required counts PAM_MODULE_UNKNOWN as a failure, so
// this line locks a service out once the module's file is gone. The removal test uses it for that,
// and puts it in leftover files to show that they are not judged.
const std::string own_required = "auth required pam_vorlix_authentication.so\n";

// What run_check puts in the tool's surroundings: a private bus with the test daemon on it, the
// same bus with nobody on it, or a bus address whose socket does not exist, so that connecting
// itself fails.
enum class bus_state { daemon, no_daemon, no_bus };

// One answer of the module: the tool's words for it, and how a test makes
// the test copy of the module give it.
struct module_answer_text {
    // Must be the tool's wording to the letter: tool_verdict looks for it in the report between "
    // if " and ": the stack ".
    const char *text;
    // Only "pw" is alice's password in the scenario; another text makes the daemon refuse.
    const char *typed;  // the answer at the prompt
    // Whether the allowlist that the module reads names the running test program. If it does not,
    // the module answers PAM_IGNORE whatever is typed.
    bool admitted = true;
    // The private bus is still started, but without a daemon on it, which is how the module comes
    // to answer PAM_ABORT.
    bool no_daemon = false;
    // The stack then names a module path in an empty folder, so libpam itself gives the answer and
    // the module's code never runs.
    bool missing = false;
};

// $P: the program's real path, $L: a link to it, $E: a link whose target
// is the program under a name with terminal escapes in it.
struct check_case {
    // Shown in the trace of a failed expectation, which is the only way to tell the cases of one
    // table apart. The cases set these fields by name, and C++20 wants such initializers in the
    // order of the fields here, so moving a field breaks the tables.
    const char *name;
    // An empty string is not the same as nothing: it writes an empty allowlist, where nothing
    // leaves the file out altogether. The marks $P, $L and $E are replaced before the text is
    // written.
    std::optional<std::string> allowlist;  // nothing: no allowlist file
    // Also expanded, so a case can pass the path itself, a link to it, or a fixed path that does
    // not exist.
    std::string given = "$P";  // the program as the command is given it
    // With no_daemon or no_bus the scenario below is not used, as no daemon is started to play it.
    bus_state bus = bus_state::daemon;
    std::string scenario = alice;
    // The services' stacks by file name; the program's service is
    // login-helper, named like it.
    std::map<std::string, std::string> stacks = {{"login-helper", "@include common-auth\n"},
                                                 {"common-auth", profile_line + unix_lines}};
    // The application-kind file; nothing: $P is "login"; "->PATH": a link to PATH.
    std::optional<std::string> kinds = std::nullopt;
    // Placed after the fixed --user-locale option and before the program and the user, so only
    // options belong here, not further operands.
    std::vector<std::string> options = {};
    // Texts that must each occur somewhere in the tool's output or error output. Their order and
    // what stands between them are not checked, so a case that expects "all is well" relies on
    // that line and on the exit status to rule out problems.
    std::vector<std::string> shown = {};  // $P, $L and $E as above
    // The exit status: 0 goes with "all is well", even when there are warnings, 1 with at least
    // one problem, and 2 with a usage error or a user other than root.
    int status = 0;
    std::string locale_file = zh;
    bool users_own = true;  // the locale file is alice's, else root's and private
    // The user to run the tool as. Only the case "not root" sets it, since the tool refuses to
    // work for other users than root.
    std::optional<uid_t> uid = std::nullopt;
};

// A program of the test's own, links to it, alice's home with her locale
// file, and the working folder with the data files, the stacks and the
// catalogues.
struct check_setup {
    // Builds everything on disk before the tool starts. The paths used here are members with
    // initializers of their own, so they are ready when the body runs; the two subfolders have to
    // be made before the files that go into them.
    explicit check_setup(const check_case &c)
    {
        // A real file is needed because the tool resolves the program's path. A copy of its own
        // gives a path that no system list contains and a file name, login-helper, that selects
        // the service.
        fs::copy_file("/bin/true", program);
        fs::copy_file("/bin/true", hostile);
        // The link and the copy differ in path only, so cases can list either one and see that the
        // tool reports the path behind the link.
        fs::create_symlink(program, link);
        fs::create_symlink(hostile, hostile_link);
        fs::create_directory(work.file("vorlix-data"));
        fs::create_directory(work.file("vorlix-pam.d"));
        // The catalogues are linked in from the build, so the tool finds them under its working
        // folder, as the expected path /proc/self/cwd/vorlix-locale/zh_CN/LC_MESSAGES shows.
        fs::create_directory_symlink(VORLIX_BUILT_LOCALE_DIR, work.file("vorlix-locale"));
        // Without an allowlist in the case no file is written, which is what the case of the
        // deleted allowlist needs; an empty string does write one.
        if (c.allowlist)
            write_file(work.file("vorlix-data/allowlist"), expand(*c.allowlist));
        // The two characters of "->" are cut off and the rest becomes the link's target as it
        // stands. A symbolic link can be made to a target that does not exist, which the case of a
        // link to nothing depends on.
        if (c.kinds && c.kinds->starts_with("->"))
            fs::create_symlink(c.kinds->substr(2), work.file("vorlix-data/app-type-list"));
        else
            write_file(work.file("vorlix-data/app-type-list"),
                       c.kinds ? expand(*c.kinds) : app_type_list(program, "login"));
        // Here "->real-stack" makes a relative link, which is resolved from the folder of the
        // link, vorlix-pam.d, and so reaches the stack real-stack of the same case. Texts are
        // written without expanding $P, $L or $E.
        for (const auto &[name, text] : c.stacks) {
            if (text.starts_with("->"))
                fs::create_symlink(text.substr(2), work.file("vorlix-pam.d/" + name));
            else
                write_file(work.file("vorlix-pam.d/" + name), text);
        }
        // Written before the owner is changed, because the next step decides whether the file ends
        // up as alice's or stays with the user who runs the tests.
        write_file(home.file(".locale"), c.locale_file);
        // Changing the owner needs root, and a failure is reported here rather than as a puzzling
        // locale result later. Otherwise the file keeps its owner and only that owner may read it,
        // so opening it with alice's rights gives the expected "Permission denied".
        if (c.users_own)
            EXPECT_EQ(chown(home.file(".locale").c_str(), alice_uid, alice_uid), 0);
        else
            fs::permissions(home.file(".locale"), fs::perms::owner_read | fs::perms::owner_write);
        // The home folder is alice's in both cases, so the locale file's own owner and mode are
        // what decides whether it can be read.
        EXPECT_EQ(chown(home.path().c_str(), alice_uid, alice_uid), 0);
        // Ties the name alice to the uid that owns the files above and to this home folder. It has
        // to be done before run_check, which names only "alice" and the relative file .locale to
        // the tool.
        set_test_users({{"alice", alice_uid, home.path()}});
    }

    // Replaces the marks in a copy of the text, so the case keeps its marks and can be traced by
    // them. It serves the data files, the program's argument and the expected texts alike; all
    // three have to use the same paths, as the folders are new for each setup.
    std::string expand(std::string text) const
    {
        // The search starts from the beginning after every replacement and the mark is always two
        // characters long. The loop ends only because a path does not contain the mark it
        // replaces; a path with "$P" in it would be expanded without end.
        for (auto [mark, by] : {std::pair{"$P", program}, std::pair{"$L", link}, std::pair{"$E", hostile_link}})
            for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
                text.replace(at, 2, by);
        return text;
    }

    // Declared before the paths below, because members are initialized in this order and those
    // paths are made from programs. Being first, the folders are also destroyed last.
    temp_dir work, programs, home;
    // The file name doubles as the default service name, so the stacks of most cases have an entry
    // "login-helper". Renaming the file means renaming those entries and the expected texts.
    const std::string program = programs.file("login-helper");
    const std::string link = programs.file("login-link");
    // The name holds the escape sequence that sets a terminal's title. Each \x escape takes as
    // many hex digits as follow it, and these end in time because "]" and "h" are not hex digits;
    // a name going on with a letter from a to f after \x07 would change the byte.
    const std::string hostile = programs.file("login\x1b]0;owned\x07helper");
    // The link's own name is plain, so a case can write it in the allowlist; the escapes come in
    // only when the tool resolves it and prints the target.
    const std::string hostile_link = programs.file("hostile-link");
};

// Sets up the bus side of a case and runs the tool in the setup's working folder. The setup is
// passed in rather than made here because the caller still needs its paths to expand the expected
// texts.
run_result run_check(const check_case &c, const check_setup &setup)
{
    // These live until the function returns, which is after run has finished, so the tool meets
    // them for its whole run. They are destroyed in reverse order: the daemon goes before the bus
    // it is connected to, and a changed environment is put back last.
    std::optional<scoped_env> no_bus;
    std::optional<private_bus> bus;
    std::unique_ptr<test_daemon> daemon;
    // Either the address is pointed at a socket that does not exist or a bus is started, not both,
    // which is why the two are optional objects and not plain ones.
    if (c.bus == bus_state::no_bus)
        no_bus.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
    else
        bus.emplace();
    // The daemon has to come after the bus, since it takes its name there. Without this step the
    // bus answers, but the tool finds neither the daemon nor the accounts service on it.
    if (c.bus == bus_state::daemon)
        daemon = std::make_unique<test_daemon>(c.scenario);
    // The locale file is named relative to the user's home, where the setup wrote it as .locale.
    std::vector<std::string> argv = {VORLIX_AUTH_CHECK, "--user-locale=.locale"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {setup.expand(c.given), "alice"});
    // The working folder is what makes the data files visible: the expected paths begin with
    // /proc/self/cwd, which for the tool is this folder.
    return run({.argv = argv, .cwd = setup.work.path(), .uid = c.uid});
}

// Runs one case from start to end: files, bus, tool, then status, texts and bytes. It uses
// expectations that do not stop the test, so one failed case still reports all its missing texts
// and the later cases of the table still run.
void expect_check(const check_case &c)
{
    SCOPED_TRACE(c.name);
    // Kept in a variable until the end, because its folders must exist while the tool runs and its
    // paths are needed again for the texts.
    check_setup setup(c);
    run_result got = run_check(c, setup);
    EXPECT_EQ(got.code, c.status) << got.out << got.err;
    // Both streams are searched, as a refusal such as "needs root" is an error message while the
    // findings are the normal report.
    for (const std::string &text : c.shown) {
        // A text with "$P" stands for this setup's own path: "no line is exactly \"$P\"" is looked
        // for with the full path of the copied login-helper in its place.
        const std::string wanted = setup.expand(text);
        EXPECT_NE((got.out + got.err).find(wanted), std::string::npos) << wanted << "\n" << got.out << got.err;
    }
    // Nothing of a file, a link or the daemon reaches the terminal raw.
    for (unsigned char byte : got.out)
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7f)) << "byte " << int(byte) << " in\n" << got.out;
}

}  // namespace

// Covers each part of the report once: the allowlist, the application kind, the locale file, the
// catalogue, the bus names and the daemon's flags. The good case comes first, and those after it
// change one thing, so the problem count can be given exactly in several of them.
TEST(CheckCommand, TellsWhatTheModuleDecidesAndWhatIsMissing)
{
    // The daemon is on the bus and knows alice, but this one property answers with an error. The
    // tool then has to report the value 3 that the module falls back to, and still go on to the
    // question about the user.
    const std::string no_supported_flags = daemon_scenario().user("alice", "pw").reply(
        "SupportedFlags", error_reply("org.freedesktop.DBus.Error.Failed", "no"));
    // Takes away only the accounts service. The tool must rate this as a warning with status 0,
    // unlike a missing daemon, which is a problem with status 1.
    const std::string no_accounts = daemon_scenario().user("alice", "pw").set("accounts", false);
    const check_case cases[] = {
        {.name = "admitted",
         .allowlist = "/usr/bin/login\n$P\n",
         .shown = {"admitted: yes, line 2 of ", "application kind: 1 (\"login\")",
                   "line 1: \"LANG\" = \"zh_CN.UTF-8\": applied", std::string(daemon_name) + ": owned by \":",
                   std::string(accounts_name) + ": owned by \":", "SupportedFlags: 3 (password, Fingerprint (2))",
                   "messages: \"zh_CN.UTF-8\": /proc/self/cwd/vorlix-locale/zh_CN/LC_MESSAGES/vorlix-authentication.mo",
                   "all is well"}},
        {.name = "a language without a catalogue",
         .allowlist = "$P\n",
         .shown = {"messages: \"de_DE.UTF-8\": no catalogue in /proc/self/cwd/vorlix-locale; the module's texts stay "
                   "English",
                   "all is well"},
         .locale_file = "LANG=de_DE.UTF-8\n"},
        {.name = "not listed",
         .allowlist = "/usr/bin/login\n",
         .shown = {"admitted: no: ", "no line is exactly \"$P\"", "1 problem:", "the program is not admitted"},
         .status = 1},
        {.name = "a trailing blank", .allowlist = "$P \n", .shown = {"line 1 \"$P \" has a trailing blank"}, .status = 1},
        {.name = "a carriage return",
         .allowlist = "/usr/bin/login\r\n$P\r\n",
         .shown = {"line 2 \"$P\\r\" ends in a carriage return (a DOS line end)"},
         .status = 1},
        {.name = "no daemon",
         .allowlist = "$P\n",
         .bus = bus_state::no_daemon,
         .shown = {std::string(daemon_name) + ": not on the bus", std::string(accounts_name) + ": not on the bus",
                   "1 warning:", "1 problem:"},
         .status = 1},
        {.name = "no accounts service: a warning, logins go on",
         .allowlist = "$P\n",
         .scenario = no_accounts,
         .shown = {std::string(daemon_name) + ": owned by \":", std::string(accounts_name) + ": not on the bus",
                   "1 warning:", "logins go on, but login programs get no password-expiry notice", "all is well"}},
        {.name = "SupportedFlags unanswered",
         .allowlist = "$P\n",
         .scenario = no_supported_flags,
         .shown = {"SupportedFlags: cannot be read; the module then asks for 3",
                   "the daemon does not answer SupportedFlags", "user \"alice\": known"},
         .status = 1},
        {.name = "no system bus",
         .allowlist = "$P\n",
         .bus = bus_state::no_bus,
         .shown = {"connection: cannot connect", "no system bus: the module returns PAM_ABORT"},
         .status = 1},
        {.name = "locale values refused",
         .allowlist = "$P\n",
         .shown = {"line 1: \"LANG\" = \"zh_CN.UTF-8\": applied",
                   "line 2: \"LANGUAGE\" = \"zh_CN:../../../tmp/x\": refused: not a locale name",
                   "line 3: \"LC_MESSAGES\" = \"de\\x1b[31m\": refused", "line 4: \"PATH\": skipped: not a locale key",
                   "line 5: \"no equals sign\": skipped: not a setting", "2 problems:"},
         .status = 1,
         .locale_file =
             "LANG=zh_CN.UTF-8\nLANGUAGE=zh_CN:../../../tmp/x\nLC_MESSAGES=de\x1b[31m\nPATH=/tmp\nno equals sign\n"},
        {.name = "a locale file that is not the user's",
         .allowlist = "$P\n",
         .shown = {"not read: it cannot be opened with the user's rights: Permission denied; the module applies "
                   "nothing",
                   "1 problem:"},
         .status = 1,
         .users_own = false},
    };
    // Each case gets new folders and, where it asks for one, a new bus, so no case can depend on
    // what an earlier one left.
    for (const auto &c : cases)
        expect_check(c);
}

// What the daemon says of the user: known with the types it offers, unknown,
// or with a locked password, which the module refuses at once.
TEST(CheckCommand, AsksTheDaemonAboutTheUser)
{
    // The key "1" is the password's type. 299 seconds are 4 minutes 59 seconds, and the expected
    // message says 5 minutes, so the wait is rounded up; starting just under 300 leaves almost a
    // minute for the daemon and the tool to start before the text would change to 4.
    const std::string locked = daemon_scenario().user("alice", "pw").user_field(
        "alice", "limits", json_object_of({{"1", json_object_of({{"locked", true}, {"numFailures", 5},
                                                                  {"unlockTime", utc_after(299)}})}}));
    // Two types are offered, 1 and 2, and only 2 is locked, with neither a failure count nor an
    // unlock time given. The report then shows 0 failures and an empty time, and the status stays
    // 0 because the password can still be used.
    const std::string fingerprint_locked =
        daemon_scenario()
            .user("alice", "pw")
            .user_field("alice", "factors",
                        json_array({json_object_of({{"type", 1}}), json_object_of({{"type", 2}})}))
            .user_field("alice", "limits", json_object_of({{"2", json_object_of({{"locked", true}})}}));
    // Here the error message itself carries an escape that clears the screen. The tool must print
    // it as the characters \x1b[2J, which the case looks for and the byte check in expect_check
    // confirms for the whole output.
    const std::string hostile_error = daemon_scenario().user("alice", "pw").reply(
        "GetLimits", error_reply("org.vorlix.tavu.Error.UnknownUser", "no such user\x1b[2J"));
    // The unknown user is made by a scenario that knows only bob, so the error comes from the
    // daemon's own answer and not from a prepared reply.
    const check_case cases[] = {
        {.name = "known",
         .allowlist = "$P\n",
         .shown = {"user \"alice\": known; the daemon offers 1 authentication type", "password (1): 0 of 5 failures",
                   "all is well"}},
        {.name = "unknown",
         .allowlist = "$P\n",
         .scenario = daemon_scenario().user("bob", "pw"),
         .shown = {"user \"alice\": unknown to the daemon: GetLimits answers \"org.vorlix.tavu.Error.UnknownUser\"",
                   "the daemon does not know the user \"alice\"", "1 problem:"},
         .status = 1},
        {.name = "the password locked",
         .allowlist = "$P\n",
         .scenario = locked,
         .shown = {"password (1): 5 of 5 failures, locked until \"", "the password of \"alice\" is locked",
                   "PAM_MAXTRIES and shows \"Please try again 5 minutes later\"", "1 problem:"},
         .status = 1},
        {.name = "another type locked: the password still serves",
         .allowlist = "$P\n",
         .scenario = fingerprint_locked,
         .shown = {"offers 2 authentication types", "Fingerprint (2): 0 of 5 failures, locked until \"\"",
                   "all is well"}},
        {.name = "the daemon's text escaped",
         .allowlist = "$P\n",
         .scenario = hostile_error,
         .shown = {"\"no such user\\x1b[2J\""},
         .status = 1},
    };
    for (const auto &c : cases)
        expect_check(c);
}

// The program's service stack: whether its auth lines reach the module, and
// whether the control passes over a missing module file.
TEST(CheckCommand, ReadsTheProgramsStack)
{
    // Names no module_unknown, so a missing module falls under default=die. The advice expected
    // for it keeps the other words and puts module_unknown=ignore in before default.
    const std::string die_line = "auth [success=done ignore=ignore abort=ignore default=die] pam_vorlix_authentication.so\n";
    const check_case cases[] = {
        {.name = "through @include",
         .allowlist = "$P\n",
         .shown = {"service: \"login-helper\" (the program's; --service names another)",
                   "module: \"/proc/self/cwd/vorlix-pam.d/common-auth\" line 1 (through "
                   "\"/proc/self/cwd/vorlix-pam.d/login-helper\" line 1)",
                   "libpam acts on it as success: a jump over 2 lines; auth_err: die; ignore: ignore; abort: ignore; "
                   "module_unknown: ignore",
                   "if the module's file is gone (PAM_MODULE_UNKNOWN): the stack leaves the decision to pam_unix.so",
                   "all is well"}},
        {.name = "include and substack, with a continued line and a comment",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "# the login helper\naccount required pam_permit.so\n"
                                     "auth include system-auth # the shared one\n"},
                    {"system-auth", "auth requisite pam_nologin.so\nauth substack \\\n  common-auth\n"},
                    {"common-auth", profile_line + unix_lines}},
         .shown = {"module: \"/proc/self/cwd/vorlix-pam.d/common-auth\" line 1 (through "
                   "\"/proc/self/cwd/vorlix-pam.d/login-helper\" line 3, "
                   "\"/proc/self/cwd/vorlix-pam.d/system-auth\" line 2)",
                   "all is well"}},
        {.name = "the module not in the stack",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "@include common-auth\n"},
                    {"common-auth", "auth [success=1 default=ignore] pam_unix.so\n# " + profile_line}},
         .shown = {"module: not in the auth lines of the stack", "does not name the module", "1 problem:"},
         .status = 1},
        {.name = "a control without module_unknown=ignore",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", die_line + "auth required pam_unix.so\n"}},
         .shown = {"module_unknown: die",
                   "lets nobody in when the module's file is gone (PAM_MODULE_UNKNOWN): should the package be "
                   "removed, nobody can authenticate through it; make the control of "
                   "\"/proc/self/cwd/vorlix-pam.d/login-helper\" line 1 [success=done ignore=ignore abort=ignore "
                   "module_unknown=ignore default=die]",
                   "1 problem:"},
         .status = 1},
        {.name = "required, by its full path",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "-auth Required /lib/security/pam_vorlix_authentication.so debug\n"
                                     "auth required pam_unix.so\n"}},
         .shown = {"module_unknown: bad",
                   "[success=ok new_authtok_reqd=ok ignore=ignore module_unknown=ignore default=bad]", "1 problem:"},
         .status = 1},
        {.name = "sufficient passes over a missing module",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "auth sufficient pam_vorlix_authentication.so\nauth required pam_unix.so\n"}},
         .shown = {"module_unknown: ignore", "all is well"}},
        {.name = "no file for the service: other",
         .allowlist = "$P\n",
         .stacks = {{"other", profile_line + unix_lines}},
         .shown = {"no file for the service in \"/proc/self/cwd/vorlix-pam.d\": libpam uses the service other",
                   "file: \"/proc/self/cwd/vorlix-pam.d/other\"", "all is well"}},
        {.name = "a service given with --service",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "auth required pam_unix.so\n"}, {"greeter", profile_line + unix_lines}},
         .options = {"--service=greeter"},
         .shown = {"service: \"greeter\" (given with --service)", "all is well"}},
        {.name = "an include that loops",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "@include login-helper\n" + profile_line}},
         .shown = {"line 1 includes \"login-helper\", which is already being read: a loop; libpam reads it again "
                   "and again until the program crashes (it runs out of stack), so no program can use the service",
                   "1 problem:"},
         .status = 1},
        {.name = "an include of a service that is not there",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "auth include gone\n" + profile_line}},
         .shown = {"includes \"gone\", which cannot be read (\"/proc/self/cwd/vorlix-pam.d/gone\": No such file or "
                   "directory)",
                   "libpam makes this line one that always fails",
                   "lets nobody in when the module verifies the user (PAM_SUCCESS); no control of the module's "
                   "lines changes that"},
         .status = 1},
    };
    for (const auto &c : cases)
        expect_check(c);
}

// The lists and the links an administrator writes, and texts with terminal
// escapes in them.
TEST(CheckCommand, ExplainsTheListsAndTheirLinks)
{
    const check_case cases[] = {
        {.name = "given by a link, the target listed",
         .allowlist = "$P",
         .given = "$L",
         .shown = {"real path: \"$P\" (symbolic links resolved: the module sees this path)",
                   "admitted: yes, line 1 of ", "all is well"}},
        {.name = "given by a link, the link listed",
         .allowlist = "$L\n",
         .given = "$L",
         .shown = {"line 1 \"$L\" names the link \"$L\" by which the program was given; the module sees its target "
                   "\"$P\""},
         .status = 1},
        {.name = "the allowlist names a link to the program",
         .allowlist = "/usr/bin/login\n$L\n",
         .shown = {"line 2 \"$L\" names \"$L\", a link to the program; the module sees its target \"$P\""},
         .status = 1},
        {.name = "the kinds file names a link to the program",
         .allowlist = "$P\n",
         .kinds = R"({"app-type": [{"app": "$L", "type": "lock"}]})",
         .shown = {"application kind: 4 (other): ", "has no element with both \"app\" \"$P\" and a \"type\"",
                   "element 1 names \"$L\", a link to the program", "all is well"}},
        {.name = "a broken kinds file",
         .allowlist = "$P\n",
         .kinds = R"({"app-type": [{"app": "$P", "type": "login"})",
         .shown = {"is not JSON", "every program gets the kind other", "1 problem:"},
         .status = 1},
        {.name = "a kinds file without its array",
         .allowlist = "$P\n",
         .kinds = R"([{"app": "$P", "type": "login"}])",
         .shown = {"has no \"app-type\" array", "1 problem:"},
         .status = 1},
        {.name = "a link target and a kind name with escapes",
         .allowlist = "$E\n",
         .given = "$E",
         .kinds = "{\"app-type\": [{\"app\": \"" + std::string("$E") + "\", \"type\": \"\\u001b]0;owned\\u0007\"}]}",
         .shown = {"login\\x1b]0;owned\\x07helper", "names the link \"$E\" by which the program was given"},
         .status = 1},
        {.name = "a listed program whose kind name has escapes",
         .allowlist = "$P\n",
         .kinds = "{\"app-type\": [{\"app\": \"$P\", \"type\": \"lock\\u001b[2J\"}]}",
         .shown = {"application kind: 4 (\"lock\\x1b[2J\")", "all is well"}},
    };
    for (const auto &c : cases)
        expect_check(c);
}

// Status 2 is kept apart from 1 so that a caller can tell that nothing was checked from a check
// that found a problem.
TEST(CheckCommand, AUsageErrorOrAnotherUserThanRootIsStatusTwo)
{
    // No arguments, a program without a user, and an unknown option. The type is spelled out for
    // the first list because the compiler takes the type of the whole range from it; the bare
    // braces after it are then converted. These runs get no setup, so the arguments must be
    // refused without needing data files.
    for (std::vector<std::string> argv : {std::vector<std::string>{VORLIX_AUTH_CHECK},
                                          {VORLIX_AUTH_CHECK, "/bin/true"},
                                          {VORLIX_AUTH_CHECK, "--frobnicate", "/bin/true", "alice"}}) {
        run_result got = run({.argv = argv});
        EXPECT_EQ(got.code, 2) << got.err;
        EXPECT_NE(got.err.find("usage: vorlix-auth-check"), std::string::npos) << got.err;
    }
    // This one has a full setup with an admitted program, so the user it runs as is the only thing
    // left to refuse.
    expect_check({.name = "not root",
                  .allowlist = "$P\n",
                  .shown = {"vorlix-auth-check: needs root"},
                  .status = 2,
                  .uid = alice_uid});
}

// What the whole stack does for each answer of the module, read as libpam
// reads it, and the complete control that mends a fault of the module's
// lines.
TEST(CheckCommand, JudgesTheStackForEveryAnswerOfTheModule)
{
    // The controls are followed line by line for each answer. With module_unknown=1, a missing
    // module jumps over pam_deny.so: if pam_permit.so comes next, everyone gets in and the case is
    // a problem, but if the included common-auth comes next, the jump lands on its pam_unix.so and
    // all is well. With module_unknown=ignore alone, every other value is bad, even success, which
    // gives two problems.
    const check_case cases[] = {
        {.name = "the profile's line: a way in for every answer but the daemon's refusal",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "auth [success=2 ignore=ignore abort=ignore module_unknown=ignore default=die] "
                                     "pam_vorlix_authentication.so\n" + unix_lines}},
         .shown = {"if the module verifies the user (PAM_SUCCESS): the stack lets the user in",
                   "if the daemon refuses (PAM_AUTH_ERR): the stack lets nobody in",
                   "if the module does not serve the program (PAM_IGNORE): the stack leaves the decision to pam_unix.so",
                   "if the daemon is not there (PAM_ABORT): the stack leaves the decision to pam_unix.so",
                   "if the module's file is gone (PAM_MODULE_UNKNOWN): the stack leaves the decision to pam_unix.so",
                   "all is well"}},
        {.name = "module_unknown=ignore alone: a success counts as bad",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "auth [module_unknown=ignore] pam_vorlix_authentication.so\n" + unix_lines}},
         .shown = {"libpam acts on it as success: bad; auth_err: bad; ignore: bad; abort: bad; module_unknown: ignore",
                   "lets nobody in when the module verifies the user (PAM_SUCCESS); make the control of "
                   "\"/proc/self/cwd/vorlix-pam.d/login-helper\" line 1 [module_unknown=ignore success=ok "
                   "ignore=ignore]",
                   "lets nobody in when the module does not serve the program (PAM_IGNORE)",
                   "2 problems:"},
         .status = 1},
        {.name = "a module_unknown=ignore that libpam reads as the module's path",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "auth required module_unknown=ignore pam_vorlix_authentication.so\n" + unix_lines}},
         .shown = {"module: not in the auth lines of the stack"},
         .status = 1},
        {.name = "the profile's own words, which libpam does not read",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "auth [success=end default=die] pam_vorlix_authentication.so\n" + unix_lines}},
         .shown = {"the control \"[success=end default=die]\" is not one libpam reads (an unknown action): every "
                   "value is \"bad\"",
                   "lets nobody in when the module verifies the user (PAM_SUCCESS)"},
         .status = 1},
        {.name = "requisite, no fallback when the daemon is away",
         .allowlist = "$P\n",
         .bus = bus_state::no_daemon,
         .stacks = {{"login-helper", "auth requisite pam_vorlix_authentication.so\nauth required pam_permit.so\n"}},
         .shown = {"[success=ok new_authtok_reqd=ok ignore=ignore module_unknown=ignore default=die]",
                   "lets nobody in when the daemon is not there (PAM_ABORT): while the daemon is not running, nobody "
                   "can authenticate through it (abort=ignore in the module's control leaves the decision to the rest "
                   "of the stack instead)",
                   "the module returns PAM_ABORT for every admitted program, and the stack of \"login-helper\" then "
                   "lets nobody in"},
         .status = 1},
        {.name = "the bus message names the fallback",
         .allowlist = "$P\n",
         .bus = bus_state::no_bus,
         .stacks = {{"login-helper", "@include common-auth\n"}, {"common-auth", profile_line + unix_lines}},
         .shown = {"no system bus: the module returns PAM_ABORT for every admitted program, and the stack of "
                   "\"login-helper\" then leaves the decision to pam_unix.so"},
         .status = 1},
        {.name = "a jump over pam_deny once the file is gone: everyone in",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "auth [success=done module_unknown=1 ignore=ignore default=die] "
                                     "pam_vorlix_authentication.so\nauth requisite pam_deny.so\n"
                                     "auth required pam_permit.so\n"}},
         .shown = {"module_unknown: a jump over 1 line",
                   "lets everyone in, with no check at all, when the module's file is gone (PAM_MODULE_UNKNOWN): "
                   "should the package be removed, anybody can authenticate through it; make the control of "
                   "\"/proc/self/cwd/vorlix-pam.d/login-helper\" line 1 [success=done module_unknown=ignore "
                   "ignore=ignore default=die]"},
         .status = 1},
        {.name = "a jump to the password once the file is gone",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "auth [success=done module_unknown=1 ignore=1 abort=1 default=die] "
                                     "pam_vorlix_authentication.so\nauth requisite pam_deny.so\n@include common-auth\n"},
                    {"common-auth", unix_lines}},
         .shown = {"if the module's file is gone (PAM_MODULE_UNKNOWN): the stack leaves the decision to pam_unix.so",
                   "all is well"}},
        {.name = "a failure that nothing after the module refuses",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "auth optional pam_vorlix_authentication.so\nauth required pam_permit.so\n"}},
         .shown = {"lets everyone in, with no check at all, when the daemon refuses (PAM_AUTH_ERR); make the "
                   "control of \"/proc/self/cwd/vorlix-pam.d/login-helper\" line 1 [success=ok new_authtok_reqd=ok "
                   "auth_err=die default=ignore]"},
         .status = 1},
        {.name = "a substack, and a reset",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "auth substack inner\nauth [success=reset default=reset] pam_permit.so\n" + unix_lines},
                    {"inner", "auth requisite pam_vorlix_authentication.so\n"}},
         .shown = {"module: \"/proc/self/cwd/vorlix-pam.d/inner\" line 1 (through "
                   "\"/proc/self/cwd/vorlix-pam.d/login-helper\" line 1)",
                   "if the module's file is gone (PAM_MODULE_UNKNOWN): the stack leaves the decision to pam_unix.so",
                   "all is well"}},
    };
    for (const auto &c : cases)
        expect_check(c);
}

// Stack files as libpam reads them, quirks and all.
TEST(CheckCommand, ReadsTheStackFilesAsLibpamDoes)
{
    // These texts depend on exact characters. The long line drops the profile line's newline and
    // adds 1000 blanks, so pam_deny.so stands on the same line of the file and becomes a rule of
    // its own only where libpam's buffer ends. The joined line is expected with two blanks, the
    // one before the backslash and the one from the join. The file that ends in a backslash must
    // have no newline after it.
    const check_case cases[] = {
        {.name = "a comment line inside a continued line",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "auth required \\\n# the module\npam_vorlix_authentication.so\n"
                                     "auth required pam_permit.so\n"}},
         .shown = {"module: \"/proc/self/cwd/vorlix-pam.d/login-helper\" line 1",
                   "\"auth required  pam_vorlix_authentication.so\""},
         .status = 1},
        {.name = "a line longer than libpam's buffer is read as two",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", profile_line.substr(0, profile_line.size() - 1) + std::string(1000, ' ') +
                                         "auth requisite pam_deny.so\n"}},
         .shown = {"module: \"/proc/self/cwd/vorlix-pam.d/login-helper\" line 1",
                   "lets nobody in when the module does not serve the program (PAM_IGNORE)"},
         .status = 1},
        {.name = "a last line that continues",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", profile_line + "auth required pam_permit.so \\"}},
         .shown = {"ends inside a continued line (a last line ending in \"\\\"): libpam cannot read it",
                   "cannot be used: libpam cannot read \"/proc/self/cwd/vorlix-pam.d/login-helper\": pam_start fails "
                   "(PAM_ABORT): nobody can authenticate through the program"},
         .status = 1},
        {.name = "an @include that is not there",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "@include gone\n" + profile_line}},
         .shown = {"libpam refuses a stack whose @include cannot be read", "pam_start fails (PAM_ABORT)"},
         .status = 1},
        {.name = "a word that is no module type",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "aut required pam_unix.so\n" + profile_line}},
         .shown = {"\"aut\" is no module type: libpam takes it for an auth line that always fails",
                   "lets nobody in when the module verifies the user (PAM_SUCCESS)"},
         .status = 1},
        {.name = "a service without auth lines has other's",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "session optional pam_permit.so\n"}, {"other", profile_line}},
         .shown = {"\"/proc/self/cwd/vorlix-pam.d/login-helper\" has no auth lines: libpam uses those of the service "
                   "other",
                   "file: \"/proc/self/cwd/vorlix-pam.d/other\""},
         .status = 1},
        {.name = "a service file that is a link",
         .allowlist = "$P\n",
         .stacks = {{"login-helper", "->real-stack"}, {"real-stack", profile_line + unix_lines}},
         .shown = {"module: \"/proc/self/cwd/vorlix-pam.d/login-helper\" line 1", "all is well"}},
    };
    for (const auto &c : cases)
        expect_check(c);
}

// What is missing, named with its path and the way back.
TEST(CheckCommand, NamesWhatIsMissingAndHowItComesBack)
{
    // Each case takes away one thing: the program, the allowlist, or the target of the kinds
    // file's link. The expected texts hold both the path and the system's reason, so a tool that
    // only said "not found" would fail here.
    const check_case cases[] = {
        {.name = "a program that does not exist",
         .allowlist = "$P\n",
         .given = "/nonexistent/login-helper",
         .shown = {"real path: none: \"/nonexistent/login-helper\" cannot be resolved: No such file or directory",
                   "\"/nonexistent/login-helper\" cannot be resolved (No such file or directory): no program of that "
                   "name starts the module; check the name"},
         .status = 1},
        {.name = "a deleted allowlist",
         .allowlist = std::nullopt,
         .shown = {"the allowlist \"/proc/self/cwd/vorlix-data/allowlist\" cannot be read (No such file or "
                   "directory), so the module serves no program; the package's list comes back with: apt install "
                   "--reinstall -o Dpkg::Options::=--force-confmiss libpam-vorlix-authentication"},
         .status = 1},
        {.name = "a kinds file that is a link to nothing",
         .allowlist = "$P\n",
         .kinds = "->/nonexistent/app-type-list",
         .shown = {"\"/proc/self/cwd/vorlix-data/app-type-list\" (a link to \"/nonexistent/app-type-list\", which "
                   "does not exist) cannot be read (No such file or directory): every program gets the kind other; "
                   "the package's list comes back with"},
         .status = 1},
    };
    for (const auto &c : cases)
        expect_check(c);
}

namespace {

// The tool's word on a stack for one answer of the module: "lets the user
// in", "lets nobody in", "leaves the decision to ...".
std::string tool_verdict(const std::string &out, const module_answer_text &answer)
{
    // The blanks in front and the words after the answer are part of the report's layout, so a
    // change of that layout in the tool has to be made here too. From "  if the daemon refuses
    // (PAM_AUTH_ERR): the stack lets nobody in" this leaves "lets nobody in".
    const std::string head = std::string("  if ") + answer.text + ": the stack ";
    const std::size_t at = out.find(head);
    // An empty result is not a verdict, so the caller's expectation fails on it and prints the
    // whole output.
    if (at == std::string::npos)
        return "";
    // The verdict runs to the end of its line. If no newline follows, the length becomes very
    // large and substr cuts it to what is left of the text.
    const std::size_t start = at + head.size();
    return out.substr(start, out.find('\n', start) - start);
}

// A stack's lines and the files they include ($INC/NAME), MODULE where the
// module is named.
struct judged_stack {
    // One rule for each entry, without its line end, which written_stack adds. The first entry has
    // a special part in the last step of the libpam comparison: the advised control is put into
    // it, and it is the one left out for the stack without the module.
    std::vector<std::string> lines;
    // File name to full text, line ends included. The files are written anew into a folder for
    // each judgement, which is why the lines refer to them through $INC and not by a fixed path.
    std::map<std::string, std::string> included = {};
};

// Works like check_setup::expand, but on the marks of judged stacks. The same stack can so be
// given to the tool with the module's bare name and to libpam with the path of a module that can
// be loaded.
std::string with_words(std::string text, const std::string &module, const std::string &folder)
{
    // The marks differ in length, so the size of each is used for the replacement. As in expand, a
    // replacement that contained its own mark would keep the loop going for ever.
    for (auto [mark, by] : {std::pair<std::string, std::string>{"MODULE", module}, {"$INC", folder}})
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), by);
    return text;
}

// The stack's text with its included files written into folder.
std::string written_stack(const judged_stack &stack, const std::string &module, const temp_dir &folder)
{
    // The included files are written into the folder and the returned text names them by that
    // folder's path, so the caller has to keep the folder until the stack has been read.
    for (const auto &[name, text] : stack.included)
        write_file(folder.file(name), with_words(text, module, folder.path()));
    std::string text;
    // The newline after every line is something libpam_result relies on when it splits the text
    // again.
    for (const std::string &line : stack.lines)
        text += with_words(line, module, folder.path()) + "\n";
    return text;
}

// pam_authenticate through the real libpam on the stack, MODULE the test
// copy of the module (or a path where there is none), the module answering
// as answer asks.
int libpam_result(const judged_stack &judged, const module_answer_text &answer)
{
    // Two folders, because gone has to stay empty: a module path in it leads to no file, while
    // folder takes the included files. Both last until the authentication is over.
    temp_dir gone, folder;
    const std::string module = answer.missing ? gone.file("pam_vorlix_authentication.so") : module_path();
    // The included files get the module's path as well, so a module named only in a substack is
    // still the test copy or the missing one.
    const std::string text = written_stack(judged, module, folder);
    std::vector<std::string> lines;
    // Takes the text up to each newline, so "a\nb\n" gives "a" and "b". Text after a last newline
    // would be dropped, but written_stack leaves none.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    // Declared before the daemon so that it is there first and goes last. It is started even
    // without a daemon, since the answer wanted then is that nobody holds the daemon's name.
    private_bus bus;
    std::unique_ptr<test_daemon> daemon;
    if (!answer.no_daemon)
        daemon = std::make_unique<test_daemon>(alice);
    // libpam loads the module into the calling process, so the program the module judges is this
    // test itself and not login-helper. An empty list admits nothing and gives PAM_IGNORE.
    module_data data(answer.admitted ? module_data::this_program() + "\n" : "");
    pam_stack stack;
    stack.write_lines(lines);
    conversation conv;
    // One answer is enough, as the module or none of them asks: pam_permit and pam_deny have no
    // prompt.
    conv.answers = {answer.typed};
    pam_client client(stack, "alice", conv);
    // The raw PAM code is returned, so that callers can compare two stacks exactly and not just by
    // success or failure.
    return client.authenticate();
}

// The order is fixed by the last test, which picks answers[2], the program that is not served, and
// answers[4], the missing file, by index. The values after the typed text are admitted, no_daemon
// and missing, in that order.
const module_answer_text answers[] = {
    {"the module verifies the user (PAM_SUCCESS)", "pw"},
    {"the daemon refuses (PAM_AUTH_ERR)", "wrong"},
    {"the module does not serve the program (PAM_IGNORE)", "pw", false},
    {"the daemon is not there (PAM_ABORT)", "pw", true, true},
    {"the module's file is gone (PAM_MODULE_UNKNOWN)", "pw", true, false, true},
};

// The tool on the stack; every verdict it gives is checked against libpam.
run_result judged_by_tool_and_libpam(const judged_stack &judged)
{
    // Holds the included files for the tool's run; libpam_result writes its own copies. It has to
    // stay until run_check returns, because the stack names those files by their full path.
    temp_dir folder;
    // The stack is given to the program's service, with the module under its bare file name, which
    // is how the tool finds the line. The allowlist admits the program and the daemon runs, so the
    // tool has a normal setting and works out the other answers from the stack alone.
    const check_case c{.name = "against libpam",
                       .allowlist = "$P\n",
                       .stacks = {{"login-helper", written_stack(judged, "pam_vorlix_authentication.so", folder)}}};
    check_setup setup(c);
    run_result tool = run_check(c, setup);
    // The tool runs once and reports on all the answers, while libpam needs a run of its own for
    // each.
    for (const auto &answer : answers) {
        SCOPED_TRACE(answer.text);
        const std::string verdict = tool_verdict(tool.out, answer);
        // These stacks have no pam_unix.so, only modules with known answers, so "leaves the
        // decision to" is not accepted: the tool has to commit itself to one of two words that
        // libpam can confirm. A verdict that was not found is caught here as well.
        EXPECT_TRUE(verdict == "lets the user in" || verdict == "lets nobody in") << verdict << "\n" << tool.out;
        // Compares two yes-or-no values: whether libpam returned PAM_SUCCESS and whether the tool
        // said that the user gets in. Every other PAM code counts as nobody getting in, whatever
        // its reason.
        EXPECT_EQ(libpam_result(judged, answer) == PAM_SUCCESS, verdict == "lets the user in") << tool.out;
    }
    return tool;
}

}  // namespace

// The tool's verdicts are libpam's: each stack run by the real libpam with
// the test copy of the module answering each way (the other modules are
// pam_permit and pam_deny, whose answers are known), and the tool's word for
// that answer. A control the tool advises, put in place, ends the fault it
// was advised for, by the tool's word and so by libpam's; with
// ignore=ignore and module_unknown=ignore in it, a program the module does
// not serve and a module file that is gone leave the decision to the rest
// of the stack, as if the line were not there.
TEST(CheckCommand, ItsVerdictsAreLibpamsAndItsAdviceWorks)
{
    // The stacks are chosen for the ways libpam can move through them: ignored values, bad and
    // die, done, jumps, a jump of 3 with only one line behind it, reset, a substack and an
    // include. In the one with module_unknown=1, a missing module skips pam_deny.so and reaches
    // pam_permit.so, so libpam succeeds.
    const judged_stack stacks[] = {
        {{"auth [success=2 ignore=ignore abort=ignore module_unknown=ignore default=die] MODULE",
          "auth [success=1 default=ignore] pam_permit.so", "auth requisite pam_deny.so", "auth required pam_permit.so"}},
        {{"auth [module_unknown=ignore] MODULE", "auth required pam_permit.so"}},
        {{"auth required MODULE", "auth required pam_permit.so"}},
        {{"auth requisite MODULE", "auth sufficient pam_permit.so"}},
        {{"auth [success=done ignore=ignore default=die] MODULE", "auth required pam_permit.so"}},
        {{"auth [success=done module_unknown=1 default=die] MODULE", "auth requisite pam_deny.so",
          "auth required pam_permit.so"}},
        {{"auth sufficient MODULE", "auth required pam_deny.so"}},
        {{"auth [success=ok ignore=reset abort=reset default=bad] MODULE", "auth optional pam_deny.so",
          "auth required pam_permit.so"}},
        {{"auth [success=3 default=bad] MODULE", "auth required pam_permit.so"}},
        {{"auth substack $INC/inner", "auth [success=reset default=reset] pam_deny.so", "auth required pam_permit.so"},
         {{"inner", "auth requisite MODULE\n"}}},
        {{"auth include $INC/common"},
         {{"common", "auth [success=1 default=ignore] MODULE\nauth requisite pam_deny.so\nauth required pam_permit.so\n"}}},
    };
    // Each stack goes through up to three steps: the comparison as it stands, the comparison with
    // the advised control, and the comparison with the stack without the module's line. The later
    // ones need what the earlier ones found.
    for (const judged_stack &judged : stacks) {
        SCOPED_TRACE(judged.lines[0]);
        // Kept as a named object because the match below holds positions inside its output and not
        // copies of the text.
        const run_result tool = judged_by_tool_and_libpam(judged);
        std::smatch advice;
        const std::regex advised_control(R"(  - ([^\n]*); make the control of "[^"]*" line 1 (\[[^\]]*\]))");
        // No advice is a proper outcome for a stack without a fault that a control could mend; its
        // verdicts have been compared by then.
        if (!std::regex_search(tool.out, advice, advised_control))
            continue;
        const std::string fault = advice[1], control = advice[2];
        // A copy, because the original stack is needed again below to make the one without the
        // module's line.
        judged_stack fixed = judged;
        std::string &line = fixed.lines[0];
        // Replaces what stands between the first blank and " MODULE": "auth required MODULE"
        // becomes "auth [...] MODULE" with the advised control. That covers plain words and
        // bracketed lists with blanks in them, and it needs the first line to name MODULE itself.
        line.replace(line.find(' ') + 1, line.find(" MODULE") - line.find(' ') - 1, control);
        SCOPED_TRACE("advised: " + line);
        // Two checks in one: the call compares the mended stack's verdicts with libpam again, and
        // the fault's text must be gone from the new report.
        EXPECT_EQ(judged_by_tool_and_libpam(fixed).out.find(fault), std::string::npos) << fault;
        // Only a control with both words promises that the module's line can be passed over in the
        // two situations compared next, so the others stop here.
        if (control.find("ignore=ignore") == std::string::npos || control.find("module_unknown=ignore") == std::string::npos)
            continue;
        judged_stack rest = judged;
        // Without its first line the stack no longer names the module, and so shows what the other
        // lines decide by themselves.
        rest.lines.erase(rest.lines.begin());
        // These are the program that is not served and the missing file. The exact codes are
        // compared, so an ignored line must not even change the reason for a refusal.
        for (const auto &answer : {answers[2], answers[4]})
            EXPECT_EQ(libpam_result(fixed, answer), libpam_result(rest, answer)) << answer.text;
    }
}

namespace {

// Unlike run_check it starts no bus and no daemon and names no program or user: what the removal
// does is judged from the stack files of the working folder alone.
run_result run_removal(const check_setup &setup, std::vector<std::string> options = {})
{
    std::vector<std::string> argv = {VORLIX_AUTH_CHECK, "--removal"};
    argv.insert(argv.end(), options.begin(), options.end());
    return run({.argv = argv, .cwd = setup.work.path()});
}

}  // namespace

// --removal: every service, once the module's file is gone, against now;
// each line that names the module once; the fix of the lines that lock a
// service out; leftovers that no program asks for left out.
TEST(CheckCommand, JudgesEveryServiceForTheRemoval)
{
    // The rows below are given without field names, so they follow the order of these fields.
    struct removal_case {
        const char *name;
        std::map<std::string, std::string> stacks;
        // A status of 1 is for a service that the removal would change for the worse or lock out.
        // A stack that cannot be used even now gives 0, as the removal takes nothing from it.
        int status;
        // Looked for as they stand: the marks $P, $L and $E are not expanded in this test.
        std::vector<std::string> shown;
    } cases[] = {
        {"nothing names the module", {{"login", unix_lines}}, 0, {"module: no service's auth stack names it", "all is well"}},
        {"the profile's line, included by two services",
         {{"common-auth", profile_line + unix_lines}, {"login", "@include common-auth\n"}, {"su", "@include common-auth\n"}},
         0,
         {"\"/proc/self/cwd/vorlix-pam.d/common-auth\" line 1: names the module",
          "once the module's file is gone, libpam passes over it (module_unknown: ignore)", "all is well"}},
        {"a line that locks a service out",
         {{"common-auth", profile_line + unix_lines}, {"lightdm", "@include common-auth\n" + own_required}},
         1,
         {"\"/proc/self/cwd/vorlix-pam.d/lightdm\" line 2: names the module: \"auth required "
          "pam_vorlix_authentication.so\"",
          "service \"lightdm\": lets nobody in once the module's file is gone",
          "the removal locks the service \"lightdm\" (\"/proc/self/cwd/vorlix-pam.d/lightdm\") out: once the module's "
          "file is gone it lets nobody in; now, when the module verifies the user (PAM_SUCCESS), it lets the "
          "user in; take out \"/proc/self/cwd/vorlix-pam.d/lightdm\" line 2 or make its control "
          "[success=ok new_authtok_reqd=ok ignore=ignore module_unknown=ignore default=bad]",
          "1 problem:"}},
        {"a line that opens a service",
         {{"greeter", "auth [success=done module_unknown=1 default=die] pam_vorlix_authentication.so\n"
                      "auth requisite pam_deny.so\nauth required pam_permit.so\n"}},
         1,
         {"the removal opens the service \"greeter\"", "once the module's file is gone it lets everyone in, with no "
                                                       "check at all; now, when the daemon refuses (PAM_AUTH_ERR), it "
                                                       "lets nobody in"}},
        {"a service with no other way in",
         {{"locker", "auth sufficient pam_vorlix_authentication.so\nauth requisite pam_deny.so\n"}},
         1,
         {"no control of the module's lines changes that"}},
        {"leftovers that no program asks for",
         {{"lightdm.dpkg-old", own_required}, {"lightdm~", own_required}, {"common-auth.pam-old", own_required},
          {".lightdm.swp", own_required}},
         0,
         {"all is well"}},
        {"a stack that libpam cannot use already", {{"broken", own_required + "@include gone\n"}}, 0,
         {"the service \"broken\" cannot be used already"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The stacks replace the default ones, so only the services of the row exist. The empty
        // allowlist is a file without lines, and the status 0 of the rows that are well shows that
        // admission plays no part here.
        const check_case setup_case{.name = c.name, .allowlist = "", .stacks = c.stacks};
        check_setup setup(setup_case);
        const run_result got = run_removal(setup);
        EXPECT_EQ(got.code, c.status) << got.out << got.err;
        // Only the normal output is searched, because the findings belong there; the error output
        // is added to the message of a failed status alone.
        for (const std::string &text : c.shown)
            EXPECT_NE(got.out.find(text), std::string::npos) << text << "\n" << got.out;
    }
    // One setup serves all three wrong calls, since none of them gets as far as judging its
    // stacks.
    const check_case any{.name = "usage", .allowlist = ""};
    check_setup setup(any);
    // A root folder that is not an absolute path, and two things that belong to the check of a
    // single program: a program with its user, and a service name. The removal looks at every
    // service, so these are refused with the usage text rather than ignored.
    for (const std::vector<std::string> &wrong :
         {std::vector<std::string>{"--root=relative"}, {"/bin/true", "alice"}, {"--service=login"}}) {
        const run_result got = run_removal(setup, wrong);
        EXPECT_EQ(got.code, 2) << got.out << got.err;
        EXPECT_NE(got.err.find("vorlix-auth-check --removal [--root=DIR]"), std::string::npos) << got.err;
    }
}
