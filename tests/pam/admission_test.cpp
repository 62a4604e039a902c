// SPDX-License-Identifier: LGPL-2.1-or-later
// Which callers the module serves, through the real libpam: only programs
// named in the allowlist get past the entry; every other one is ignored
// without a word to the user, so that the rest of its stack decides.
#include <gtest/gtest.h>

#include <security/pam_appl.h>

#include <optional>
#include <string>

#include "tests/harness/log_capture.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/process.hpp"

using namespace vorlix::test;

namespace {

// The table below is built from this path when the program starts, and objects in one source file
// are initialized in the order they are defined, so this must stay above admission_cases.
const std::string me = module_data::this_program();

struct admission_case {
    const char *name;
    // An absent file and an empty one are separate cases: std::nullopt expects the open error at
    // LOG_ERR, "" the ordinary refusal at LOG_DEBUG.
    std::optional<std::string> allowlist;  // nothing: no file
    bool admitted;
    // Compared as a prefix, so "exe path: " matches whatever path follows it. With nullptr the
    // search is skipped and log_level has no effect.
    const char *log_text;  // a line the call writes, or nullptr
    int log_level;
};

// The refused variants of the own path pin down that an entry must equal the whole line: one extra
// blank or carriage return, or one character missing at the end, is enough to be ignored. Only the
// newline is optional, and only on the last line.
const admission_case admission_cases[] = {
    {"listed", "/usr/bin/login\n" + me + "\n/usr/bin/su\n", true, "exe path: " , LOG_DEBUG},
    {"last line without newline", "/usr/bin/login\n" + me, true, nullptr, 0},
    {"not listed", "/usr/bin/login\n/usr/bin/su\n", false, "this program is not in allow list", LOG_DEBUG},
    {"no allowlist", std::nullopt, false, "failed to open allowlist", LOG_ERR},
    {"empty allowlist", "", false, "this program is not in allow list", LOG_DEBUG},
    {"trailing blank", me + " \n", false, "this program is not in allow list", LOG_DEBUG},
    {"carriage return", me + "\r\n", false, "this program is not in allow list", LOG_DEBUG},
    {"leading blank", " " + me + "\n", false, "this program is not in allow list", LOG_DEBUG},
    {"a prefix of the path", me.substr(0, me.size() - 1) + "\n", false, "this program is not in allow list",
     LOG_DEBUG},
};

}  // namespace

TEST(Admission, OnlyListedProgramsGetPastTheEntry)
{
    for (const auto &c : admission_cases) {
        SCOPED_TRACE(c.name);
        // Everything is built anew for each case, and the client is declared last so that it is
        // destroyed first, while the stack, conversation and data it works with still exist.
        module_data data(c.allowlist);
        scoped_env no_bus = without_system_bus();
        log_capture log;
        pam_stack stack({"debug"});
        conversation conv;
        // The client gets no user name, so an admitted call has to prompt for it. In the refused
        // cases the answer stays unused, and the empty message list shows that nobody was asked.
        conv.answers = {"alice"};
        pam_client client(stack, nullptr, conv);

        int result = client.module_result();
        if (c.admitted) {
            // An admitted call asks for the user, then for the daemon: with
            // no system bus there is none to ask.
            EXPECT_EQ(result, PAM_ABORT);
            // Comparing the whole list also proves that the failed bus connection is not reported
            // to the user: the prompt is the only message.
            EXPECT_EQ(conv.messages(), (std::vector<conv_message>{{PAM_PROMPT_ECHO_ON, "Username: "}}));
            EXPECT_TRUE(log.has("[DEBUG] start auth with username:---alice---", LOG_DEBUG)) << log.dump();
            EXPECT_EQ(log.containing("Failed to connect to system bus: ").size(), 1u);
        } else {
            EXPECT_EQ(result, PAM_IGNORE);
            EXPECT_TRUE(conv.messages().empty());
            EXPECT_TRUE(log.containing("start auth with username").empty());
        }
        if (c.log_text) {
            bool found = false;
            // Other lines are logged too, so all are searched. Text and level must match on the
            // same line; the right text at another level does not count.
            for (auto &line : log.lines())
                found = found || (line.text.rfind(c.log_text, 0) == 0 && line.level == c.log_level);
            EXPECT_TRUE(found) << c.log_text << "\n" << log.dump();
        }
    }
}

