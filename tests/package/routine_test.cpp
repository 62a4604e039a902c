// An administrator's routine on the real packages, run by dpkg on a scratch
// root (never the machine's own configuration): install, edit both lists,
// upgrade, let the upgraded module read the edited lists, remove.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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

std::string trimmed(std::string text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string output_of(std::vector<std::string> argv)
{
    run_result got = run({.argv = argv});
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

// A scratch root with a dpkg database and the common stacks, and a
// pam-auth-update that works on that root only (tests/package/scratch-root.sh).
struct scratch_root {
    scratch_root()
    {
        run_result made = run({.argv = {VORLIX_PACKAGE_TESTS "/scratch-root.sh", root, bin}});
        EXPECT_EQ(made.code, 0) << made.err;
    }

    // dpkg on the root, running the maintainer scripts outside it with
    // DPKG_ROOT set; the packages the module depends on are the machine's.
    run_result dpkg(std::vector<std::string> args) const
    {
        std::vector<std::string> argv = {"dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run({.argv = argv,
                    .env = {{"PATH", bin + ":" + std::getenv("PATH")}, {"DEBIAN_FRONTEND", "noninteractive"}}});
    }
    std::string status() const
    {
        return output_of({"dpkg-query", "--admindir=" + root + "/var/lib/dpkg", "-W", "-f=${db:Status-Status}",
                          "libpam-vorlix-authentication"});
    }
    std::string file(const std::string &path) const { return root + path; }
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

// The module package again, as version, its lists changed by change.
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

// pamtester through the package's module, in a mount namespace of its own in
// which /etc/vorlix-authentication and /usr/share/vorlix-authentication are
// the scratch root's: the module reads the lists where it was built to read
// them, and the machine's folders stay as they are. The preload goes onto
// pamtester alone.
run_result pamtester_through(const scratch_root &scratch, const pam_stack &stack, const temp_dir &work)
{
    const char *script = R"(set -e
root=$1 top=$2
shift 2
mkdir -p "$top/etc/vorlix-authentication" "$top/share/vorlix-authentication"
mount -t overlay overlay -o lowerdir="$top/etc:/etc" /etc
mount --bind "$root/etc/vorlix-authentication" /etc/vorlix-authentication
mount -t overlay overlay -o lowerdir="$top/share:/usr/share" /usr/share
mount --bind "$root/usr/share/vorlix-authentication" /usr/share/vorlix-authentication
exec env LD_PRELOAD="$CLIENT_PRELOAD" "$@")";
    process_options options = pamtester_options(stack, "alice", work.path());
    std::vector<std::string> argv = {"unshare", "--mount", "sh", "-c", script, "sh", scratch.root, work.file("top")};
    argv.insert(argv.end(), options.argv.begin(), options.argv.end());
    options.argv = argv;
    for (auto &[name, value] : options.env)
        if (name == "LD_PRELOAD")
            name = "CLIENT_PRELOAD";
    options.stdin_text = "pw\n";
    return run(options);
}

}  // namespace

TEST(Routine, AnUpgradeKeepsTheAdministratorsEditsOfBothListsAndTheModuleReadsThem)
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
        EXPECT_EQ(output_of({"dpkg-query", "--admindir=" + scratch.root + "/var/lib/dpkg", "-W",
                             "-f=${Version}", "libpam-vorlix-authentication"}),
                  u.version);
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
    private_bus bus;
    test_daemon daemon(daemon_scenario().user("alice", "pw"));
    pam_stack stack;
    stack.write_lines({"auth [success=done default=die] " + scratch.module()});
    temp_dir work;
    run_result got = pamtester_through(scratch, stack, work);
    EXPECT_EQ(got.code, 0) << got.out << got.err << daemon.dump();
    const auto calls = daemon.calls("Authenticate");
    ASSERT_EQ(calls.size(), 1u) << daemon.dump();
    EXPECT_EQ(calls[0].string_arg(0), "alice");
    EXPECT_EQ(calls[0].int_arg(2), 2);
}

namespace {

// The module package as it was before its lists were conffiles: both lists
// package files under /usr/share, recorded in its md5sums.
void lists_under_usr_share(const std::string &tree)
{
    std::string sums = read_file(tree + "/DEBIAN/md5sums");
    for (const char *name : {"allowlist", "app-type-list"}) {
        const std::string shared = tree + "/usr/share/vorlix-authentication/" + name;
        fs::remove(shared);
        fs::rename(tree + lists + name, shared);
        sums += output_of({"sh", "-c", "cd \"$0\" && md5sum \"$1\"", tree,
                           std::string("usr/share/vorlix-authentication/") + name}) +
                "\n";
    }
    write_file(tree + "/DEBIAN/md5sums", sums);
    fs::remove(tree + "/DEBIAN/conffiles");
    fs::remove(tree + "/DEBIAN/preinst");
}

}  // namespace

