// The user's locale settings file and the application-kind file.
#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <vorlix/front.h>

#include "tests/harness/log_capture.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/test_users.hpp"

using namespace vorlix::test;
namespace fs = std::filesystem;

namespace {

// Checks how a user's locale settings file changes the process environment, and how a JSON list
// turns a program path into a kind number. The UserLocale tests write files into a temporary home
// registered for alice, call load_user_locale, then compare environment variables and captured log
// lines. The AppKind tests pass the name found by load_app_type on to get_app_type. Environment
// and log outlive a single call, so loops reset LANG and clear the log before a case that depends
// on them. The final tests call get_app_type and read_file_data directly.
std::optional<std::string> env(const char *name)
{
    const char *value = std::getenv(name);
    // Unset and empty stay distinct: after "LANG=" the result holds an empty string, while a
    // skipped key gives nullopt.
    return value ? std::optional<std::string>(value) : std::nullopt;
}

class UserLocale : public testing::Test {
protected:
    UserLocale()
    {
        // Alice's folder is hers: as root the module opens her file with her
        // rights.
        fs::create_directory(home.file("alice"));
        // Others get search permission only, enough for Alice's uid to pass through root's folder
        // to alice/ without listing it.
        fs::permissions(home.path(), fs::perms::owner_all | fs::perms::others_exec);
        // The empty name yields the path "alice/", so this hands over the folder itself.
        give_to_alice("");
        set_test_users({{"alice", alice_uid, home.file("alice")}});
        set_debug_flag(1);
        // A value inherited from the runner or left by an earlier test would look like a setting
        // that was applied.
        for (const char *name : {"LANG", "LANGUAGE", "LC_TIME", "LC_PAPER", "LC_NAME", "LC_", "PATH_BEFORE"})
            unsetenv(name);
        // A known start value: LANG still being "C" after a load shows that nothing was applied.
        setenv("LANG", "C", 1);
    }

    void load(const std::string &relpath) { load_user_locale(pamh.get(), nullptr, "alice", relpath.c_str()); }
    std::string file(const std::string &name) const { return home.file("alice/" + name); }
    void give_to_alice(const std::string &name) const
    {
        // lchown changes a symbolic link itself, not its target, which the link case needs.
        EXPECT_EQ(lchown(file(name).c_str(), alice_uid, alice_uid), 0) << name;
    }
    // Alice's own file in her folder.
    void write(const std::string &name, const std::string &text) const
    {
        write_file(file(name), text);
        give_to_alice(name);
    }

    temp_dir home;
    log_capture log;
    bare_pam_handle pamh;
};

}  // namespace

TEST_F(UserLocale, LocaleSettingsAreAppliedAndEverythingElseSkipped)
{
    // Both sides fall back to "", so the comparison also holds when PATH is unset.
    const std::string path_before = env("PATH").value_or("");
    // Keys end at the first equals sign: the LC_TIME line has the value "de_DE.UTF-8=with=equals",
    // which is refused whole and not cut at the second sign.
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
    EXPECT_EQ(env("LANG"), "de_DE.UTF-8");
    EXPECT_EQ(env("LANGUAGE"), "de:en");  // the last line of a key wins
    EXPECT_EQ(env("PATH").value_or(""), path_before);
    for (const char *skipped : {"LC_TIME", "LC_", "LC_FOO", "LC_PAPER"})
        EXPECT_EQ(env(skipped), std::nullopt) << skipped;
    EXPECT_TRUE(log.has("loading user locale", LOG_INFO)) << log.dump();
    EXPECT_TRUE(log.has("setenv(LANG, de_DE.UTF-8)", LOG_DEBUG));
    // A variable outside the locale keys leaves no trace in the log, not even its name.
    EXPECT_TRUE(log.containing("PATH").empty());
    // A locale key whose value is no locale name is named once, its value
    // never; unknown keys are skipped like malformed lines.
    for (const char *key : {"LC_TIME", "LC_PAPER"}) {
        const auto warned = log.containing(std::string("user locale: ") + key + " skipped");
        // LC_PAPER has two refused lines in the file and still gets a single warning.
        ASSERT_EQ(warned.size(), 1u) << log.dump();
        EXPECT_EQ(warned[0].text, std::string("user locale: ") + key + " skipped, its value is not a locale name");
        EXPECT_EQ(warned[0].level, LOG_WARNING);
    }
    EXPECT_TRUE(log.containing("LC_FOO").empty()) << log.dump();
    // Fragments of the refused values; "category" comes from the "LC_=" line.
    for (const char *value : {"evil", "with=equals", "de_DE/x", "category"})
        EXPECT_TRUE(log.containing(value).empty()) << value << "\n" << log.dump();
}

