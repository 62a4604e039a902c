// SPDX-License-Identifier: LGPL-2.1-or-later
// A user whose locale file asks for Simplified Chinese sees the module's
// texts in Chinese through a real client, whatever the language of the
// client itself. The zh_CN.UTF-8 locale is generated into a folder of the
// test's own (LOCPATH), so nothing on the machine changes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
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

// pamtester's working folder: the data files admit it as a login program,
// and vorlix-locale/ holds the catalogues the build compiled.
struct client_folder {
    client_folder()
    {
        fs::create_directory(work.file("vorlix-data"));
        write_file(work.file("vorlix-data/allowlist"), pamtester + "\n");
        write_file(work.file("vorlix-data/app-type-list"), app_type_list(pamtester, "login"));
        fs::create_directory_symlink(VORLIX_BUILT_LOCALE_DIR, work.file("vorlix-locale"));
    }
    temp_dir work;
};

// Alice's home folder, hers, with her locale file when she has one.
struct home_folder {
    explicit home_folder(const std::string &locale_file)
    {
        if (!locale_file.empty()) {
            write_file(home.file(".locale"), locale_file);
            EXPECT_EQ(chown(home.file(".locale").c_str(), alice_uid, alice_uid), 0);
        }
        EXPECT_EQ(chown(home.path().c_str(), alice_uid, alice_uid), 0);
        set_test_users({{"alice", alice_uid, home.path()}});
    }
    temp_dir home;
};

}  // namespace

TEST(Translations, TheUsersLanguageDecidesTheModulesTexts)
{
    generated_locale locale;
    const std::string scenario = daemon_scenario().user("alice", "pw").user_field(
        "alice", "expiry", json_object_of({{"status", 1}, {"days", 3}}));
    struct language_case {
        const char *name;
        std::string locale_file;
        std::string client_lang;  // the client's own LANG, when it has one
        const char *answer;
        std::vector<std::string> out;  // informational messages
        std::vector<std::string> err;  // error messages
        int code;
    } cases[] = {
        {"Chinese, the password", "LANG=zh_CN.UTF-8\n", "", "pw\n",
         {"您的密码将在 3 天后过期，请及时修改", "验证成功"}, {}, 0},
        {"Chinese, a wrong password", "LANG=zh_CN.UTF-8\n", "", "nope\n",
         {"您的密码将在 3 天后过期，请及时修改"}, {"密码验证失败，还剩 4 次机会"}, 1},
        // The user's file over the client's language.
        {"Chinese over the client's C.UTF-8", "LANG=zh_CN.UTF-8\n", "C.UTF-8", "pw\n", {"验证成功"}, {}, 0},
        // No locale file: the client's own language, which here is none.
        {"no locale file", "", "", "pw\n",
         {"Your password will expire in 3 days, please change it timely", "Verification successful"}, {}, 0},
        {"no locale file, a Chinese client", "", "zh_CN.UTF-8", "pw\n",
         {"您的密码将在 3 天后过期，请及时修改", "验证成功"}, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        home_folder home(c.locale_file);
        private_bus bus;
        test_daemon daemon(scenario);
        client_folder folder;
        log_capture log;
        pam_stack stack({"user_locale=.locale"});
        process_options options = pamtester_options(stack, "alice", folder.work.path());
        options.env.emplace_back("LOCPATH", locale.path());
        options.unset_env = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE"};
        if (!c.client_lang.empty())
            options.env.emplace_back("LANG", c.client_lang);
        options.stdin_text = c.answer;
        run_result got = run(options);
        EXPECT_EQ(got.code, c.code) << got.out << got.err;
        for (const std::string &text : c.out)
            EXPECT_NE(got.out.find(text), std::string::npos) << text << "\n" << got.out;
        for (const std::string &text : c.err)
            EXPECT_NE(got.err.find(text), std::string::npos) << text << "\n" << got.err;
    }
}
