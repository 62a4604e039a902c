// SPDX-License-Identifier: LGPL-2.1-or-later
// The user's language in whole attempts, with users and catalogues of the
// test's own; and nothing of the host's own changes: its locale (every
// category, and the thread's), its environment and its text domain are the
// same before, during (seen from the conversation) and after the attempt.
#include <gtest/gtest.h>

#include <libintl.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/attempt/attempt.hpp"
#include "tests/harness/catalogues.hpp"
#include "tests/harness/test_users.hpp"

using namespace vorlix::test;

namespace {

const std::string alice = R"({"users": {"alice": {"password": "pw"}}})";

constexpr int categories[] = {LC_ALL,     LC_CTYPE, LC_NUMERIC, LC_TIME,      LC_COLLATE,     LC_MONETARY,
                              LC_MESSAGES, LC_PAPER, LC_NAME,    LC_ADDRESS, LC_TELEPHONE, LC_MEASUREMENT,
                              LC_IDENTIFICATION};

// What the host chose for itself.
struct host_state {
    std::vector<std::string> locale;  // setlocale's name of each category
    bool global_locale_current;       // the calling thread uses the process's locale
    std::vector<std::string> environment;
    std::string text_domain;
    bool operator==(const host_state &) const = default;
};

void PrintTo(const host_state &state, std::ostream *out)
{
    for (const std::string &name : state.locale)
        *out << name << ";";
    *out << (state.global_locale_current ? " global locale" : " a locale of the thread's") << ", text domain "
         << state.text_domain << ", environment:";
    for (const std::string &entry : state.environment)
        *out << " " << entry;
}

host_state host_now()
{
    host_state now;
    for (int category : categories)
        now.locale.emplace_back(setlocale(category, nullptr));
    now.global_locale_current = uselocale(nullptr) == LC_GLOBAL_LOCALE;
    for (char **entry = environ; *entry; ++entry)
        now.environment.emplace_back(*entry);
    now.text_domain = textdomain(nullptr);
    return now;
}

bool shown(const attempt_result &got, const std::string &text)
{
    return std::any_of(got.messages.begin(), got.messages.end(),
                       [&](const conv_message &message) { return message.text == text; });
}

}  // namespace

TEST(Attempt, TheUsersLanguageComesAndTheHostKeepsItsOwn)
{
    temp_dir home;
    const std::string locale_file = home.file(".locale");
    // Alice's folder and file are hers: as root the module opens the file
    // with her rights.
    ASSERT_EQ(chown(home.path().c_str(), alice_uid, alice_uid), 0);
    set_test_users({{"alice", alice_uid, home.path()}});
    attempt_setup setup(alice, "lock", {"debug", "user_locale=.locale"});
    write_catalogue(module_catalogue("zh_CN"), {{"Verification successful", "验证成功"}});
    write_catalogue(module_catalogue("de"), {{"Verification successful", "Überprüfung erfolgreich"}});
    // The host's own choices, not those of its environment.
    setlocale(LC_ALL, "C.UTF-8");
    setlocale(LC_TIME, "C");
    textdomain("its-own");

    using pairs = std::vector<std::pair<std::string, std::string>>;
    struct language_case {
        const char *name;
        std::optional<std::string> file;  // none: Alice has no locale file
        pairs environment;                // the host's
        const char *success;
    } cases[] = {
        {"the user's list", "LANG=C.UTF-8\nLANGUAGE=zh_CN\nPATH=/tmp/evil\nLC_TIME=C.UTF-8\n", {}, "验证成功"},
        {"the user's list over the host's", "LANG=C.UTF-8\nLANGUAGE=de\n", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "zh_CN"}},
         "Überprüfung erfolgreich"},
        {"the user's C locale", "LC_ALL=C\n", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "de"}}, "Verification successful"},
        {"no file: the host's environment", std::nullopt, {{"LANG", "C.UTF-8"}, {"LANGUAGE", "zh_CN"}}, "验证成功"},
        {"no file, no language", std::nullopt, {}, "Verification successful"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *name : {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE"})
            unsetenv(name);
        for (const auto &[key, value] : c.environment)
            setenv(key.c_str(), value.c_str(), 1);
        std::filesystem::remove(locale_file);
        if (c.file) {
            write_file(locale_file, *c.file);
            ASSERT_EQ(chown(locale_file.c_str(), alice_uid, alice_uid), 0);
        }
        setup.log.clear();

        const host_state before = host_now();
        std::optional<host_state> during;
        conversation conv;
        conv.on_prompt = [&](const conv_message &) -> std::optional<std::string> {
            during = host_now();
            return "pw";
        };
        const attempt_result got = setup.run("alice", conv);
        EXPECT_EQ(got.result, PAM_SUCCESS);
        EXPECT_TRUE(shown(got, c.success)) << setup.log.dump();
        EXPECT_EQ(during, before);
        EXPECT_EQ(host_now(), before);
        EXPECT_EQ(setup.log.has("loading user locale", LOG_INFO), c.file.has_value()) << setup.log.dump();
    }
}
