// vorlix-auth-check as an administrator runs it: a program and a user, the
// data files of its working folder, the test daemon on a private bus.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness/bus_names.hpp"
#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/test_daemon.hpp"
#include "tests/harness/test_users.hpp"

using namespace vorlix::test;
namespace fs = std::filesystem;

namespace {

const std::string alice = daemon_scenario().user("alice", "pw");

enum class bus_state { daemon, no_daemon, no_bus };

// A program of the test's own, a link to it, alice's home with her locale
// file, and the working folder with the data files and the catalogues.
struct check_setup {
    check_setup(const std::string &locale_file, bool users_own)
    {
        fs::copy_file("/bin/true", program);
        fs::create_symlink(program, link);
        fs::create_directory(work.file("vorlix-data"));
        fs::create_directory_symlink(VORLIX_BUILT_LOCALE_DIR, work.file("vorlix-locale"));
        write_file(work.file("vorlix-data/app-type-list"), app_type_list(program, "login"));
        write_file(home.file(".locale"), locale_file);
        if (users_own)
            EXPECT_EQ(chown(home.file(".locale").c_str(), alice_uid, alice_uid), 0);
        else
            fs::permissions(home.file(".locale"), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(chown(home.path().c_str(), alice_uid, alice_uid), 0);
        set_test_users({{"alice", alice_uid, home.path()}});
    }
    temp_dir work, programs, home;
    const std::string program = programs.file("login-helper");
    const std::string link = programs.file("login-link");
};

struct check_case {
    const char *name;
    std::string allowlist;  // $P: the program's real path, $L: the link
    bool through_link;
    bus_state bus;
    std::string scenario;
    std::string locale_file;
    int status;
    std::vector<std::string> shown;  // $P and $L as above
    bool users_own = true;           // the locale file is alice's, else root's and private
};

std::string expand(std::string text, const check_setup &setup)
{
    for (auto [mark, by] : {std::pair{"$P", setup.program}, std::pair{"$L", setup.link}})
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, 2, by);
    return text;
}

}  // namespace

