// SPDX-License-Identifier: LGPL-2.1-or-later
// libpam's _pam_dispatch_aux for pam_authenticate, step for step, over every
// path the other modules' answers open. The states met are few (a line, the
// impression and status so far, those saved at each substack), so each is
// judged once.
#include "tools/check/stack_judge.hpp"

#include <security/pam_appl.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

namespace vorlix::check {
namespace {

enum impression { undecided, positive, negative };

// libpam's PAM_MUST_FAIL_CODE.
constexpr int must_fail_code = PAM_PERM_DENIED;

// All that the rest of the walk depends on, apart from the lines and the module's answer, which
// are fixed for one dispatch. A field added here that affects the walk has to go into key() as
// well, or different states would share one cached result.
struct walk_state {
    std::size_t at = 0;
    // A line with a higher level than this is the first one inside a substack.
    int prev_level = 0;
    int impression = undecided;
    // Starts as a failure, so a stack in which no line counts lets nobody in.
    int status = must_fail_code;
    std::vector<std::pair<int, int>> saved;  // impression and status on entering each level

    auto key() const { return std::tie(at, prev_level, impression, status, saved); }
    bool operator<(const walk_state &other) const { return key() < other.key(); }
};

// The outcomes of all paths from one state, joined. Both flags can be set, and judge() then
// answers reach::some.
struct walk_result {
    bool success = false;
    bool failure = false;
    std::set<std::size_t> deciders;  // entries whose success is on a path to success
};

std::string base_name(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// What a line can answer.
std::vector<int> answers_of(const stack_entry &entry, module_answer answer)
{
    if (entry.what == stack_entry::kind::must_fail)
        return {must_fail_code};
    // The module gives the same answer on each of its lines, because one walk asks about one
    // answer.
    if (entry.ours())
        return {answer_code(answer)};
    // Compared without the folder, so a control line that names pam_deny.so by its full path is
    // treated alike.
    const std::string name = base_name(entry.module);
    if (name == "pam_permit.so")
        return {PAM_SUCCESS};
    if (name == "pam_deny.so")
        return {PAM_AUTH_ERR};
    // What another module will say is not known, so the walk branches into a success, a refusal
    // and an ignore.
    return {PAM_SUCCESS, PAM_AUTH_ERR, PAM_IGNORE};
}

// Walks the lines depth first and remembers the result of each state. The results hold for one
// list of lines and one answer only, so judge() makes a new object for each question.
class dispatch {
public:
    dispatch(const std::vector<stack_entry> &entries, module_answer answer) : entries_(entries), answer_(answer) {}

    // run and step call each other, and each call moves at least one line forward, so the
    // recursion ends and is no deeper than the number of lines. step gets a copy, since state is
    // moved into the map only afterwards.
    walk_result run(walk_state state)
    {
        if (auto known = seen_.find(state); known != seen_.end())
            return known->second;
        walk_result result = step(state);
        seen_.emplace(std::move(state), result);
        return result;
    }

private:
    walk_result step(walk_state state)
    {
        walk_result result;
        if (state.at >= entries_.size()) {
            // A positive impression alone is not enough: ok on PAM_IGNORE makes it positive with
            // the status PAM_IGNORE, and that ends as a failure.
            const bool success = state.status == PAM_SUCCESS && state.impression == positive;
            (success ? result.success : result.failure) = true;
            return result;
        }
        const stack_entry &entry = entries_[state.at];
        const int level = entry.level;
        // Makes sure that saved[level] exists before it is written here or read by a reset in
        // after(). Level 0 is never entered from a lower one, so its slot keeps undecided and
        // must_fail_code.
        if (state.saved.size() <= static_cast<std::size_t>(level))
            state.saved.resize(level + 1, {undecided, must_fail_code});
        if (state.prev_level < level)
            state.saved[level] = {state.impression, state.status};
        if (entry.what == stack_entry::kind::substack) {
            walk_state next = state;
            ++next.at;
            // The substack line has the outer level, so the first line inside counts as a rise and
            // saves the state afresh, even when another substack of the same depth ended just
            // before.
            next.prev_level = level;
            return run(next);
        }
        for (int code : answers_of(entry, answer_)) {
            walk_result branch = run(after(state, entry, code));
            // The module's own lines are left out, as the verdict names the others that decide. A
            // success counts only if this branch can still end in success.
            if (code == PAM_SUCCESS && branch.success && !entry.ours() && entry.what == stack_entry::kind::module)
                branch.deciders.insert(state.at);
            result.success |= branch.success;
            result.failure |= branch.failure;
            result.deciders.insert(branch.deciders.begin(), branch.deciders.end());
        }
        return result;
    }

    // The state after the line at state.at answered code.
    walk_state after(walk_state state, const stack_entry &entry, int code) const
    {
        const int level = entry.level;
        // An action that none of the branches below takes, such as ignore, leaves impression and
        // status alone and goes on to the next line.
        int action = entry.actions[code];
        std::size_t at = state.at;
        bool decided = false;
        if (action == action_reset) {
            // Returns to what held when this level was entered, and so even a negative impression
            // can be lifted.
            std::tie(state.impression, state.status) = state.saved[level];
        } else if (action == action_ok || action == action_done) {
            // A success cannot repair a negative impression, nor replace a positive one whose
            // status is already something other than PAM_SUCCESS.
            if (state.impression == undecided || (state.impression == positive && state.status == PAM_SUCCESS)) {
                state.impression = positive;
                state.status = code;
            }
            // After an earlier failure done does not end the level: a required line that failed,
            // followed by a sufficient one that succeeds, still walks on and fails at the end.
            decided = state.impression != negative && action == action_done;
        } else if (action == action_bad || action == action_die) {
            // The first failure fixes the status, and later ones do not change it. A success that
            // the control calls bad must not leave PAM_SUCCESS behind, hence must_fail_code.
            if (state.impression != negative) {
                state.impression = negative;
                state.status = code == PAM_SUCCESS ? must_fail_code : code;
            }
            decided = action == action_die;
        } else if (action > 0) {
            // A jump over that many lines of this level, each with the
            // deeper lines after it; past the end of the level it is a
            // "bad jump".
            while (at + 1 < entries_.size() && entries_[at + 1].level >= level && action > 0) {
                // Passes one line of this level together with the deeper lines after it, so a
                // whole substack counts as one line of the jump.
                do
                    ++at;
                while (at + 1 < entries_.size() && entries_[at + 1].level > level);
                --action;
            }
            // A rest means that the level ended too early. With one line left, a jump over 1 ends
            // exactly at the end and is fine, while a jump over 2 leaves 1 and turns the stack
            // negative.
            if (action) {
                state.impression = negative;
                state.status = must_fail_code;
            }
        }
        // Skips the rest of this level and what lies deeper, but stops at a lower level: done or
        // die inside a substack ends that substack, and the outer lines still run.
        if (decided)
            while (at + 1 < entries_.size() && entries_[at + 1].level >= level)
                ++at;
        state.at = at + 1;
        state.prev_level = level;
        return state;
    }

    // A reference, so the caller's lines must outlive this object.
    const std::vector<stack_entry> &entries_;
    module_answer answer_;
    std::map<walk_state, walk_result> seen_;
};

}  // namespace

namespace {

// What each answer is to libpam, to the report and in a control.
struct answer_words {
    int code;
    const char *text;
    const char *value;
};

// The rows must stand in the order of module_answer, because words_of uses its value as the index.
// The assertion below checks their number, not their order.
constexpr answer_words answer_table[] = {
    {PAM_SUCCESS, "the module verifies the user (PAM_SUCCESS)", "success"},
    {PAM_AUTH_ERR, "the daemon refuses (PAM_AUTH_ERR)", "auth_err"},
    {PAM_IGNORE, "the module does not serve the program (PAM_IGNORE)", "ignore"},
    {PAM_ABORT, "the daemon is not there (PAM_ABORT)", "abort"},
    {PAM_MODULE_UNKNOWN, "the module's file is gone (PAM_MODULE_UNKNOWN)", "module_unknown"},
};
static_assert(std::size(answer_table) == std::size(module_answers));

const answer_words &words_of(module_answer answer)
{
    return answer_table[static_cast<std::size_t>(answer)];
}

}  // namespace

int answer_code(module_answer answer)
{
    return words_of(answer).code;
}

const char *answer_text(module_answer answer)
{
    return words_of(answer).text;
}

const char *answer_value(module_answer answer)
{
    return words_of(answer).value;
}

std::string verdict::text() const
{
    if (who == reach::nobody)
        return "lets nobody in";
    if (who == reach::everyone)
        return "lets the user in";
    if (deciders.empty())
        return "leaves the decision to the rest of the stack";
    std::string names;
    for (const std::string &name : deciders)
        names += (names.empty() ? "" : ", ") + name;
    return "leaves the decision to " + names;
}

// Example: pam_unix.so with [success=1 default=ignore], then a requisite pam_deny.so, then a
// required pam_permit.so. A success jumps over the deny line and ends positive; the other answers
// reach the deny line and fail. Both outcomes occur, so the verdict is reach::some, decided by
// pam_unix.so.
verdict judge(const std::vector<stack_entry> &entries, module_answer answer)
{
    dispatch walk(entries, answer);
    const walk_result result = walk.run(walk_state{});
    verdict out;
    out.who = !result.success ? reach::nobody : result.failure ? reach::some : reach::everyone;
    for (std::size_t at : result.deciders) {
        const std::string name = base_name(entries[at].module);
        // pam_permit.so checks nothing, so it is not named as deciding, and a module on several
        // lines is named once. The indexes come sorted, which keeps the names in stack order.
        if (name != "pam_permit.so" && std::find(out.deciders.begin(), out.deciders.end(), name) == out.deciders.end())
            out.deciders.push_back(name);
    }
    return out;
}

std::string action_text(int action)
{
    switch (action) {
    case action_ignore:
        return "ignore";
    case action_ok:
        return "ok";
    case action_done:
        return "done";
    case action_bad:
        return "bad";
    case action_die:
        return "die";
    case action_reset:
        return "reset";
    }
    // Reached by jumps, whose action is the number of lines to pass.
    return action == 1 ? "a jump over 1 line" : "a jump over " + std::to_string(action) + " lines";
}

// Writes a control in brackets with the given values set. "required" with module_unknown=ignore
// becomes [success=ok new_authtok_reqd=ok ignore=ignore module_unknown=ignore default=bad].
std::string control_with(const std::string &control, const std::vector<std::pair<std::string, std::string>> &values)
{
    std::string_view inner = control;
    if (inner.starts_with('[')) {
        inner.remove_prefix(1);
        if (inner.ends_with(']'))
            inner.remove_suffix(1);
    }
    constexpr std::pair<const char *, const char *> simple[] = {
        {"required", "success=ok new_authtok_reqd=ok ignore=ignore default=bad"},
        {"requisite", "success=ok new_authtok_reqd=ok ignore=ignore default=die"},
        {"optional", "success=ok new_authtok_reqd=ok default=ignore"},
        {"sufficient", "success=done new_authtok_reqd=done default=ignore"},
    };
    for (const auto &[word, spelled] : simple)
        if (ascii_lower(inner) == word)
            inner = spelled;
    std::vector<std::string> words;
    for (std::size_t at = 0; at < inner.size();) {
        at = inner.find_first_not_of(" \t\n", at);
        if (at == std::string_view::npos)
            break;
        // The last word has no blank after it; min turns the npos into the end of the text.
        const std::size_t end = std::min(inner.find_first_of(" \t\n", at), inner.size());
        words.emplace_back(inner.substr(at, end - at));
        at = end;
    }
    auto key_of = [](const std::string &word) { return ascii_lower(word.substr(0, word.find('='))); };
    for (const auto &entry : values) {
        // A named copy: clang before 16 cannot capture a structured binding.
        const auto &value = entry.first;
        const auto &action = entry.second;
        const auto same = std::find_if(words.begin(), words.end(),
                                       [&](const std::string &word) { return key_of(word) == value; });
        if (same != words.end()) {
            *same = value + "=" + action;
            continue;
        }
        const auto defaults = std::find_if(words.begin(), words.end(),
                                           [&](const std::string &word) { return key_of(word) == "default"; });
        // Without a default word the iterator is the end of the list, and the new value goes last.
        words.insert(defaults, value + "=" + action);
    }
    std::string out = "[";
    for (const std::string &word : words)
        out += (out.size() > 1 ? " " : "") + word;
    return out + "]";
}

// Lines of other modules are copied as they are. Each fix points into the caller's entries, not
// into the copy, so those must outlive the result.
stack_change change_lines(const std::vector<stack_entry> &entries, const std::vector<value_change> &changes)
{
    stack_change out{entries, {}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].ours())
            continue;
        std::vector<std::pair<std::string, std::string>> values;
        for (const value_change &change : changes)
            if (change.unwanted(entries[i].actions[answer_code(change.answer)]))
                values.emplace_back(answer_value(change.answer), change.action);
        // A line whose actions are all acceptable keeps its control and is not part of the fix.
        if (values.empty())
            continue;
        const std::string control = control_with(entries[i].control, values);
        out.entries[i].control = control;
        // Worked out again from the new text, so that judging the changed lines tests the very
        // control the administrator is told to write.
        out.entries[i].actions = control_actions(control);
        out.fixes.push_back({&entries[i], control});
    }
    return out;
}

// The result is added straight to a problem's sentence, so it brings its own "; ", and otherwise
// must do the same.
std::string fix_text(const std::vector<line_fix> &fixes, const std::string &otherwise)
{
    if (fixes.empty())
        return otherwise;
    std::string text = "; make the control of ";
    for (std::size_t i = 0; i < fixes.size(); ++i)
        text += (i ? ", and of " : "") + fixes[i].line->where() + " " + fixes[i].control;
    return text;
}

}  // namespace vorlix::check