TEST(Admission, IgnoredCallLeavesTheStackToDecide)
{
    module_data data("/usr/bin/login\n");
    pam_stack stack;
    // With these controls PAM_IGNORE leaves the verdict to pam_permit, which succeeds, while an
    // error such as PAM_ABORT would fall under default=die and fail the whole stack.
    stack.write_lines({"auth [success=done ignore=ignore default=die] " + module_path(), "auth required pam_permit.so"});
    conversation conv;
    pam_client client(stack, "alice", conv);
    EXPECT_EQ(client.authenticate(), PAM_SUCCESS);
    EXPECT_TRUE(conv.messages().empty());
}

TEST(Admission, FailuresAreLoggedWithoutTheDebugOption)
{
    module_data data(std::nullopt);
    log_capture log;
    pam_stack stack;
    conversation conv;
    pam_client client(stack, "alice", conv);
    EXPECT_EQ(client.module_result(), PAM_IGNORE);
    auto lines = log.lines();
    // Exactly one line is allowed: were the debug switch on, "new auth" would be logged as well.
    // The assertion also guards the index below.
    ASSERT_EQ(lines.size(), 1u) << log.dump();
    EXPECT_EQ(lines[0].text, "failed to open allowlist");
    EXPECT_EQ(lines[0].level, LOG_ERR);
}

// What the call does with the user PAM gives it: every later step needs a
// name that fits its 255-character area whole.
TEST(Admission, UserNamesThatCannotBeServedEndTheCall)
{
    struct user_case {
        const char *name;
        std::optional<std::string> answer;  // nothing: the conversation fails
        int result;
        const char *log_text;
    };
    // The first two cases sit on both sides of the limit. With 255 characters the call gets as far
    // as the missing bus, hence PAM_ABORT; with 256 it ends earlier with PAM_USER_UNKNOWN.
    const user_case cases[] = {
        {"a name of 255 characters", std::string(255, 'u'), PAM_ABORT, nullptr},
        {"a name of 256 characters", std::string(256, 'u'), PAM_USER_UNKNOWN, "user name exceeds 255 characters"},
        {"the user cancels the prompt", std::nullopt, PAM_CONV_ERR, "failed to get user name: Conversation error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        module_data data;
        scoped_env no_bus = without_system_bus();
        log_capture log;
        pam_stack stack;
        conversation conv;
        // Without an answer the list stays empty, which makes the conversation fail at the prompt.
        if (c.answer)
            conv.answers = {*c.answer};
        pam_client client(stack, nullptr, conv);
        EXPECT_EQ(client.module_result(), c.result);
        // Cases without a text of their own must at least not log the length error, so that
        // PAM_ABORT cannot hide a refused name.
        if (c.log_text)
            EXPECT_TRUE(log.has(c.log_text, LOG_ERR)) << log.dump();
        else
            EXPECT_TRUE(log.find("user name exceeds 255 characters").empty());
    }
}

TEST(Admission, SetcredSucceedsWhateverItIsGiven)
{
    module_data data;
    pam_stack stack({"debug", "timeout=1"});
    conversation conv;
    pam_client client(stack, "alice", conv);
    // No authentication comes before these calls, so success cannot depend on a context left by
    // one. The flags cover none, single ones and a combination with PAM_SILENT.
    for (int flags : std::vector<int>{0, PAM_ESTABLISH_CRED, PAM_DELETE_CRED | PAM_SILENT, PAM_REFRESH_CRED})
        EXPECT_EQ(pam_setcred(client.handle(), flags), PAM_SUCCESS);
}
