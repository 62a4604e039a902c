// SPDX-License-Identifier: LGPL-2.1-or-later
// The user's locale file as a root client meets it: pamtester, run as root
// against the test daemon, with a locale file that the user wrote. What the
// file says must never choose a catalogue or a format for the root process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness/catalogues.hpp"
#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/log_capture.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/pamtester.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/test_daemon.hpp"
#include "tests/harness/test_users.hpp"

using namespace vorlix::test;
namespace fs = std::filesystem;

namespace {

const std::string expiring = daemon_scenario().user("alice", "pw").user_field(
    "alice", "expiry", json_object_of({{"status", 1}, {"days", 3}}));
const std::string expiry_notice = "Your password will expire in 3 days, please change it timely";
const std::string success = "Verification successful";

// pamtester's working folder: the data files admit it as a login program,
// and vorlix-locale/ is the locale folder the test copy of the module binds.
struct client_folder {
    client_folder()
    {
        fs::create_directory(work.file("vorlix-data"));
        fs::create_directory(locale_dir());
        write_file(work.file("vorlix-data/allowlist"), pamtester + "\n");
        write_file(work.file("vorlix-data/app-type-list"),
                   R"({"app-type": [{"app": ")" + pamtester + R"(", "type": "login"}]})");
    }
    std::string locale_dir() const { return work.file("vorlix-locale"); }
    temp_dir work;
};

// Alice's home folder, hers, and her locale file in it.
struct home_folder {
    home_folder()
    {
        EXPECT_EQ(chown(home.path().c_str(), alice_uid, alice_uid), 0);
        set_test_users({{"alice", alice_uid, home.path()}});
    }
    std::string locale_file() const { return home.file(".locale"); }
    void write_locale(const std::string &text) const
    {
        write_file(locale_file(), text);
        EXPECT_EQ(chown(locale_file().c_str(), alice_uid, alice_uid), 0);
    }
    temp_dir home;
};

// One attempt of pamtester as root with Alice's locale file, the client's
// own language settings removed.
struct client_attempt {
    explicit client_attempt(const std::string &scenario = expiring) : daemon(scenario) {}

    run_result run_as_root(const std::string &answer = "pw\n", const std::string &locpath = "")
    {
        log.clear();
        process_options options = pamtester_options(stack, "alice", folder.work.path());
        if (!locpath.empty())
            options.env.emplace_back("LOCPATH", locpath);
        options.unset_env = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE"};
        options.stdin_text = answer;
        return run(options);
    }

    private_bus bus;
    test_daemon daemon;
    client_folder folder;
    home_folder home;
    log_capture log;
    pam_stack stack{{"debug", "user_locale=.locale"}};
};

bool shows(const run_result &got, const std::string &text)
{
    return (got.out + got.err).find(text) != std::string::npos;
}

}  // namespace