TEST_F(UserLocale, AnEmptyValueAndTheLastLineWithoutNewline)
{
    // An empty value is applied, replacing the fixture's "C", and LC_NAME ends at the end of the
    // file.
    write("locale", "LANG=\nLC_NAME=fr_FR");
    load("locale");
    EXPECT_EQ(env("LANG"), "");
    EXPECT_EQ(env("LC_NAME"), "fr_FR");
}

// Lines are read in pieces of 255 characters, each handled as a line.
TEST_F(UserLocale, ALongLineIsReadInPieces)
{
    // "LC_PAPER=" has 9 characters, so 9 + 246 fills the first piece exactly. LC_NAME then starts
    // the second piece and counts as a setting of its own, though no newline comes before it.
    const std::string first = "LC_PAPER=" + std::string(255 - 9, 'a');
    write("locale", first + "LC_NAME=second.piece\n");
    load("locale");
    EXPECT_EQ(env("LC_PAPER"), std::string(255 - 9, 'a'));
    EXPECT_EQ(env("LC_NAME"), "second.piece");
}

TEST_F(UserLocale, WhatIsNoRegularFileIsNotRead)
{
    fs::create_directory(file("a-folder"));
    ASSERT_EQ(mkfifo(file("a-fifo").c_str(), 0600), 0);
    write("real", "LANG=de_DE.UTF-8\n");
    fs::create_symlink(file("real"), file("link"));
    for (const char *name : {"a-folder", "a-fifo", "link"})
        give_to_alice(name);
    // The link is followed to the regular file "real" and applied; a missing file gets the same
    // log line as a folder or a FIFO.
    struct file_case {
        const char *relpath;
        bool applied;
    } cases[] = {{"a-folder", false}, {"a-fifo", false}, {"missing", false}, {"link", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.relpath);
        setenv("LANG", "C", 1);
        log.clear();
        load(c.relpath);  // a FIFO without a writer must not hang the call
        EXPECT_EQ(env("LANG"), c.applied ? "de_DE.UTF-8" : "C");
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
    // Stays root's, with mode 0600 below. Root could read it, so LANG remaining "C" proves that
    // the open used Alice's rights.
    write_file(file("roots"), "LANG=de_DE.UTF-8\n");
    chmod(file("roots").c_str(), 0600);
    // Linux resets this flag when the filesystem uid or gid changes, so it must be put back after
    // the switch; starting from 1 makes a lost restore visible.
    ASSERT_EQ(prctl(PR_SET_DUMPABLE, 1), 0);
    for (const char *name : {"mine", "roots", "missing"}) {
        SCOPED_TRACE(name);
        setenv("LANG", "C", 1);
        load(name);
        EXPECT_EQ(env("LANG"), std::string(name) == "mine" ? "de_DE.UTF-8" : "C");
        // -1 is no valid id: the call changes nothing and returns the current filesystem uid,
        // which has no getter of its own. The gid check works the same way.
        EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), 0);
        EXPECT_EQ(setfsgid(static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(prctl(PR_GET_DUMPABLE), 1);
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
