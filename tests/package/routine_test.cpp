// SPDX-License-Identifier: LGPL-2.1-or-later
// An administrator's routine on the real packages, run by dpkg and apt on a
// scratch root (never the machine's own configuration, which every test
// compares before and after): install, edit both lists, upgrade (from the
// layouts of 0.1.0 too), let the upgraded module read the edited lists,
// remove, and have a removal refused, then fixed, or done anyway.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/pamtester.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/test_daemon.hpp"

using namespace vorlix::test;
namespace fs = std::filesystem;

namespace {

const std::string lists = "/etc/vorlix-authentication/";
const std::string old_lists = "/usr/share/vorlix-authentication/";
const std::string question = "libpam-vorlix-authentication/remove-anyway";

std::string trimmed(std::string text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string output_of(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {})
{
    run_result got = run({.argv = argv, .env = env});
    EXPECT_EQ(got.code, 0) << got.err;
    return trimmed(got.out);
}

std::string module_deb()
{
    return VORLIX_DEB_DIR "/libpam-vorlix-authentication_" VORLIX_DEB_VERSION "_" +
           output_of({"dpkg", "--print-architecture"}) + ".deb";
}

void replace_once(std::string &text, const std::string &what, const std::string &by)
{
    const std::size_t at = text.find(what);
    ASSERT_NE(at, std::string::npos) << what << " in\n" << text;
    text.replace(at, what.size(), by);
}

// The md5 sums of every file under folders, one line each.
std::string digest(const std::vector<std::string> &folders)
{
    std::vector<std::string> argv = {"sh", "-c",
                                     "find \"$@\" -xdev -type f -print0 2>/dev/null | sort -z | xargs -0r md5sum", "sh"};
    argv.insert(argv.end(), folders.begin(), folders.end());
    return run({.argv = argv}).out;
}

// The machine's own configuration, PAM state, debconf answers and dpkg
// database: what no test may change.
std::string machine_digest()
{
    return digest({"/etc", "/var/lib/pam", "/var/cache/debconf"}) + digest({"/var/lib/dpkg/status"});
}

class Routine : public ::testing::Test {
protected:
    void SetUp() override { machine_ = machine_digest(); }
    void TearDown() override { EXPECT_EQ(machine_digest(), machine_) << "the machine's own files changed"; }

private:
    std::string machine_;
};

// A scratch root with a dpkg database and the common stacks, and a
// pam-auth-update, apt and apt-get that work on that root only
// (tests/package/scratch-root.sh).
struct scratch_root {
    scratch_root()
    {
        run_result made = run({.argv = {VORLIX_PACKAGE_TESTS "/scratch-root.sh", root, bin}});
        EXPECT_EQ(made.code, 0) << made.err;
    }

    std::vector<std::pair<std::string, std::string>> env() const
    {
        return {{"PATH", bin + ":" + std::getenv("PATH")}, {"DEBIAN_FRONTEND", "noninteractive"}};
    }
    // dpkg on the root, running the maintainer scripts outside it with
    // DPKG_ROOT set.
    run_result dpkg(std::vector<std::string> args) const
    {
        std::vector<std::string> argv = {"dpkg", "--root=" + root, "--force-script-chrootless"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run({.argv = argv, .env = env()});
    }
    // apt as the README has the administrator run it.
    run_result apt(std::vector<std::string> args) const
    {
        std::vector<std::string> argv = {bin + "/apt"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run({.argv = argv, .env = env(), .cwd = dir.path()});
    }
    run_result pam_auth_update(std::vector<std::string> args) const
    {
        std::vector<std::string> argv = {bin + "/pam-auth-update"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run({.argv = argv, .env = env()});
    }
    // debconf's answers on the root.
    std::vector<std::pair<std::string, std::string>> debconf_env() const { return {{"DPKG_ROOT", root}}; }
    void answer(const std::string &value) const
    {
        run_result set = run({.argv = {"sh", "-c", "echo \"libpam-vorlix-authentication $0 boolean $1\" | "
                                                   "debconf-set-selections", question, value},
                              .env = debconf_env()});
        EXPECT_EQ(set.code, 0) << set.err;
    }
    std::string answered() const
    {
        return output_of({"debconf-show", "libpam-vorlix-authentication"}, debconf_env());
    }
    std::string status() const
    {
        return output_of({"dpkg-query", "--admindir=" + root + "/var/lib/dpkg", "-W", "-f=${db:Status-Status}",
                          "libpam-vorlix-authentication"});
    }
    std::string version() const
    {
        return output_of({"dpkg-query", "--admindir=" + root + "/var/lib/dpkg", "-W", "-f=${Version}",
                          "libpam-vorlix-authentication"});
    }
    std::string file(const std::string &path) const { return root + path; }
    // What a removal must leave as it was when it is refused.
    std::string stacks_digest() const { return digest({file("/etc/pam.d"), file("/var/lib/pam")}); }
    // The module of the installed package.
    std::string module() const
    {
        for (const auto &entry : fs::directory_iterator(file("/lib")))
            if (fs::exists(entry.path() / "security/pam_vorlix_authentication.so"))
                return entry.path() / "security/pam_vorlix_authentication.so";
        return "";
    }

    temp_dir dir;
    const std::string root = dir.file("root");
    const std::string bin = dir.file("bin");
};

// The module package again, as version, changed by change.
std::string repacked(const temp_dir &dir, const std::string &version, void (*change)(const std::string &tree))
{
    const std::string tree = dir.file("tree-" + version);
    EXPECT_EQ(run({.argv = {"dpkg-deb", "-R", module_deb(), tree}}).code, 0);
    std::string control = read_file(tree + "/DEBIAN/control");
    replace_once(control, "Version: " VORLIX_DEB_VERSION "\n", "Version: " + version + "\n");
    write_file(tree + "/DEBIAN/control", control);
    change(tree);
    const std::string deb = dir.file("libpam-vorlix-authentication_" + version + ".deb");
    run_result built = run({.argv = {"dpkg-deb", "--root-owner-group", "-b", tree, deb}});
    EXPECT_EQ(built.code, 0) << built.err;
    return deb;
}

void lists_unchanged(const std::string &) {}

// A new program in both lists, as a later release would ship it.
void new_default_program(const std::string &tree)
{
    const std::string allowlist = tree + lists + "allowlist", kinds = tree + lists + "app-type-list";
    write_file(allowlist, read_file(allowlist) + "/usr/bin/new-locker\n");
    std::string text = read_file(kinds);
    replace_once(text, "\"app-type\": [\n", "\"app-type\": [\n    { \"app\": \"/usr/bin/new-locker\", \"type\": \"lock\" },\n");
    write_file(kinds, text);
}

// 0.1.0 as first released: both lists package files under /usr/share,
// recorded in its md5sums.
void lists_under_usr_share(const std::string &tree)
{
    std::string sums = read_file(tree + "/DEBIAN/md5sums");
    fs::create_directories(tree + old_lists);
    for (const char *name : {"allowlist", "app-type-list"}) {
        fs::rename(tree + lists + name, tree + old_lists + name);
        sums += output_of({"sh", "-c", "cd \"$0\" && md5sum \"$1\"", tree, old_lists.substr(1) + name}) + "\n";
    }
    write_file(tree + "/DEBIAN/md5sums", sums);
    fs::remove(tree + "/DEBIAN/conffiles");
}

// 0.1.0 as later built: the lists conffiles under /etc, and links to them
// where the module read them.
void links_under_usr_share(const std::string &tree)
{
    fs::create_directories(tree + old_lists);
    for (const char *name : {"allowlist", "app-type-list"})
        fs::create_symlink(lists + name, tree + old_lists + name);
}

// pamtester through the package's module, in a mount namespace of its own in
// which /etc/vorlix-authentication is the scratch root's: the module reads
// the lists where it was built to read them, and the machine's folders stay
// as they are. The preload goes onto pamtester alone.
run_result pamtester_through(const scratch_root &scratch, const pam_stack &stack, const temp_dir &work,
                             const std::string &answer = "pw")
{
    const char *script = R"(set -e
root=$1 top=$2
shift 2
mkdir -p "$top/etc/vorlix-authentication"
mount -t overlay overlay -o lowerdir="$top/etc:/etc" /etc
mount --bind "$root/etc/vorlix-authentication" /etc/vorlix-authentication
exec env LD_PRELOAD="$CLIENT_PRELOAD" "$@")";
    process_options options = pamtester_options(stack, "alice", work.path());
    std::vector<std::string> argv = {"unshare", "--mount", "sh", "-c", script, "sh", scratch.root, work.file("top")};
    argv.insert(argv.end(), options.argv.begin(), options.argv.end());
    options.argv = argv;
    for (auto &[name, value] : options.env)
        if (name == "LD_PRELOAD")
            name = "CLIENT_PRELOAD";
    options.stdin_text = answer + "\n";
    return run(options);
}

// pamtester through the package's module against the test daemon: the
// Authenticate calls the daemon received (one when the module admitted
// pamtester).
std::vector<daemon_record> authenticate_calls(const scratch_root &scratch)
{
    private_bus bus;
    test_daemon daemon(daemon_scenario().user("alice", "pw"));
    pam_stack stack;
    stack.write_lines({"auth [success=done default=die] " + scratch.module()});
    temp_dir work;
    run_result got = pamtester_through(scratch, stack, work);
    EXPECT_EQ(got.code, 0) << got.out << got.err << daemon.dump();
    return daemon.calls("Authenticate");
}

}  // namespace

TEST_F(Routine, AnUpgradeKeepsTheAdministratorsEditsOfBothListsAndTheModuleReadsThem)
{
    scratch_root scratch;
    run_result installed = scratch.dpkg({"-i", module_deb()});
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;

    // The administrator admits pamtester as a screen locker and gives sudo
    // another kind.
    const std::string allowlist = scratch.file(lists + "allowlist"), kinds = scratch.file(lists + "app-type-list");
    const std::string edited_allowlist = read_file(allowlist) + pamtester + "\n";
    std::string edited_kinds = read_file(kinds);
    replace_once(edited_kinds, R"("/usr/bin/sudo", "type": "authorization")", R"("/usr/bin/sudo", "type": "login")");
    replace_once(edited_kinds, "\"app-type\": [\n",
                 "\"app-type\": [\n    { \"app\": \"" + pamtester + "\", \"type\": \"lock\" },\n");
    write_file(allowlist, edited_allowlist);
    write_file(kinds, edited_kinds);

    // A release whose lists are the same: dpkg keeps the edits without a
    // question (standard input is /dev/null, so a question would fail). Then
    // one that changes them too: with --force-confold, as unattended
    // upgrades run, the edits stay and the new lists wait beside them.
    temp_dir debs;
    struct upgrade {
        std::string version;
        void (*change)(const std::string &);
        std::vector<std::string> options;
        bool new_lists_beside;
    } upgrades[] = {
        {VORLIX_DEB_VERSION "+1", lists_unchanged, {}, false},
        {VORLIX_DEB_VERSION "+2", new_default_program, {"--force-confold"}, true},
    };
    for (const auto &u : upgrades) {
        SCOPED_TRACE(u.version);
        std::vector<std::string> args = u.options;
        args.insert(args.end(), {"-i", repacked(debs, u.version, u.change)});
        run_result upgraded = scratch.dpkg(args);
        ASSERT_EQ(upgraded.code, 0) << upgraded.out << upgraded.err;
        EXPECT_EQ(scratch.version(), u.version);
        EXPECT_EQ(read_file(allowlist), edited_allowlist);
        EXPECT_EQ(read_file(kinds), edited_kinds);
        for (const std::string &list : {allowlist, kinds}) {
            EXPECT_EQ(fs::exists(list + ".dpkg-dist"), u.new_lists_beside) << list;
            if (u.new_lists_beside) {
                EXPECT_NE(read_file(list + ".dpkg-dist").find("/usr/bin/new-locker"), std::string::npos);
            }
        }
    }

    // The upgraded module admits pamtester and tells the daemon it is a
    // screen locker (kind 2): it read both edited lists.
    const auto calls = authenticate_calls(scratch);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].string_arg(0), "alice");
    EXPECT_EQ(calls[0].int_arg(2), 2);
}

// An administrator of 0.1.0 changed the list the module read under
// /usr/share: a package file there, or a file put in place of the link
// there ("sed -i" on the link). The upgrade by the README's apt command
// reaches the migration (the version is higher), and that list stays in
// effect under /etc, the package's beside it as dpkg puts a new conffile
// beside a changed one; the module reads it. A list left alone leaves
// nothing behind.
TEST_F(Routine, AnUpgradeByAptFromTheOldLayoutsKeepsTheListInEffect)
{
    struct layout_case {
        const char *name;
        void (*layout)(const std::string &tree);
    } cases[] = {
        {"the lists package files under /usr/share", lists_under_usr_share},
        {"a file in place of the link under /usr/share", links_under_usr_share},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_root scratch;
        temp_dir debs;
        run_result installed = scratch.dpkg({"-i", repacked(debs, "0.1.0", c.layout)});
        ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
        // The list the module of 0.1.0 read (a link leads into the root's /etc).
        auto in_effect = [&](const std::string &name) {
            const std::string old = scratch.file(old_lists + name);
            return read_file(fs::is_symlink(old) ? scratch.file(lists + name) : old);
        };
        const std::string old_allowlist = scratch.file(old_lists + "allowlist");
        std::string edited = in_effect("allowlist");
        replace_once(edited, "/usr/bin/sudo\n", "");
        edited += pamtester + "\n";
        fs::remove(old_allowlist);  // a link is replaced, as sed -i replaces it
        write_file(old_allowlist, edited);
        const std::string shipped = in_effect("app-type-list");

        run_result upgraded = scratch.apt({"install", "-y", module_deb()});
        ASSERT_EQ(upgraded.code, 0) << upgraded.out << upgraded.err;
        EXPECT_EQ(scratch.version(), VORLIX_DEB_VERSION);
        const std::string allowlist = scratch.file(lists + "allowlist");
        EXPECT_EQ(read_file(allowlist), edited);
        EXPECT_NE(read_file(allowlist + ".dpkg-dist").find("/usr/bin/sudo\n"), std::string::npos);
        EXPECT_NE(upgraded.err.find("the list that was in effect as " + old_lists + "allowlist stays in effect as " +
                                    lists + "allowlist, the package's list beside it as " + lists +
                                    "allowlist.dpkg-dist"),
                  std::string::npos)
            << upgraded.out << upgraded.err;
        EXPECT_EQ(read_file(scratch.file(lists + "app-type-list")), shipped);
        for (const char *left : {"app-type-list.dpkg-dist", "allowlist.dpkg-inuse", "app-type-list.dpkg-inuse"})
            EXPECT_FALSE(fs::exists(scratch.file(lists + left))) << left;
        EXPECT_FALSE(fs::exists(scratch.file(old_lists)));

        // The upgraded module admits pamtester: it reads the list in effect.
        EXPECT_EQ(authenticate_calls(scratch).size(), 1u);
    }
}

namespace {

const std::string own_line = "auth required pam_vorlix_authentication.so\n";

// The files of the case, written into the root's /etc/pam.d.
using stack_files = std::vector<std::pair<std::string, std::string>>;

void write_stacks(const scratch_root &scratch, const stack_files &files)
{
    for (const auto &[name, text] : files) {
        const std::string path = scratch.file(name.starts_with('/') ? name : "/etc/pam.d/" + name);
        fs::create_directories(fs::path(path).parent_path());
        if (text.starts_with("->"))
            fs::create_symlink(text.substr(2), path);
        else
            write_file(path, text);
    }
}

}  // namespace

// What the prerm finds, read as libpam reads the stacks: a removal that
// would lock a service out is refused before anything changes (the
// profile stays as the administrator left it, on or off); lines libpam
// passes over, files it never reads and jumps that still reach a way in
// let it go on.
TEST_F(Routine, ARemovalIsRefusedOnlyWhenAServiceWouldLockOutAndThenChangesNothing)
{
    struct removal_case {
        const char *name;
        stack_files files = {};
        bool profile_off = false;      // pam-auth-update --disable before the removal
        bool edit_common_auth = false;  // a module line of the administrator's in the managed block
        bool removed = true;
        std::vector<std::string> said = {};
    } cases[] = {
        {.name = "a clean removal"},
        {.name = "common-auth edited locally",
         .edit_common_auth = true,
         .said = {"Local modifications", "lines that still name the module",
                  "\"/etc/pam.d/common-auth\" line 17: names the module",
                  "once the module's file is gone, libpam passes over it (module_unknown: ignore)"}},
        {.name = "a line that would lock out",
         .files = {{"lightdm", "auth include common-auth\n" + own_line}},
         .removed = false,
         .said = {"\"/etc/pam.d/lightdm\" line 2: names the module: \"auth required pam_vorlix_authentication.so\"",
                  "the removal locks the service \"lightdm\"",
                  "take out \"/etc/pam.d/lightdm\" line 2 or make its control [success=ok new_authtok_reqd=ok "
                  "ignore=ignore module_unknown=ignore default=bad]",
                  "vorlix-authentication: not removed",
                  "echo 'libpam-vorlix-authentication/remove-anyway boolean true' | debconf-set-selections"}},
        {.name = "the profile turned off, then a refused removal",
         .files = {{"lightdm", "auth include common-auth\n" + own_line}},
         .profile_off = true,
         .removed = false,
         .said = {"the removal locks the service \"lightdm\""}},
        {.name = "a continued line",
         .files = {{"lightdm", "auth include common-auth\nauth required \\\n\tpam_vorlix_authentication.so\n"}},
         .removed = false,
         .said = {"\"/etc/pam.d/lightdm\" line 2: names the module: \"auth required  \\tpam_vorlix_authentication.so\""}},
        {.name = "a service file that is a link",
         .files = {{"/etc/lightdm-stack", "auth include common-auth\n" + own_line}, {"lightdm", "->/etc/lightdm-stack"}},
         .removed = false,
         .said = {"the removal locks the service \"lightdm\" (\"/etc/pam.d/lightdm\")"}},
        {.name = "an include of an absolute path",
         .files = {{"/etc/vorlix-stack", own_line}, {"lightdm", "auth include common-auth\nauth include /etc/vorlix-stack\n"}},
         .removed = false,
         .said = {"\"/etc/vorlix-stack\" line 1 (through \"/etc/pam.d/lightdm\" line 2)"}},
        {.name = "leftovers libpam never reads",
         .files = {{"lightdm.dpkg-old", own_line}, {"lightdm~", own_line}, {"common-auth.pam-old", own_line}}},
        {.name = "a jump that still reaches the password",
         .files = {{"lightdm", "auth [success=done module_unknown=1 default=die] pam_vorlix_authentication.so\n"
                               "auth requisite pam_deny.so\nauth include common-auth\n"}},
         .said = {"\"/etc/pam.d/lightdm\" line 1: names the module",
                  "once the module's file is gone, libpam acts on it as \"a jump over 1 line\""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_root scratch;
        ASSERT_EQ(scratch.dpkg({"-i", module_deb()}).code, 0);
        const std::string common_auth = scratch.file("/etc/pam.d/common-auth");
        if (c.profile_off) {
            run_result off = scratch.pam_auth_update({"--disable", "vorlix-authentication"});
            ASSERT_EQ(off.code, 0) << off.err;
            ASSERT_EQ(read_file(common_auth).find("pam_vorlix_authentication.so"), std::string::npos);
        }
        if (c.edit_common_auth) {
            std::string text = read_file(common_auth);
            replace_once(text, "pam_vorlix_authentication.so \n",
                         "pam_vorlix_authentication.so \nauth\toptional\tpam_permit.so\n");
            write_file(common_auth, text);
        }
        write_stacks(scratch, c.files);
        const std::string module = scratch.module();
        const std::string before = scratch.stacks_digest();

        run_result removal = scratch.dpkg({"-r", "libpam-vorlix-authentication"});
        EXPECT_EQ(removal.code == 0, c.removed) << removal.out << removal.err;
        for (const std::string &text : c.said)
            EXPECT_NE(removal.err.find(text), std::string::npos) << text << "\n" << removal.err;
        if (c.said.empty()) {
            EXPECT_EQ(removal.err.find("names the module"), std::string::npos) << removal.err;
        }
        EXPECT_EQ(scratch.status(), c.removed ? "config-files" : "installed");
        EXPECT_EQ(fs::exists(module), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(scratch.stacks_digest(), before) << "a refused removal changed the stacks or PAM's state";
        } else {
            EXPECT_EQ(read_file(common_auth).find("pam_vorlix_authentication.so") != std::string::npos,
                      c.edit_common_auth)
                << read_file(common_auth);
        }
    }
}

// The way out of a refused removal, as the message names it: the answer
// yes to the debconf question, given beforehand. It holds for one removal.
TEST_F(Routine, ARefusedRemovalGoesOnWhenTheAdministratorAnswersYes)
{
    scratch_root scratch;
    ASSERT_EQ(scratch.dpkg({"-i", module_deb()}).code, 0);
    write_stacks(scratch, {{"lightdm", "auth include common-auth\n" + own_line}});
    ASSERT_NE(scratch.dpkg({"-r", "libpam-vorlix-authentication"}).code, 0);
    EXPECT_NE(scratch.answered().find(question + ": false"), std::string::npos) << scratch.answered();

    scratch.answer("true");
    run_result removal = scratch.dpkg({"-r", "libpam-vorlix-authentication"});
    EXPECT_EQ(removal.code, 0) << removal.err;
    EXPECT_NE(removal.err.find("removed as " + question + " asked"), std::string::npos) << removal.err;
    EXPECT_EQ(scratch.status(), "config-files");
    EXPECT_EQ(read_file(scratch.file("/etc/pam.d/common-auth")).find("pam_vorlix_authentication.so"),
              std::string::npos);
    EXPECT_NE(scratch.answered().find(question + ": false"), std::string::npos) << scratch.answered();
}

// The control a refusal advises, taken from its message, run by libpam
// through the package's module: the module's success lets the user in,
// its failure refuses, a program it does not serve and a module file
// that is gone leave the decision to the rest of the stack; and with it
// the removal goes on.
TEST_F(Routine, TheControlARefusalAdvisesWorksThroughLibpam)
{
    scratch_root scratch;
    ASSERT_EQ(scratch.dpkg({"-i", module_deb()}).code, 0);
    const std::string allowlist = scratch.file(lists + "allowlist");
    const std::string shipped = read_file(allowlist);
    write_file(allowlist, shipped + pamtester + "\n");
    // pam_exec running true stands in for the rest of a real stack: a way in
    // that can also refuse.
    const std::string rest = "auth required pam_exec.so quiet /bin/true";
    write_stacks(scratch, {{"lightdm", own_line + rest + "\n"}});
    run_result refused = scratch.dpkg({"-r", "libpam-vorlix-authentication"});
    ASSERT_NE(refused.code, 0);
    std::smatch advice;
    ASSERT_TRUE(std::regex_search(refused.err, advice, std::regex(R"(make its control (\[[^\]]*\]))"))) << refused.err;
    const std::string control = advice[1];
    EXPECT_EQ(control, "[success=ok new_authtok_reqd=ok ignore=ignore module_unknown=ignore default=bad]");

    private_bus bus;
    test_daemon daemon(daemon_scenario().user("alice", "pw"));
    auto through_libpam = [&](const std::string &module, const std::string &answer) {
        pam_stack stack;
        stack.write_lines({"auth " + control + " " + module, rest});
        temp_dir work;
        return pamtester_through(scratch, stack, work, answer).code;
    };
    const std::string module = scratch.module();
    EXPECT_EQ(through_libpam(module, "pw"), 0) << "the module's success";
    EXPECT_NE(through_libpam(module, "wrong"), 0) << "the module's failure";
    write_file(allowlist, shipped);
    EXPECT_EQ(through_libpam(module, "pw"), 0) << "a program the module does not serve";

    write_stacks(scratch, {{"lightdm", "auth " + control + " pam_vorlix_authentication.so\n" + rest + "\n"}});
    run_result removal = scratch.dpkg({"-r", "libpam-vorlix-authentication"});
    EXPECT_EQ(removal.code, 0) << removal.err;
    ASSERT_FALSE(fs::exists(module));
    EXPECT_EQ(through_libpam(module, "pw"), 0) << "the module's file gone";
}

// A program built against the -dev package, packaged as a distribution
// builds it (tests/package/consumer.sh): no run path, its dependency from
// the symbols file, lintian clean, and it runs where the package puts the
// module.
TEST_F(Routine, AConsumerOfTheDevPackageLinksWithoutARunPathAndPassesLintian)
{
    run_result built = run({.argv = {VORLIX_PACKAGE_TESTS "/consumer.sh", VORLIX_DEB_DIR, VORLIX_DEB_VERSION}},
                           std::chrono::seconds(240));
    EXPECT_EQ(built.code, 0) << built.out << built.err;
}
