// SPDX-License-Identifier: LGPL-2.1-or-later
// The user's locale settings file and the application-kind file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vorlix/flow.h>
#include <vorlix/pam.h>

#include "tests/harness/catalogues.hpp"
#include "tests/harness/log_capture.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/test_users.hpp"

using namespace vorlix::test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> environment()
{
    std::vector<std::string> entries;
    for (char **entry = environ; *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

// load_user_locale with Alice's files; the environment must be the same
// after every load.
class UserLocale : public testing::Test {
protected:
    UserLocale()
    {
        // Alice's folder is hers: as root the module opens her file with her
        // rights.
        fs::create_directory(home.file("alice"));
        fs::permissions(home.path(), fs::perms::owner_all | fs::perms::others_exec);
        give_to_alice("");
        set_test_users({{"alice", alice_uid, home.file("alice")}});
        set_debug_flag(1);
        for (const char *name : {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LC_TIME", "LC_PAPER",
                                 "LC_NAME"})
            unsetenv(name);
        setenv("LANG", "C", 1);
    }

    void load(const std::string &relpath)
    {
        const std::vector<std::string> before = environment();
        load_user_locale(pamh.get(), nullptr, "alice", relpath.c_str());
        EXPECT_EQ(environment(), before) << relpath;
    }
    std::string file(const std::string &name) const { return home.file("alice/" + name); }
    void give_to_alice(const std::string &name) const
    {
        EXPECT_EQ(lchown(file(name).c_str(), alice_uid, alice_uid), 0) << name;
    }
    // Alice's own file in her folder.
    void write(const std::string &name, const std::string &text) const
    {
        write_file(file(name), text);
        give_to_alice(name);
    }
    // The settings taken, as the debug lines name them.
    std::vector<std::string> taken() const
    {
        std::vector<std::string> lines;
        for (const auto &line : log.containing("setenv("))
            if (line.level == LOG_DEBUG)
                lines.push_back(line.text);
        return lines;
    }

    module_data data;  // the working folder, with the catalogue folder of the test copy
    temp_dir home;
    log_capture log;
    bare_pam_handle pamh;
};

}  // namespace

TEST_F(UserLocale, LocaleSettingsAreTakenAndEverythingElseSkipped)
{
    write("locale", "LANG=de_DE.UTF-8\n"
                    "LANGUAGE=de\n"
                    "PATH=/tmp/evil\n"
                    "no equals sign\n"
                    "=starts with equals\n"
                    " LC_TIME=blank in the key\n"
                    "LC_TIME=de_DE.UTF-8=with=equals\n"
                    "LANGUAGE=de:en\n"
                    "LC_=not a locale category\n"
                    "LC_FOO=de_DE.UTF-8\n"
                    "LC_PAPER=../../evil\n"
                    "LC_PAPER=de_DE/x\n");
    load("locale");
    EXPECT_EQ(taken(), (std::vector<std::string>{"setenv(LANG, de_DE.UTF-8)", "setenv(LANGUAGE, de)",
                                                 "setenv(LANGUAGE, de:en)"}))
        << log.dump();
    EXPECT_TRUE(log.has("loading user locale", LOG_INFO)) << log.dump();
    EXPECT_TRUE(log.containing("PATH").empty());
    // A locale key whose value is no locale name is named once, its value
    // never; unknown keys are skipped like malformed lines.
    for (const char *key : {"LC_TIME", "LC_PAPER"}) {
        const auto warned = log.containing(std::string("user locale: ") + key + " skipped");
        ASSERT_EQ(warned.size(), 1u) << log.dump();
        EXPECT_EQ(warned[0].text, std::string("user locale: ") + key + " skipped, its value is not a locale name");
        EXPECT_EQ(warned[0].level, LOG_WARNING);
    }
    EXPECT_TRUE(log.containing("LC_FOO").empty()) << log.dump();
    for (const char *value : {"evil", "with=equals", "de_DE/x", "category"})
        EXPECT_TRUE(log.containing(value).empty()) << value << "\n" << log.dump();
}

TEST_F(UserLocale, AnEmptyValueAndTheLastLineWithoutNewline)
{
    write("locale", "LANG=\nLC_NAME=fr_FR");
    load("locale");
    EXPECT_EQ(taken(), (std::vector<std::string>{"setenv(LANG, )", "setenv(LC_NAME, fr_FR)"})) << log.dump();
}

// Lines are read in pieces of 255 characters, each handled as a line.
TEST_F(UserLocale, ALongLineIsReadInPieces)
{
    const std::string first = "LC_PAPER=" + std::string(255 - 9, 'a');
    write("locale", first + "LC_NAME=second.piece\n");
    load("locale");
    EXPECT_EQ(taken(), (std::vector<std::string>{"setenv(LC_PAPER, " + std::string(255 - 9, 'a') + ")",
                                                 "setenv(LC_NAME, second.piece)"}))
        << log.dump();
}

TEST_F(UserLocale, WhatIsNoRegularFileIsNotRead)
{
    fs::create_directory(file("a-folder"));
    ASSERT_EQ(mkfifo(file("a-fifo").c_str(), 0600), 0);
    write("real", "LANG=de_DE.UTF-8\n");
    fs::create_symlink(file("real"), file("link"));
    for (const char *name : {"a-folder", "a-fifo", "link"})
        give_to_alice(name);
    struct file_case {
        const char *relpath;
        bool applied;
    } cases[] = {{"a-folder", false}, {"a-fifo", false}, {"missing", false}, {"link", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.relpath);
        log.clear();
        load(c.relpath);  // a FIFO without a writer must not hang the call
        EXPECT_EQ(taken().size(), c.applied ? 1u : 0u) << log.dump();
        EXPECT_EQ(log.containing("locale path is not file: " + file(c.relpath) + ": ").size(), c.applied ? 0u : 1u)
            << log.dump();
    }
}

// As root the file is opened with Alice's rights, on the calling thread
// only; afterwards the process has its own identity and settings back.
TEST_F(UserLocale, TheCallersIdentityIsAsItWas)
{
    ASSERT_EQ(geteuid(), 0u) << "the tests run as root";
    write("mine", "LANG=de_DE.UTF-8\n");
    write_file(file("roots"), "LANG=de_DE.UTF-8\n");
    chmod(file("roots").c_str(), 0600);
    ASSERT_EQ(prctl(PR_SET_DUMPABLE, 1), 0);
    for (const char *name : {"mine", "roots", "missing"}) {
        SCOPED_TRACE(name);
        log.clear();
        load(name);
        EXPECT_EQ(taken().size(), std::string(name) == "mine" ? 1u : 0u) << log.dump();
        EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), 0);
        EXPECT_EQ(setfsgid(static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(prctl(PR_GET_DUMPABLE), 1);
    }
}

// What the file says is the language of the module's texts on the calling
// thread from then on, and nowhere else: another thread, the locale and the
// environment stay the host's.
TEST_F(UserLocale, TheSettingsChooseTheLanguageOfTheCallingThreadOnly)
{
    write_catalogue(module_catalogue("de"), {{"Fingerprint", "Fingerabdruck"}});
    write_catalogue(module_catalogue("fr"), {{"Fingerprint", "Empreinte digitale"}});
    auto on_another_thread = [] {
        std::string text;
        std::thread([&] { text = type_to_tr(2); }).join();
        return text;
    };
    const std::string host_locale = setlocale(LC_ALL, nullptr);
    EXPECT_STREQ(type_to_tr(2), "Fingerprint");  // the thread's own locale, C
    struct language_case {
        const char *file;
        const char *shown;
    } cases[] = {
        {"LANG=C.UTF-8\nLANGUAGE=fr:de\n", "Empreinte digitale"},
        {"LANG=C.UTF-8\nLANGUAGE=xx:de\n", "Fingerabdruck"},  // no catalogue for xx
        {"LANG=C.UTF-8\nLANGUAGE=de\nLANGUAGE=fr\n", "Empreinte digitale"},  // the last line wins
        {"LANG=C\nLANGUAGE=de\n", "Fingerprint"},  // the C locale does not look at LANGUAGE
        {"LANG=C.UTF-8\nLANGUAGE=C:de\n", "Fingerprint"},  // "C" ends the list
        {"LANG=C.UTF-8\nLANGUAGE=../de\n", "Fingerprint"},  // refused: no setting applied
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        write("locale", c.file);
        load("locale");
        EXPECT_STREQ(type_to_tr(2), c.shown);
        EXPECT_EQ(on_another_thread(), "Fingerprint");
        EXPECT_EQ(setlocale(LC_ALL, nullptr), host_locale);
    }
}

TEST_F(UserLocale, AnUnknownUserIsAWarning)
{
    // Called directly because load() always names alice.
    load_user_locale(pamh.get(), nullptr, "nobody-here", "locale");
    auto lines = log.containing("run getpwnam failed: ");
    ASSERT_EQ(lines.size(), 1u) << log.dump();
    EXPECT_EQ(lines[0].level, LOG_WARNING);
}

// The joined path with its terminator fits in 4096 bytes.
TEST_F(UserLocale, ThePathMayHave4095Characters)
{
    const std::string home_dir = "/" + std::string(2000, 'h');
    set_test_users({{"alice", 1000, home_dir}});
    // The home has 2001 characters, so this has 4095 - 2001 - 1 = 2093; with the slash the path is
    // 4095 long and its terminator is byte 4096. One more "r" goes over.
    const std::string fits(4095 - home_dir.size() - 1, 'r');
    load(fits);
    EXPECT_FALSE(log.has("user locale path exceeds PATH_MAX", LOG_WARNING)) << log.dump();
    load(fits + "r");
    EXPECT_TRUE(log.has("user locale path exceeds PATH_MAX", LOG_WARNING));
}

namespace {

// Looks programs up in the list file through ctx; each test must set ctx.pamh before its first
// lookup.
class AppKind : public testing::Test {
protected:
    int kind_of(const std::string &program)
    {
        // The caller owns the returned name and frees it after use. A null name would do no harm:
        // get_app_type gives 4 for it and free accepts it.
        char *name = load_app_type(&ctx, program.c_str());
        int kind = get_app_type(name);
        std::free(name);
        return kind;
    }

    module_data data;
    log_capture log;
    bare_pam_handle pamh;
    auth_ctx ctx{};
};

}  // namespace

TEST_F(AppKind, TheFirstCompleteEntryOfTheProgramDecides)
{
    ctx.pamh = pamh.get();
    // For login the entries without a type or with a null one are passed over, the third decides,
    // and the later "lock" is ignored. "Login" is a complete entry, but its name matches no kind.
    data.write("app-type-list", R"({"app-type": [
        {"app": "/usr/bin/login"},
        {"app": "/usr/bin/login", "type": null},
        {"app": "/usr/bin/login", "type": "login"},
        {"app": "/usr/bin/login", "type": "lock"},
        {"app": "/usr/bin/xlock", "type": "lock", "extra": 1},
        {"app": "/usr/bin/polkit", "type": "authorization"},
        {"app": "/usr/bin/odd", "type": "Login"},
        {"app": 42, "type": "authorization"},
        "not an object"
    ]})");
    struct kind_case {
        const char *program;
        int kind;
    } cases[] = {{"/usr/bin/login", APP_KIND_LOGIN},          {"/usr/bin/xlock", APP_KIND_LOCK},
                 {"/usr/bin/polkit", APP_KIND_AUTHORIZATION}, {"/usr/bin/odd", APP_KIND_OTHER},
                 {"/usr/bin/unlisted", APP_KIND_OTHER}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(kind_of(c.program), c.kind);
    }
    // Incomplete or mistyped entries are skipped without a log line.
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(AppKind, AFileThatCannotBeUsedGivesOther)
{
    ctx.pamh = pamh.get();
    const std::string path = module_data::module_file("app-type-list");
    // No text means no file, the only case with a load error. Valid JSON of the wrong shape, such
    // as a top-level array or an object under "app-type", counts as a parse error like broken
    // text.
    struct file_case {
        std::optional<std::string> text;
        std::string line;
    } cases[] = {
        {std::nullopt, "load json file " + path + " error"},
        {"not json", "parse json file " + path + " error"},
        {R"([{"app": "/usr/bin/login", "type": "login"}])", "parse json file " + path + " error"},
        {R"({"app-type": {"app": "/usr/bin/login", "type": "login"}})", "parse json file " + path + " error"},
        {R"({"app-type": [{"app": "/usr/bin/login", "type": "login"})", "parse json file " + path + " error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line + " " + c.text.value_or("(no file)"));
        if (c.text)
            data.write("app-type-list", *c.text);
        else
            data.remove("app-type-list");
        log.clear();
        EXPECT_EQ(kind_of("/usr/bin/login"), APP_KIND_OTHER);
        EXPECT_TRUE(log.has(c.line, LOG_ERR)) << log.dump();
    }
}

// The module keeps the last answer while the file is unchanged; a file
// that has settled for a few seconds is kept. Every edit is seen at the
// next call, also one that keeps the size, the inode and the modification
// time, and the kept answer is for its program only.
TEST_F(AppKind, AnEditIsSeenAtTheNextCall)
{
    ctx.pamh = pamh.get();
    const std::string path = data.folder() + "/vorlix-data/app-type-list";
    const auto listing = [](const char *kind) {
        return std::string(R"({"app-type": [{"app": "/usr/bin/login", "type": ")") + kind + R"("}]})";
    };
    data.write("app-type-list", listing("login"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(kind_of("/usr/bin/login"), APP_KIND_LOGIN);
    EXPECT_EQ(kind_of("/usr/bin/xlock"), APP_KIND_OTHER);
    EXPECT_EQ(kind_of("/usr/bin/login"), APP_KIND_LOGIN);

    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    data.write("app-type-list", listing("lock "));  // the same size, in place
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(kind_of("/usr/bin/login"), APP_KIND_OTHER);  // "lock " names no kind

    data.write("app-type-list", listing("lock"));
    EXPECT_EQ(kind_of("/usr/bin/login"), APP_KIND_LOCK);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    data.remove("app-type-list");
    EXPECT_EQ(kind_of("/usr/bin/login"), APP_KIND_OTHER);
    EXPECT_TRUE(log.has("load json file " + module_data::module_file("app-type-list") + " error", LOG_ERR))
        << log.dump();
}

TEST(AppKindNames, NamesAreComparedExactly)
{
    // Plain numbers pin the values themselves, so renumbering the kinds fails here. Names are
    // neither trimmed nor case-folded.
    struct name_case {
        const char *name;
        int kind;
    } cases[] = {{"login", 1}, {"lock", 2}, {"authorization", 3}, {"Login", 4}, {"", 4}, {"login ", 4}, {nullptr, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(get_app_type(c.name), c.kind);
    }
}

TEST(ReadFileData, WholeFilesAndMissingOnes)
{
    temp_dir dir;
    write_file(dir.file("text"), "one\ntwo");
    write_file(dir.file("empty"), "");
    char *text = read_file_data(dir.file("text").c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "one\ntwo");
    std::free(text);
    // An empty file gives an allocated empty string, to be freed like any other; only the missing
    // file gives null.
    text = read_file_data(dir.file("empty").c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    std::free(text);
    EXPECT_EQ(read_file_data(dir.file("missing").c_str()), nullptr);
}
