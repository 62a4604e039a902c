// The program's PAM stack, read as libpam reads it: whether its auth lines
// reach the module, with which control, and what that control does when
// the module's file is gone.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.hpp"
#include "tools/check/report.hpp"

namespace vorlix::check {
namespace {

// The services of the programs whose service is not named like them
// (Debian 12's packages: the service files they ship).
struct program_service {
    // Matched against the last component of the program's path, so an entry holds no slash.
    const char *program;
    const char *service;
};

constexpr program_service services[] = {
    {"polkit-agent-helper-1", "polkit-1"},
    {"gdm-session-worker", "gdm-password"},
    {"sddm-helper", "sddm"},
    {"kscreenlocker_greet", "kde"},
    {"xscreensaver-auth", "xscreensaver"},
    {"authproto_pam", "common-auth"},
    {"cinnamon-screensaver-pam-helper", "cinnamon-screensaver"},
    {"mate-screensaver-dialog", "mate-screensaver"},
    {"gnome-screensaver-dialog", "gnome-screensaver"},
    {"vlock-main", "vlock"},
};

// libpam nests included files at most this deep.
constexpr std::size_t include_depth_limit = 16;

std::string base_name(const std::string &path)
{
    // With no slash, rfind gives npos, and npos + 1 wraps to 0: the whole string is the name. A
    // path that ends in a slash gives an empty name.
    return path.substr(path.rfind('/') + 1);
}

// The table wins, else the program's own file name is the service: a path ending in
// /polkit-agent-helper-1 gives polkit-1, /usr/bin/sudo gives sudo.
std::string service_of(const std::string &program_path)
{
    const std::string name = base_name(program_path);
    for (const auto &entry : services)
        if (name == entry.program)
            return entry.service;
    return name;
}

// A service's file: the administrator's folder first, then the vendor's.
std::string service_file(const std::string &service)
{
    // A colon-separated list, taken from the front; its order is the precedence, as the first
    // folder with the file ends the search.
    std::string_view folders = VORLIX_PAM_DIRS;
    while (!folders.empty()) {
        const std::size_t colon = folders.find(':');
        const std::string file = std::string(folders.substr(0, colon)) + "/" + service;
        // Opening is the test, so a file this process may not read is passed over like an absent
        // one, and the next folder is tried.
        if (std::FILE *probe = std::fopen(file.c_str(), "re")) {
            std::fclose(probe);
            return file;
        }
        // The last folder has no colon after it; dropping the whole rest is what ends the loop.
        folders.remove_prefix(colon == std::string_view::npos ? folders.size() : colon + 1);
    }
    // Empty stands for "not found"; callers test for it before they use the path.
    return "";
}

// One logical line of a stack file: type, control and module, the line's
// number and its text.
struct stack_line {
    // A word the line lacks is left empty. An @include line has only two words, so its file name
    // lands in control, not in module.
    std::string type, control, module;
    // For a line continued with backslashes, the number of its first physical line.
    std::size_t number = 0;
    std::string text;
};

// Words as libpam splits them; a "[...]" is one word, blanks and all.
std::vector<std::string> words_of(std::string_view text)
{
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        at = text.find_first_not_of(" \t\n", at);
        if (at == std::string_view::npos)
            break;
        // The bracket matters only at the start of a word: "auth [success=1 default=ignore]
        // pam_unix.so" gives three words, the second with its blank and both brackets.
        std::size_t end = text[at] == '[' ? text.find(']', at) : text.find_first_of(" \t\n", at);
        // The closing bracket belongs to the word, hence the 1; a blank does not. A word without
        // an end runs to the end of the text.
        end = end == std::string_view::npos ? text.size() : end + (text[at] == '[' ? 1 : 0);
        words.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

// The file's lines with their continuations joined and comments cut.
std::vector<stack_line> read_stack(const std::string &file, bool &readable)
{
    std::vector<stack_line> lines;
    file_ptr in(std::fopen(file.c_str(), "re"));
    // Tells a file that cannot be opened from one without any stack lines; both return an empty
    // list.
    readable = static_cast<bool>(in);
    if (!in)
        return lines;
    line_reader reader(in.get());
    std::string joined;
    std::size_t number = 0, first = 0;
    for (std::string_view piece; reader.next(piece);) {
        ++number;
        if (joined.empty())
            first = number;
        // The newline has to go first, or the backslash before it would not be the last character
        // below.
        if (piece.ends_with('\n'))
            piece.remove_suffix(1);
        joined += piece;
        if (!joined.empty() && joined.back() == '\\') {
            // The blank keeps the words on either side apart, and keeps joined from being empty,
            // so that first stays at the line where the joining began.
            joined.back() = ' ';
            continue;
        }
        std::string text = joined;
        joined.clear();
        // Comments are cut after joining, so a # also hides the lines continued from its own. The
        // text kept for the report still has the comment.
        std::vector<std::string> words = words_of(std::string_view(text).substr(0, text.find('#')));
        if (words.empty())
            continue;
        stack_line line{words[0], words.size() > 1 ? words[1] : "", words.size() > 2 ? words[2] : "", first, text};
        // A leading dash, as in "-auth", is libpam's mark for not logging a missing module;
        // without it the type compares like any other.
        if (line.type.starts_with('-'))
            line.type.erase(0, 1);
        lines.push_back(line);
    }
    return lines;
}

std::string lower(std::string text)
{
    // Only ASCII letters change, whatever the locale.
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// What libpam does with the line when the module cannot be loaded: the
// control's value for module_unknown, else its default, else "bad"; the
// simple controls as libpam spells them out.
std::string unknown_module_action(const std::string &control)
{
    // The control must not be empty, as the substr(1) below would throw; a line that names a
    // module, the third word, has one.
    const std::string word = lower(control);
    if (word == "sufficient" || word == "optional")
        return "ignore";
    if (word == "required")
        return "bad";
    if (word == "requisite")
        return "die";
    // Both are collected before choosing, so the order of the settings does not matter:
    // "[default=ignore module_unknown=die]" gives die, "[success=2 default=ignore]" gives ignore,
    // "[success=ok]" gives bad. Of a repeated key the last counts.
    std::string action, fallback = "bad";
    for (const std::string &setting : words_of(std::string_view(word).substr(1, word.size() - 2))) {
        const std::size_t equals = setting.find('=');
        const std::string key = setting.substr(0, equals), value = equals == std::string::npos ? "" : setting.substr(equals + 1);
        if (key == "module_unknown")
            action = value;
        else if (key == "default")
            fallback = value;
    }
    return action.empty() ? fallback : action;
}

struct module_use {
    std::string where;  // file and line, and the lines that led there
    stack_line line;
};

// One state serves the whole recursion: uses and faults only grow, in reading order, while
// open_files shrinks again as each file is finished.
struct stack_walk {
    std::vector<module_use> uses;
    std::vector<std::string> faults;
    std::vector<std::string> open_files;  // the files being read, outermost first
};

// through: the lines that included file, outermost first.
void walk(stack_walk &state, const std::string &file, const std::string &through);

void walk_include(stack_walk &state, const std::string &name, const std::string &here, const std::string &through)
{
    // An absolute path is taken as it stands; any other name is looked up like a service.
    const std::string file = name.starts_with('/') ? name : service_file(name);
    if (file.empty()) {
        state.faults.push_back(here + " includes " + quoted(name) + ", which is in none of " +
                               quoted(VORLIX_PAM_DIRS));
    } else if (std::find(state.open_files.begin(), state.open_files.end(), file) != state.open_files.end()) {
        state.faults.push_back(here + " includes " + quoted(name) + ", which is already being read: a loop");
    } else if (state.open_files.size() >= include_depth_limit) {
        // The file the walk began with counts too: with 16 files open, a 17th is refused.
        state.faults.push_back(here + " includes " + quoted(name) + " more than " +
                               std::to_string(include_depth_limit) + " files deep");
    } else {
        walk(state, file, through.empty() ? here : through + ", " + here);
    }
}

void walk(stack_walk &state, const std::string &file, const std::string &through)
{
    bool readable = false;
    const std::vector<stack_line> lines = read_stack(file, readable);
    // Returns before the push, so that each push has its pop at the end.
    if (!readable) {
        state.faults.push_back(quoted(file) + " cannot be read");
        return;
    }
    // Pushed before its lines are followed, so a file that includes itself is caught.
    state.open_files.push_back(file);
    for (const stack_line &line : lines) {
        const std::string here = quoted(file) + " line " + std::to_string(line.number);
        // Tested before the type, since @include has none of its own; the auth filter then applies
        // to the included file's lines.
        if (line.type == "@include") {
            walk_include(state, line.control, here, through);
        } else if (lower(line.type) != "auth") {
            // This also skips includes made under account, password or session.
            continue;
        } else if (lower(line.control) == "include" || lower(line.control) == "substack") {
            // Here the included name stands in the module's column. A substack is followed like an
            // include, as only the lines are collected, not their outcome.
            walk_include(state, line.module, here, through);
        } else if (base_name(line.module) == "pam_vorlix_authentication.so") {
            state.uses.push_back({through.empty() ? here : here + " (through " + through + ")", line});
        }
    }
    // Once closed, the file may be included again by a later line without being taken for a loop.
    state.open_files.pop_back();
}

void report_use(report &out, const module_use &use)
{
    out.line("module", use.where);
    out.detail(quoted(use.line.text));
    const std::string action = unknown_module_action(use.line.control);
    // Only ignore passes; any other value, ok or a jump count included, goes on to the problem
    // below.
    if (action == "ignore") {
        out.detail("if the module's file is gone, libpam passes this line over (module_unknown: ignore)");
        return;
    }
    out.detail("if the module's file is gone, libpam acts on this line as " + quoted(action) +
               ", not ignore: module_unknown=ignore is not in its control");
    out.problem(use.where + ": the control " + quoted(use.line.control) +
                " does not pass over a missing module file: should the module's file go (the package removed), "
                "every program of this stack fails; add module_unknown=ignore to it");
}

}  // namespace

void check_stack(report &out, const program_facts &program, const std::string &given_service)
{
    const std::string service = given_service.empty() ? service_of(program.path) : given_service;
    out.section("PAM stack");
    out.line("service", quoted(service) + (given_service.empty() ? " (the program's; --service names another)"
                                                                 : " (given with --service)"));
    std::string file = service_file(service);
    if (file.empty()) {
        // From here file is the one of "other", while the messages keep the name of the service
        // asked for.
        file = service_file("other");
        out.line("file", "no file for the service in " + quoted(VORLIX_PAM_DIRS) + ": libpam uses the service other");
        if (file.empty()) {
            out.problem("neither the service " + quoted(service) + " nor other has a file in " +
                        quoted(VORLIX_PAM_DIRS) + ": libpam refuses every call");
            // Without a file there is nothing to walk, and the missing module would only repeat
            // this problem.
            return;
        }
    }
    out.line("file", quoted(file));
    stack_walk state;
    walk(state, file, "");
    // A fault does not end the walk, so uses found in the other lines are still reported after it.
    for (const std::string &fault : state.faults) {
        out.detail(fault);
        out.problem(fault);
    }
    for (const module_use &use : state.uses)
        report_use(out, use);
    if (state.uses.empty()) {
        out.line("module", "not in the auth lines of the stack");
        out.problem("the auth stack of the service " + quoted(service) + " (" + quoted(file) +
                    ") does not name the module, so it never runs for this program (a locally edited "
                    "common-auth is one that pam-auth-update leaves without it)");
    }
}

}  // namespace vorlix::check