TEST(CheckCommand, TellsWhatTheModuleDecidesAndWhatIsMissing)
{
    const std::string zh = "LANG=zh_CN.UTF-8\n";
    const std::string no_supported_flags = daemon_scenario().user("alice", "pw").reply(
        "SupportedFlags", error_reply("org.freedesktop.DBus.Error.Failed", "no"));
    const std::string no_accounts = daemon_scenario().user("alice", "pw").set("accounts", false);
    const check_case cases[] = {
        {"admitted", "/usr/bin/login\n$P\n", false, bus_state::daemon, alice, zh, 0,
         {"admitted: yes, line 2 of ", "application kind: 1 (\"login\")", "line 1: \"LANG\" = \"zh_CN.UTF-8\": applied",
          std::string(daemon_name) + ": owned by :", std::string(accounts_name) + ": owned by :",
          "SupportedFlags: 3 (password, Fingerprint (2))",
          "messages: \"zh_CN.UTF-8\": /proc/self/cwd/vorlix-locale/zh_CN/LC_MESSAGES/vorlix-authentication.mo",
          "all is well"}},
        {"a language without a catalogue", "$P\n", false, bus_state::daemon, alice, "LANG=de_DE.UTF-8\n", 0,
         {"messages: \"de_DE.UTF-8\": no catalogue in /proc/self/cwd/vorlix-locale; the module's texts stay English",
          "all is well"}},
        {"not listed", "/usr/bin/login\n", false, bus_state::daemon, alice, zh, 1,
         {"admitted: no: ", "no line is exactly \"$P\"", "1 problem:", "the program is not admitted"}},
        {"a trailing blank", "$P \n", false, bus_state::daemon, alice, zh, 1,
         {"line 1 \"$P \" has a trailing blank"}},
        {"a carriage return", "/usr/bin/login\r\n$P\r\n", false, bus_state::daemon, alice, zh, 1,
         {"line 2 \"$P\\r\" ends in a carriage return (a DOS line end)"}},
        {"through a link, the target listed", "$P", true, bus_state::daemon, alice, zh, 0,
         {"real path: $P (symbolic links resolved: the module sees this path)", "admitted: yes, line 1 of ",
          "all is well"}},
        {"through a link, the link listed", "$L\n", true, bus_state::daemon, alice, zh, 1,
         {"line 1 \"$L\" names the link $L; the module sees its target $P"}},
        {"no daemon", "$P\n", false, bus_state::no_daemon, "", zh, 1,
         {std::string(daemon_name) + ": not on the bus", std::string(accounts_name) + ": not on the bus",
          "2 problems:"}},
        {"no accounts service", "$P\n", false, bus_state::daemon, no_accounts, zh, 1,
         {std::string(daemon_name) + ": owned by :", std::string(accounts_name) + ": not on the bus",
          "login programs get no password-expiry notice", "1 problem:"}},
        {"SupportedFlags unanswered", "$P\n", false, bus_state::daemon, no_supported_flags, zh, 1,
         {"SupportedFlags: cannot be read; the module then asks for 3", "the daemon does not answer SupportedFlags"}},
        {"no system bus", "$P\n", false, bus_state::no_bus, "", zh, 1,
         {"connection: cannot connect", "no system bus: the module returns PAM_ABORT"}},
        {"locale values refused", "$P\n", false, bus_state::daemon, alice,
         "LANG=zh_CN.UTF-8\nLANGUAGE=zh_CN:../../../tmp/x\nLC_MESSAGES=de\x1b[31m\nPATH=/tmp\nno equals sign\n", 1,
         {"line 1: \"LANG\" = \"zh_CN.UTF-8\": applied",
          "line 2: \"LANGUAGE\" = \"zh_CN:../../../tmp/x\": refused: not a locale name",
          "line 3: \"LC_MESSAGES\" = \"de\\x1b[31m\": refused", "line 4: \"PATH\": skipped: not a locale key",
          "line 5: \"no equals sign\": skipped: not a setting", "2 problems:"}},
        {"a locale file that is not the user's", "$P\n", false, bus_state::daemon, alice, zh, 1,
         {"not read: it cannot be opened with the user's rights: Permission denied; the module applies nothing",
          "1 problem:"},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        check_setup setup(c.locale_file, c.users_own);
        write_file(setup.work.file("vorlix-data/allowlist"), expand(c.allowlist, setup));
        std::optional<scoped_env> no_bus;
        std::optional<private_bus> bus;
        std::unique_ptr<test_daemon> daemon;
        if (c.bus == bus_state::no_bus)
            no_bus.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
        else
            bus.emplace();
        if (c.bus == bus_state::daemon)
            daemon = std::make_unique<test_daemon>(c.scenario);
        const std::string program = c.through_link ? setup.link : setup.program;
        run_result got = run({.argv = {VORLIX_AUTH_CHECK, "--user-locale=.locale", program, "alice"},
                              .cwd = setup.work.path()});
        EXPECT_EQ(got.code, c.status) << got.out << got.err;
        for (const std::string &text : c.shown)
            EXPECT_NE(got.out.find(expand(text, setup)), std::string::npos) << expand(text, setup) << "\n" << got.out;
    }
}

TEST(CheckCommand, AUsageErrorIsStatusTwo)
{
    for (std::vector<std::string> argv : {std::vector<std::string>{VORLIX_AUTH_CHECK},
                                          {VORLIX_AUTH_CHECK, "/bin/true"},
                                          {VORLIX_AUTH_CHECK, "--frobnicate", "/bin/true", "alice"}}) {
        run_result got = run({.argv = argv});
        EXPECT_EQ(got.code, 2) << got.err;
        EXPECT_NE(got.err.find("usage: vorlix-auth-check"), std::string::npos) << got.err;
    }
}
