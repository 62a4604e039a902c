// SPDX-License-Identifier: LGPL-2.1-or-later
// The language the user's settings and the environment give the module's
// texts, chosen as gettext would choose it had the settings been put into
// the environment, from catalogues of the test's own.
#include <gtest/gtest.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "pam/language.hpp"
#include "tests/harness/catalogues.hpp"
#include "tests/harness/pam_client.hpp"

using namespace vorlix;
using namespace vorlix::test;

TEST(CatalogueFolders, AsGettextTriesALocaleName)
{
    struct name_case {
        const char *name;
        std::vector<std::string> folders;
    } cases[] = {
        {"zh_CN.UTF-8", {"zh_CN.UTF-8", "zh_CN.utf8", "zh_CN", "zh.UTF-8", "zh.utf8", "zh"}},
        {"zh_CN.utf8", {"zh_CN.utf8", "zh_CN", "zh.utf8", "zh"}},
        {"de_DE@euro", {"de_DE@euro", "de@euro", "de_DE", "de"}},
        {"sr_RS.UTF-8@latin",
         {"sr_RS.UTF-8@latin", "sr_RS.utf8@latin", "sr_RS@latin", "sr.UTF-8@latin", "sr.utf8@latin", "sr@latin",
          "sr_RS.UTF-8", "sr_RS.utf8", "sr_RS", "sr.UTF-8", "sr.utf8", "sr"}},
        {"pt_BR", {"pt_BR", "pt"}},
        {"ru_RU.8859-5", {"ru_RU.8859-5", "ru_RU.iso88595", "ru_RU", "ru.8859-5", "ru.iso88595", "ru"}},
        {"C.UTF-8", {"C.UTF-8", "C.utf8", "C"}},
        {"de", {"de"}},
        {"de_", {"de"}},
        {"_DE", {"_DE"}},  // no language: the name as it is
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(catalogue_folders(c.name), c.folders);
    }
}

namespace {

constexpr const char *locale_variables[] = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE"};

// The working folder with the test copy's catalogues: German, French and
// Chinese texts for "Fingerprint"; the German catalogue is in ISO-8859-1.
class Language : public testing::Test {
protected:
    Language()
    {
        write_catalogue(module_catalogue("de"), {{"Fingerprint", "Fingerabdrücke"}}, "ISO-8859-1");
        write_catalogue(module_catalogue("fr"), {{"Fingerprint", "Empreinte digitale"}});
        write_catalogue(module_catalogue("zh_CN"), {{"Fingerprint", "指纹"}});
        // A folder of the name of the C.UTF-8 locale's language, "C".
        write_catalogue(module_catalogue("C"), {{"Fingerprint", "the C.UTF-8 catalogue"}});
    }
    ~Language() override
    {
        for (const char *name : locale_variables)
            unsetenv(name);
    }

    module_data data;
};

}  // namespace

TEST_F(Language, TheUsersSettingsOverTheEnvironmentAsGettextWouldTakeThem)
{
    using pairs = std::vector<std::pair<std::string, std::string>>;
    struct language_case {
        const char *name;
        pairs environment;
        pairs file;
        const char *shown;
    } cases[] = {
        {"nothing set: the C locale", {}, {}, "Fingerprint"},
        {"the environment's list", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr"}}, {}, "Empreinte digitale"},
        {"the user's list over the environment's", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr"}}, {{"LANGUAGE", "de"}},
         "Fingerabdrücke"},
        {"the user's empty list hides the environment's", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr"}},
         {{"LANGUAGE", ""}}, "the C.UTF-8 catalogue"},
        {"the list in order, unknown names passed over", {{"LANG", "C.UTF-8"}}, {{"LANGUAGE", "xx:zh_CN:fr"}}, "指纹"},
        {"a name with a path in the environment's list passed over",
         {{"LANG", "C.UTF-8"}, {"LANGUAGE", "../fr:xx_YY/../de::fr"}}, {}, "Empreinte digitale"},
        {"\"C\" ends the list", {{"LANG", "C.UTF-8"}}, {{"LANGUAGE", "C:fr"}}, "Fingerprint"},
        {"the C locale looks at no list", {{"LANG", "C.UTF-8"}}, {{"LANG", "C"}, {"LANGUAGE", "fr"}}, "Fingerprint"},
        {"LC_ALL over LANG", {}, {{"LANG", "C.UTF-8"}, {"LC_ALL", "C"}, {"LANGUAGE", "fr"}}, "Fingerprint"},
        {"LC_MESSAGES over LANG", {}, {{"LANG", "C"}, {"LC_MESSAGES", "C.UTF-8"}, {"LANGUAGE", "fr"}},
         "Empreinte digitale"},
        {"the environment's LC_ALL over the user's LANG", {{"LC_ALL", "C"}}, {{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr"}},
         "Fingerprint"},
        {"the last line of a key", {}, {{"LANG", "C.UTF-8"}, {"LANGUAGE", "de"}, {"LANGUAGE", "fr"}},
         "Empreinte digitale"},
        {"a locale not on the machine: the environment's", {{"LANG", "C.UTF-8"}},
         {{"LANG", "xx_XX.UTF-8"}, {"LANGUAGE", "fr"}}, "Empreinte digitale"},
        {"a locale not on the machine, none in the environment", {}, {{"LANG", "xx_XX.UTF-8"}, {"LANGUAGE", "fr"}},
         "Fingerprint"},
        {"characters in ASCII: transliterated", {{"LANG", "C.UTF-8"}}, {{"LC_CTYPE", "C"}, {"LANGUAGE", "zh_CN"}},
         "??"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *name : locale_variables)
            unsetenv(name);
        for (const auto &[key, value] : c.environment)
            setenv(key.c_str(), value.c_str(), 1);
        std::vector<locale_setting> settings;
        for (const auto &[key, value] : c.file)
            settings.push_back({key, value});
        EXPECT_STREQ(language_of(settings).translate("Fingerprint"), c.shown);
        // Chosen once: the same again, from what was kept.
        EXPECT_STREQ(language_of(settings).translate("Fingerprint"), c.shown);
    }
}

// The messages' locale name itself when there is no list: here a locale of
// the test's own, whose catalogue folder is its language's.
TEST_F(Language, WithoutAListTheMessagesLocaleNamesTheCatalogue)
{
    generated_locale chinese;
    setenv("LOCPATH", chinese.path().c_str(), 1);
#ifdef __SANITIZE_ADDRESS__
    // glibc's newlocale leaks its copy of LOCPATH at every call.
    __lsan::ScopedDisabler glibc_keeps_the_locale_path;
#endif
    EXPECT_STREQ(language_of({{"LANG", "zh_CN.UTF-8"}}).translate("Fingerprint"), "指纹");
    EXPECT_STREQ(language_of({{"LC_MESSAGES", "zh_CN.UTF-8"}, {"LC_CTYPE", "C"}}).translate("Fingerprint"), "??");
    unsetenv("LOCPATH");
}
