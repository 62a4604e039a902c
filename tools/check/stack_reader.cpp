// SPDX-License-Identifier: LGPL-2.1-or-later
// libpam's reading of a stack, rule by rule. Where libpam does something
// surprising (a long line cut into pieces, an include of the vendor folder
// that fails, an include loop that crashes the program) the reader does the
// same, so that the check judges the stack libpam runs.
#include "tools/check/stack_reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "common/file.hpp"
#include "common/unique_fd.hpp"
#include "tools/check/report.hpp"

namespace vorlix::check {
namespace {

// libpam reads a logical line into a buffer of this size.
constexpr std::size_t pam_line_buffer = 1024;
// What the check reads of one file, and of one stack: far above any real
// stack, low enough that a file of any size costs little memory.
constexpr long file_read_limit = 1 << 20;
constexpr std::size_t entry_limit = 4096;

constexpr std::string_view module_name = "pam_vorlix_authentication.so";

bool iequals(std::string_view a, std::string_view b)
{
    return ascii_lower(a) == ascii_lower(b);
}

// A file opened under the layout's root, with its identity for loops.
struct opened_file {
    file_ptr file;
    dev_t device = 0;
    ino_t inode = 0;
};

// Links are followed inside the root, as they would be on the system it
// holds (openat2 with RESOLVE_IN_ROOT); on the running system, as libpam
// follows them.
std::optional<opened_file> open_under(const pam_layout &layout, const std::string &path)
{
    unique_fd fd;
    if (layout.root == "/") {
        fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    } else {
        unique_fd root(::open(layout.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root)
            return std::nullopt;
        open_how how{};
        how.flags = O_RDONLY | O_CLOEXEC;
        how.resolve = RESOLVE_IN_ROOT;
        fd.reset(static_cast<int>(syscall(SYS_openat2, root.get(), path.c_str(), &how, sizeof how)));
    }
    struct stat status {};
    if (!fd || fstat(fd.get(), &status) != 0)
        return std::nullopt;
    opened_file out;
    out.device = status.st_dev;
    out.inode = status.st_ino;
    out.file.reset(fdopen(fd.get(), "re"));
    if (!out.file)
        return std::nullopt;
    fd.release();
    return out;
}

// libpam's _pam_assemble_line: pieces of at most 1023 bytes read with
// fgets into one buffer; leading blanks and lines that are blank or a
// comment skipped (also inside a continued line), everything from the first
// "#" cut, a trailing backslash (blanks after it allowed) joining the next
// piece. A piece without its newline ends the logical line all the same,
// and the rest of that physical line is read as the next logical line.
class pam_line_reader {
public:
    enum class result { line, end, unfinished, too_long, not_read_in_full };

    explicit pam_line_reader(std::FILE *file) : file_(file) {}

    result next(std::string &line, std::size_t &number)
    {
        char buffer[pam_line_buffer];
        char *p = buffer;
        char *const end = buffer + sizeof buffer;
        bool used = false;
        for (;;) {
            // libpam overflows when a continued line fills the buffer; with
            // one byte left, fgets reads nothing and libpam loops for ever.
            if (end - p < 2)
                return result::too_long;
            if (std::ftell(file_) > file_read_limit)
                return result::not_read_in_full;
            const std::size_t first_line = physical_ + 1;
            if (!std::fgets(p, static_cast<int>(end - p), file_))
                return used ? result::unfinished : result::end;
            const std::size_t length = std::strlen(p);
            if (length && p[length - 1] == '\n')
                ++physical_;
            char *s = p + std::strspn(p, " \n\t");
            if (!*s || *s == '#')
                continue;
            if (!used)
                number = first_line;
            used = true;
            char *const start = s;
            while (*s && *s != '#')
                ++s;
            if (*s == '#') {
                *s = '\0';
                break;
            }
            s = start + std::strlen(start);
            while (s > start && (*--s == ' ' || *s == '\t' || *s == '\n')) {
            }
            if (*s != '\\')
                break;
            *s++ = ' ';
            *s = '\0';
            p = s;
        }
        line = buffer;
        return result::line;
    }

private:
    std::FILE *file_;
    std::size_t physical_ = 0;
};

// libpam's _pam_StrTok on blanks: a word, or a "[...]" up to the first "]"
// (with "\]" for a "]" inside), which libpam hands on without the brackets.
struct token {
    std::string written;  // as in the line
    std::string value;    // what libpam works with
};

std::optional<token> next_token(std::string_view &rest)
{
    const std::size_t start = rest.find_first_not_of(" \n\t");
    if (start == std::string_view::npos) {
        rest = {};
        return std::nullopt;
    }
    rest.remove_prefix(start);
    token out;
    std::size_t end = 0;
    if (rest[0] == '[') {
        for (end = 1; end < rest.size() && rest[end] != ']'; ++end) {
            if (rest[end] == '\\' && end + 1 < rest.size() && rest[end + 1] == ']')
                ++end;
            out.value += rest[end];
        }
        end = std::min(end + 1, rest.size());
    } else {
        end = std::min(rest.find_first_of(" \n\t"), rest.size());
        out.value = std::string(rest.substr(0, end));
    }
    out.written = std::string(rest.substr(0, end));
    rest.remove_prefix(end);
    return out;
}

// The return values by libpam's names, in the order of their codes, then
// "default". libpam matches a name as the start of the word.
constexpr const char *return_names[] = {
    "success",         "open_err",   "symbol_err",     "service_err",         "system_err",
    "buf_err",         "perm_denied", "auth_err",      "cred_insufficient",   "authinfo_unavail",
    "user_unknown",    "maxtries",   "new_authtok_reqd", "acct_expired",      "session_err",
    "cred_unavail",    "cred_expired", "cred_err",     "no_module_data",      "conv_err",
    "authtok_err",     "authtok_recover_err", "authtok_lock_busy", "authtok_disable_aging", "try_again",
    "ignore",          "abort",      "authtok_expired", "module_unknown",     "bad_item",
    "conv_again",      "incomplete", "default",
};
static_assert(std::size(return_names) == pam_return_values + 1);

void set_default(action_table &actions, int action)
{
    for (int &a : actions)
        if (a == action_undef)
            a = action;
}

bool starts_with_ci(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// libpam's _pam_parse_control: "value=action" words; any mistake makes
// every value "bad". Returns the mistake, empty when there is none.
std::string parse_control(action_table &actions, std::string_view text)
{
    std::size_t at = 0;
    auto skip_space = [&] {
        while (at < text.size() && is_space(text[at]))
            ++at;
    };
    auto fail = [&](const char *why) {
        actions.fill(action_bad);
        return std::string(why);
    };
    for (;;) {
        skip_space();
        if (at >= text.size())
            return "";
        int code = 0;
        while (code <= pam_return_values && !starts_with_ci(text.substr(at), return_names[code]))
            ++code;
        if (code > pam_return_values)
            return fail("expecting a return value");
        at += std::strlen(return_names[code]);
        if (at >= text.size())
            return fail("expecting a return value");
        skip_space();
        if (at >= text.size() || text[at] != '=')
            return fail("expecting \"=\"");
        ++at;
        skip_space();
        if (at >= text.size())
            return fail("expecting an action");
        int action = 0;
        const std::string_view word = text.substr(at);
        constexpr std::pair<const char *, int> named[] = {{"ignore", action_ignore}, {"ok", action_ok},
                                                          {"done", action_done},     {"bad", action_bad},
                                                          {"die", action_die},       {"reset", action_reset}};
        const auto found = std::find_if(std::begin(named), std::end(named),
                                        [&](const auto &n) { return starts_with_ci(word, n.first); });
        if (found != std::end(named)) {
            action = found->second;
            at += std::strlen(found->first);
        } else if (word[0] >= '0' && word[0] <= '9') {
            long jump = 0;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9' && jump <= 1000000)
                jump = jump * 10 + (text[at++] - '0');
            if (jump == 0)
                return fail("a jump of 0");
            action = static_cast<int>(std::min(jump, 1000000L));
        } else {
            return fail("an unknown action");
        }
        if (code == pam_return_values)
            set_default(actions, action);
        else
            actions[code] = action;
    }
}

// The simple controls, as libpam spells them out.
bool simple_control(action_table &actions, const std::string &word)
{
    auto set = [&](int success, int ignore, int rest) {
        actions[PAM_SUCCESS] = success;
        actions[PAM_NEW_AUTHTOK_REQD] = success;
        if (ignore != action_undef)
            actions[PAM_IGNORE] = ignore;
        set_default(actions, rest);
    };
    if (iequals(word, "required"))
        set(action_ok, action_ignore, action_bad);
    else if (iequals(word, "requisite"))
        set(action_ok, action_ignore, action_die);
    else if (iequals(word, "optional"))
        set(action_ok, action_undef, action_ignore);
    else if (iequals(word, "sufficient"))
        set(action_done, action_undef, action_ignore);
    else
        return false;
    return true;
}

struct stack_reading {
    const pam_layout &layout;
    service_stack &stack;
    std::vector<std::pair<dev_t, ino_t>> open_files;  // the files being read, outermost first
    bool stopped = false;                             // the walk ended early: a loop, or too much to read

    void fault(const std::string &text) { stack.faults.push_back(text); }

    // false: libpam's reading of the file fails, with the reason logged.
    bool read_file(opened_file &in, const std::string &path, const std::string &type, int level,
                   const std::string &through);
    bool read_line(const std::string &path, std::size_t number, const std::string &line, const std::string &type,
                   int level, const std::string &through);
    // false: the included file cannot be read (a pam_start failure for
    // @include, a line that always fails for include and substack).
    bool include(const std::string &name, const std::string &type, int level, const std::string &here,
                 const std::string &through);
    void add(stack_entry entry);
};

void stack_reading::add(stack_entry entry)
{
    if (stack.entries.size() >= entry_limit) {
        if (!stopped)
            fault("the stack has more than " + std::to_string(entry_limit) +
                  " auth lines: the check reads no further and judges the lines before");
        stopped = true;
        return;
    }
    stack.entries.push_back(std::move(entry));
}

bool stack_reading::include(const std::string &name, const std::string &type, int level, const std::string &here,
                            const std::string &through)
{
    const std::string path = name.starts_with('/') ? name : layout.folders.front() + "/" + name;
    std::optional<opened_file> in = open_under(layout, path);
    if (!in) {
        // An include of another type fails only that type's stack.
        if (type.empty() || type == "auth")
            fault(here + " includes " + quoted(name) + ", which cannot be read (" + quoted(path) + ": " +
                  std::strerror(errno) + ")");
        return false;
    }
    if (std::find(open_files.begin(), open_files.end(), std::pair{in->device, in->inode}) != open_files.end()) {
        stack.unusable = here + " includes " + quoted(name) +
                         ", which is already being read: a loop; libpam reads it again and again until the "
                         "program crashes (it runs out of stack), so no program can use the service";
        stopped = true;
        return true;
    }
    const std::string next = through.empty() ? here : through + ", " + here;
    return read_file(*in, path, type, level, next);
}

bool stack_reading::read_line(const std::string &path, std::size_t number, const std::string &line,
                              const std::string &requested, int level, const std::string &through)
{
    const std::string here = quoted(path) + " line " + std::to_string(number);
    std::string_view rest = line;
    std::optional<token> word = next_token(rest);
    if (!word)
        return true;
    if (word->value == "@include") {
        std::optional<token> name = next_token(rest);
        if (!name) {
            fault(here + ": @include names no file: libpam cannot read the service");
            return false;
        }
        if (include(name->value, requested, level, here, through))
            return true;
        fault(here + ": libpam refuses a stack whose @include cannot be read");
        return false;
    }
    stack_entry entry;
    entry.level = level;
    entry.file = path;
    entry.number = number;
    entry.text = line.substr(0, line.find_last_not_of(" \t\n") + 1);
    entry.through = through;
    entry.actions.fill(action_undef);
    std::string type = ascii_lower(word->value.starts_with('-') ? word->value.substr(1) : word->value);
    if (type != "auth" && type != "account" && type != "session" && type != "password") {
        fault(here + ": " + quoted(word->value) +
              " is no module type: libpam takes it for an auth line that always fails");
        type = requested.empty() ? "auth" : requested;
        entry.what = stack_entry::kind::must_fail;
    }
    if (!requested.empty() && type != requested)
        return true;
    enum class handler { module, include, substack } as = handler::module;
    std::optional<token> control = next_token(rest);
    if (!control) {
        if (type == "auth")
            fault(here + ": no control: libpam makes it a line that always fails");
        entry.actions.fill(action_bad);
        entry.what = stack_entry::kind::must_fail;
    } else {
        entry.control = control->written;
        if (iequals(control->value, "include")) {
            as = handler::include;
        } else if (iequals(control->value, "substack")) {
            as = handler::substack;
        } else {
            std::string mistake;
            entry.actions = control_actions(control->written, &mistake);
            if (!mistake.empty() && type == "auth")
                fault(here + ": the control " + quoted(control->written) + " is not one libpam reads (" + mistake +
                      "): every value is \"bad\"");
        }
    }
    std::optional<token> module = next_token(rest);
    if (as != handler::module) {
        entry.what = stack_entry::kind::must_fail;
        if (module) {
            if (as == handler::substack && type == "auth") {
                stack_entry mark = entry;
                mark.what = stack_entry::kind::substack;
                add(mark);
            }
            if (include(module->value, type, level + (as == handler::substack), here, through) || stopped)
                return true;
            if (type == "auth")
                fault(here + ": libpam makes this line one that always fails");
        } else if (type == "auth") {
            fault(here + ": names no file to include: libpam makes it a line that always fails");
        }
        entry.actions.fill(action_undef);
        set_default(entry.actions, action_bad);
    } else if (module) {
        entry.module = module->value;
    } else if (entry.what != stack_entry::kind::must_fail) {
        if (type == "auth")
            fault(here + ": names no module: libpam makes it a line that always fails");
        entry.what = stack_entry::kind::must_fail;
    }
    if (type == "auth")
        add(entry);
    return true;
}

bool stack_reading::read_file(opened_file &in, const std::string &path, const std::string &type, int level,
                              const std::string &through)
{
    open_files.emplace_back(in.device, in.inode);
    pam_line_reader lines(in.file.get());
    std::string line;
    std::size_t number = 0;
    bool read = true;
    for (;;) {
        const pam_line_reader::result got = lines.next(line, number);
        if (got == pam_line_reader::result::line) {
            if (!read_line(path, number, line, type, level, through)) {
                read = false;
                break;
            }
            if (stopped)
                break;
            continue;
        }
        if (got == pam_line_reader::result::unfinished) {
            fault(quoted(path) + " ends inside a continued line (a last line ending in \"\\\"): libpam cannot read it");
            read = false;
        } else if (got == pam_line_reader::result::too_long) {
            fault(quoted(path) + " line " + std::to_string(number) +
                  ": a continued line longer than libpam's 1023 bytes: libpam cannot read the file");
            read = false;
        } else if (got == pam_line_reader::result::not_read_in_full) {
            fault(quoted(path) + " is larger than " + std::to_string(file_read_limit >> 20) +
                  " MiB: the check reads no further and judges the lines before");
            stopped = true;
        }
        break;
    }
    open_files.pop_back();
    return read;
}

std::string base_name(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

std::optional<std::pair<std::string, opened_file>> service_file(const pam_layout &layout, const std::string &name)
{
    for (const std::string &folder : layout.folders) {
        const std::string path = folder + "/" + name;
        if (std::optional<opened_file> in = open_under(layout, path))
            return std::pair{path, std::move(*in)};
    }
    return std::nullopt;
}

// Names no program gives libpam: copies made by dpkg, ucf, pam-auth-update
// and editors, and hidden files.
bool leftover_name(const std::string &name)
{
    constexpr std::string_view suffixes[] = {"~",    ".pam-old", ".pam-new", ".bak", ".old",
                                             ".orig", ".rej",    ".swp",     ".save"};
    if (name.starts_with('.') || (name.starts_with('#') && name.ends_with('#')))
        return true;
    if (name.find(".dpkg-") != std::string::npos || name.find(".ucf-") != std::string::npos)
        return true;
    return std::any_of(std::begin(suffixes), std::end(suffixes),
                       [&](std::string_view suffix) { return name.ends_with(suffix); });
}

}  // namespace

action_table control_actions(const std::string &written, std::string *mistake)
{
    action_table actions;
    actions.fill(action_undef);
    std::string_view rest = written;
    const std::optional<token> control = next_token(rest);
    const std::string value = control ? control->value : "";
    if (!simple_control(actions, value)) {
        const std::string found = parse_control(actions, value);
        set_default(actions, action_bad);
        if (mistake)
            *mistake = found;
    }
    return actions;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

pam_layout built_layout(const std::string &root)
{
    pam_layout layout;
    layout.root = root.empty() ? "/" : root;
    std::string_view folders = VORLIX_PAM_DIRS;
    while (!folders.empty()) {
        const std::size_t colon = folders.find(':');
        layout.folders.emplace_back(folders.substr(0, colon));
        folders.remove_prefix(colon == std::string_view::npos ? folders.size() : colon + 1);
    }
    return layout;
}

std::string folders_text(const pam_layout &layout)
{
    std::string text;
    for (const std::string &folder : layout.folders)
        text += (text.empty() ? "" : ":") + folder;
    return text;
}

bool stack_entry::ours() const
{
    return what == kind::module && base_name(module) == module_name;
}

std::string stack_entry::where() const
{
    const std::string here = quoted(file) + " line " + std::to_string(number);
    return through.empty() ? here : here + " (through " + through + ")";
}

bool service_stack::names_module() const
{
    return std::any_of(entries.begin(), entries.end(), [](const stack_entry &entry) { return entry.ours(); });
}

service_stack read_service(const pam_layout &layout, const std::string &service)
{
    service_stack stack;
    stack.service = service;
    auto found = service_file(layout, service);
    if (found) {
        stack.own_file = found->first;
        stack.file = found->first;
        stack_reading reading{layout, stack, {}, false};
        if (!reading.read_file(found->second, found->first, "", 0, "") && stack.unusable.empty())
            stack.unusable = "libpam cannot read " + quoted(stack.file) + ": pam_start fails (PAM_ABORT)";
    }
    // A service without a file, or without auth lines, has those of other.
    if (!stack.entries.empty() || !stack.unusable.empty())
        return stack;
    auto other = service_file(layout, "other");
    if (!other) {
        if (!found)
            stack.unusable = "neither the service " + quoted(service) + " nor other has a file in " +
                             quoted(folders_text(layout)) + ": pam_start fails (PAM_ABORT)";
        return stack;
    }
    stack.file = other->first;
    stack_reading reading{layout, stack, {}, false};
    if (!reading.read_file(other->second, other->first, "", 0, "") && stack.unusable.empty())
        stack.unusable = "libpam cannot read " + quoted(stack.file) + ": pam_start fails (PAM_ABORT)";
    return stack;
}

std::vector<std::string> service_names(const pam_layout &layout)
{
    std::set<std::string> names;
    for (const std::string &folder : layout.folders) {
        const std::string path = layout.root == "/" ? folder : layout.root + folder;
        handle<DIR, closedir> dir(opendir(path.c_str()));
        if (!dir)
            continue;
        while (const dirent *entry = readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (entry->d_type != DT_DIR && !leftover_name(name))
                names.insert(name);
        }
    }
    return {names.begin(), names.end()};
}

}  // namespace vorlix::check