// A catalogue of the user's is used only when the file could name its
// folder: with the same catalogue in the module's locale folder under a
// plain name, its text appears, and a value that leads there from the
// locale folder is skipped.
TEST(UserLocaleClient, AValueWithAPathLoadsNoCatalogueOfTheUsers)
{
    client_attempt attempt;
    const std::vector<translation> users_texts = {{success, "FROM THE USER'S CATALOGUE"}};
    const std::string users_catalogue = attempt.home.home.file("x");
    write_catalogue(users_catalogue, users_texts);
    write_catalogue(attempt.folder.locale_dir() + "/plain", users_texts);
    const std::string there = fs::relative(users_catalogue, attempt.folder.locale_dir()).string();
    ASSERT_EQ(there.substr(0, 3), "../");
    struct value_case {
        std::string file;
        bool users_text;
        std::string warned_key;
    } cases[] = {
        {"LANG=C.UTF-8\nLANGUAGE=plain\n", true, ""},
        {"LANG=C.UTF-8\nLANGUAGE=" + there + "\n", false, "LANGUAGE"},
        {"LANG=C.UTF-8\nLANGUAGE=plain:" + there + "\n", false, "LANGUAGE"},
        {"LANG=C.UTF-8\nLANGUAGE=" + users_catalogue + "\n", false, "LANGUAGE"},
        {"LANG=C.UTF-8\nLC_MESSAGES=" + there + "\n", false, "LC_MESSAGES"},
        {"LANG=C.UTF-8\nLC_ALL=" + there + "\n", false, "LC_ALL"},
        {"LANG=" + there + "\n", false, "LANG"},
        {"LANG=C.UTF-8\nLANGUAGE=..\n", false, "LANGUAGE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        attempt.home.write_locale(c.file);
        run_result got = attempt.run_as_root();
        EXPECT_EQ(got.code, 0) << got.out << got.err;
        EXPECT_EQ(shows(got, "FROM THE USER'S CATALOGUE"), c.users_text) << got.out << got.err;
        EXPECT_EQ(shows(got, success), !c.users_text) << got.out;
        if (!c.warned_key.empty()) {
            EXPECT_TRUE(attempt.log.has("user locale: " + c.warned_key + " skipped, its value is not a locale name",
                                        LOG_WARNING))
                << attempt.log.dump();
            EXPECT_TRUE(attempt.log.containing(there).empty()) << attempt.log.dump();
        }
    }
}

// A catalogue in the module's own locale folder whose translations are
// printf chains: every formatted text comes out untranslated and whole, a
// text that is no format shows the translation as it is, and the client
// lives. Under the address sanitizer too.
TEST(UserLocaleClient, AHostileCatalogueGivesTheUntranslatedTextsAndNoCrash)
{
    const std::string chain = "%s%s%s%s%s%s%s%s%s%s%s%s%p%p%p%n%n%n";
    const std::vector<translation> hostile = {
        {"Your password will expire in %d days, please change it timely", chain},
        {"Password verification failed, %d chances left", "%n" + chain},
        {"Please try again %d minutes later", chain},
        {"Please try again %d minute later", chain},
        {"Password locked, %s", "%n%s%s%s"},
        {"%s verification failed, %d chances left", "%d%s%n"},
        {success, "HOSTILE %s%n%p"},
    };
    const json_value password_locked = json_object_of(
        {{"maxTries", 5}, {"numFailures", 5}, {"locked", true}, {"unlockTime", "2099-01-01T00:00:00Z"}});
    const std::string locked =
        daemon_scenario().user("alice", "pw").user_field("alice", "limits", json_object_of({{"1", password_locked}}));
    struct attempt_case {
        const char *name;
        std::string scenario;
        std::string answer;
        int code;
        std::vector<std::string> shown;  // patterns
    } cases[] = {
        {"expiry and success", expiring, "pw\n", 0, {expiry_notice, "HOSTILE %s%n%p"}},
        {"wrong password", expiring, "nope\n", 1, {expiry_notice, "Password verification failed, 4 chances left"}},
        {"locked", locked, "", 1, {"Please try again [0-9]+ minutes later"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        client_attempt attempt(c.scenario);
        write_catalogue(attempt.folder.locale_dir() + "/zh_CN", hostile);
        attempt.home.write_locale("LANG=C.UTF-8\nLANGUAGE=zh_CN\n");
        run_result got = attempt.run_as_root(c.answer);
        EXPECT_EQ(got.code, c.code) << got.out << got.err;
        for (const std::string &pattern : c.shown)
            EXPECT_TRUE(std::regex_search(got.out + got.err, std::regex(pattern)))
                << pattern << "\n" << got.out << got.err;
        EXPECT_FALSE(shows(got, "(nil)")) << got.out << got.err;
        EXPECT_FALSE(shows(got, "0x")) << got.out << got.err;
    }
}

// The locale file's Chinese still reaches the module's texts: the locale is
// generated into a folder of the test's own (LOCPATH), and a catalogue whose
// formats are sound is used with them.
TEST(UserLocaleClient, ChineseSettingsAreStillApplied)
{
    generated_locale locales;
    client_attempt attempt;
    const std::string notice_in_chinese = "您的密码将在 %d 天后过期，请及时修改";
    write_catalogue(attempt.folder.locale_dir() + "/zh_CN",
                    {{"Your password will expire in %d days, please change it timely", notice_in_chinese},
                     {success, "验证成功"}});
    struct language_case {
        std::string file;
        std::vector<std::string> applied;
    } cases[] = {
        {"LANG=zh_CN.UTF-8\n", {"setenv(LANG, zh_CN.UTF-8)"}},
        {"LANG=C.UTF-8\nLANGUAGE=zh_CN:en\n", {"setenv(LANGUAGE, zh_CN:en)"}},
        {"LANG=zh_CN.UTF-8\nLANGUAGE=zh_CN:en\nLC_TIME=zh_CN.UTF-8\n",
         {"setenv(LANG, zh_CN.UTF-8)", "setenv(LANGUAGE, zh_CN:en)", "setenv(LC_TIME, zh_CN.UTF-8)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        attempt.home.write_locale(c.file);
        run_result got = attempt.run_as_root("pw\n", locales.path());
        EXPECT_EQ(got.code, 0) << got.out << got.err;
        EXPECT_TRUE(shows(got, "您的密码将在 3 天后过期，请及时修改")) << got.out;
        EXPECT_TRUE(shows(got, "验证成功")) << got.out;
        for (const std::string &line : c.applied)
            EXPECT_TRUE(attempt.log.has(line, LOG_DEBUG)) << line << "\n" << attempt.log.dump();
        EXPECT_TRUE(attempt.log.containing("skipped").empty()) << attempt.log.dump();
    }
}

// Only the first 64 KiB of the file count, however long it is: a setting
// beyond them (here the one that would choose the catalogue) is never read.
TEST(UserLocaleClient, AHugeOrSparseFileCountsOnlyItsFirst64KiB)
{
    client_attempt attempt;
    write_catalogue(attempt.folder.locale_dir() + "/zh_CN", {{success, "验证成功"}});
    const std::string head = "LANG=C.UTF-8\n", inside = "LC_TIME=C\n", beyond = "LANGUAGE=zh_CN\n";
    const std::size_t limit = 64 * 1024;

    // 200,000 lines; the last line inside the limit ends exactly at it.
    std::string lines = head;
    while (lines.size() < limit - inside.size())
        lines += std::string(std::min<std::size_t>(14, limit - inside.size() - lines.size()) - 1, '#') + "\n";
    lines += inside;
    ASSERT_EQ(lines.size(), limit);
    lines += beyond;
    for (std::size_t count = lines.size() / 14; count < 200000; ++count)
        lines += "# filler line\n";

    struct file_case {
        const char *name;
        std::function<void(const std::string &)> write;
    } cases[] = {
        {"200,000 lines", [&](const std::string &path) { write_file(path, lines); }},
        {"4 GiB sparse",
         [&](const std::string &path) {
             write_file(path, head + inside);
             const off_t size = off_t{4} << 30;
             ASSERT_EQ(truncate(path.c_str(), size), 0);
             int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(pwrite(fd, beyond.data(), beyond.size(), size - 64), static_cast<ssize_t>(beyond.size()));
             close(fd);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt.home.write_locale("");
        c.write(attempt.home.locale_file());
        run_result got = attempt.run_as_root();
        EXPECT_EQ(got.code, 0) << got.out << got.err;
        EXPECT_TRUE(shows(got, success)) << got.out;
        EXPECT_FALSE(shows(got, "验证成功")) << got.out;
        EXPECT_TRUE(attempt.log.has("setenv(LANG, C.UTF-8)", LOG_DEBUG)) << attempt.log.dump();
        EXPECT_TRUE(attempt.log.has("setenv(LC_TIME, C)", LOG_DEBUG)) << attempt.log.dump();
        EXPECT_TRUE(attempt.log.containing("setenv(LANGUAGE").empty()) << attempt.log.dump();
    }
    // The same setting inside the limit does choose the catalogue.
    attempt.home.write_locale(head + beyond);
    run_result got = attempt.run_as_root();
    EXPECT_TRUE(shows(got, "验证成功")) << got.out;
}

// Alice's locale file is a link to a file that is not hers to read. The
// module opens it with her rights, and what root's own groups let through
// the open is refused as well; a file that everyone may read is no secret.
TEST(UserLocaleClient, ALinkToARootOnlyFileAppliesNothing)
{
    client_attempt attempt;
    write_catalogue(attempt.folder.locale_dir() + "/zh_CN", {{success, "验证成功"}});
    temp_dir roots;
    fs::permissions(roots.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string target = roots.file("locale");
    write_file(target, "LANG=C.UTF-8\nLANGUAGE=zh_CN\n");
    fs::remove(attempt.home.locale_file());
    fs::create_symlink(target, attempt.home.locale_file());
    ASSERT_EQ(lchown(attempt.home.locale_file().c_str(), alice_uid, alice_uid), 0);
    struct mode_case {
        mode_t mode;
        bool applied;
    } cases[] = {{0600, false}, {0640, false}, {0644, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
        run_result got = attempt.run_as_root();
        EXPECT_EQ(got.code, 0) << got.out << got.err;
        EXPECT_EQ(shows(got, "验证成功"), c.applied) << got.out;
        EXPECT_EQ(attempt.log.containing("setenv(").empty(), !c.applied) << attempt.log.dump();
        const std::string refused = "unable to open env file: " + attempt.home.locale_file() + ": ";
        EXPECT_EQ(attempt.log.containing(refused).size(), c.applied ? 0u : 1u) << attempt.log.dump();
    }
}