// An administrator who edited a list where the package kept it before it
// was a conffile finds the edit beside the new list after the upgrade, and
// is told so; a list left alone leaves nothing behind.
TEST(Routine, AnUpgradeFromListsUnderUsrShareKeepsAnEditBesideTheNewList)
{
    scratch_root scratch;
    temp_dir debs;
    run_result installed = scratch.dpkg({"-i", repacked(debs, "0.0.9", lists_under_usr_share)});
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    const std::string old_allowlist = scratch.file("/usr/share/vorlix-authentication/allowlist");
    ASSERT_FALSE(fs::is_symlink(old_allowlist));
    const std::string edited = read_file(old_allowlist) + pamtester + "\n";
    write_file(old_allowlist, edited);

    run_result upgraded = scratch.dpkg({"-i", module_deb()});
    ASSERT_EQ(upgraded.code, 0) << upgraded.out << upgraded.err;
    EXPECT_EQ(read_file(scratch.file(lists + "allowlist.dpkg-old")), edited);
    EXPECT_NE(upgraded.err.find("your edit of /usr/share/vorlix-authentication/allowlist is kept as "
                                "/etc/vorlix-authentication/allowlist.dpkg-old"),
              std::string::npos)
        << upgraded.err;
    EXPECT_FALSE(fs::exists(scratch.file(lists + "app-type-list.dpkg-old")));
    EXPECT_TRUE(fs::is_symlink(old_allowlist));
}

// pam-auth-update leaves its line in a locally edited common-auth (and says
// so, and exits 0): that line passes over a missing module, so the removal
// goes on and says where the line is. A line that would fail its stack once
// the module is gone stops the removal, and the profile goes back in.
TEST(Routine, ARemovalReportsLeftoverLinesAndStopsAtOneThatWouldLockOut)
{
    const std::string own_line = "auth required pam_vorlix_authentication.so\n";
    struct removal_case {
        const char *name;
        bool edit_common_auth;  // a module line of the administrator's in the managed block
        std::string lightdm;    // an /etc/pam.d/lightdm of the administrator's, or none
        bool removed;
        std::vector<std::string> said;
        bool module_in_common_auth;  // afterwards
    } cases[] = {
        {"a clean removal", false, "", true, {}, false},
        {"common-auth edited locally", true, "", true,
         {"Local modifications", "/etc/pam.d/common-auth line 17 still names the module",
          "libpam passes it over once the module is gone"},
         true},
        {"a line that would lock out", false, "auth include common-auth\n" + own_line, false,
         {"lightdm line 2 still names the module: auth required pam_vorlix_authentication.so",
          "every program of that stack would fail once the module is gone", "vorlix-authentication: not removed"},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_root scratch;
        ASSERT_EQ(scratch.dpkg({"-i", module_deb()}).code, 0);
        const std::string common_auth = scratch.file("/etc/pam.d/common-auth");
        if (c.edit_common_auth) {
            std::string text = read_file(common_auth);
            replace_once(text, "pam_vorlix_authentication.so \n",
                         "pam_vorlix_authentication.so \nauth\toptional\tpam_permit.so\n");
            write_file(common_auth, text);
        }
        if (!c.lightdm.empty())
            write_file(scratch.file("/etc/pam.d/lightdm"), c.lightdm);
        const std::string module = scratch.module();

        run_result removal = scratch.dpkg({"-r", "libpam-vorlix-authentication"});
        EXPECT_EQ(removal.code == 0, c.removed) << removal.out << removal.err;
        for (const std::string &text : c.said)
            EXPECT_NE(removal.err.find(text), std::string::npos) << text << "\n" << removal.err;
        if (c.said.empty()) {
            EXPECT_EQ(removal.err.find("still names the module"), std::string::npos) << removal.err;
        }
        EXPECT_EQ(scratch.status(), c.removed ? "config-files" : "installed");
        EXPECT_EQ(fs::exists(module), !c.removed);
        EXPECT_EQ(read_file(common_auth).find("pam_vorlix_authentication.so") != std::string::npos,
                  c.module_in_common_auth)
            << read_file(common_auth);
    }
}
