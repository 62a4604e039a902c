// SPDX-License-Identifier: LGPL-2.1-or-later
// The token thread within whole attempts: what happens to the answer, and
// how the thread is stopped when the attempt ends while it waits.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/unique_fd.hpp"
#include "tests/attempt/attempt.hpp"
#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/descriptors.hpp"
#include "tests/harness/process.hpp"

using namespace vorlix::test;
using namespace std::string_literals;
using testing::ElementsAre;

namespace {

std::string with_prepared(const std::string &user, int result)
{
    return daemon_scenario().user("alice", "pw").user("bob", "bw").session(prepared_path, user, result);
}

// A conversation whose prompt waits, at a cancellation point, until the
// test ends: a user who never answers.
struct silent_user {
    silent_user()
    {
        int ends[2];
        if (pipe(ends) != 0)
            throw std::runtime_error("pipe failed");
        never_written.reset(ends[0]);
        writer.reset(ends[1]);
        conv.on_prompt = [this](const conv_message &) -> std::optional<std::string> {
            char c;
            (void)!read(never_written.get(), &c, 1);
            return std::nullopt;
        };
    }
    vorlix::unique_fd never_written, writer;
    conversation conv;
};

}  // namespace

TEST(TokenThread, WhatBecomesOfTheAnswer)
{
    struct answer_case {
        const char *name;
        std::string scenario;
        std::string answer;
        int result;
        std::optional<std::string> authtok;
        std::optional<std::string> sent;  // what SetTokenByFD carried, if it was called
        bool asked_result;                // GetResult was called on the prepared session
    } cases[] = {
        {"a plain answer", with_prepared("alice", 0), "pw", PAM_SUCCESS, "pw", "pw", false},
        {"a session of the same user that succeeded", with_prepared("alice", 0), prepared_path + ";tok"s, PAM_SUCCESS,
         "tok", std::nullopt, true},
        {"nothing after the separator", with_prepared("alice", 0), prepared_path + ";"s, PAM_SUCCESS, std::nullopt,
         std::nullopt, true},
        {"a session that failed", with_prepared("alice", 1), prepared_path + ";tok"s, PAM_AUTH_ERR, std::nullopt,
         prepared_path + ";tok"s, true},
        {"a session of another user", with_prepared("bob", 0), prepared_path + ";tok"s, PAM_AUTH_ERR, std::nullopt,
         prepared_path + ";tok"s, false},
        {"an empty path", with_prepared("alice", 0), ";tok", PAM_AUTH_ERR, std::nullopt, ";tok", false},
        {"a path that is no object path", with_prepared("alice", 0), "not a path;pw", PAM_AUTH_ERR, std::nullopt,
         "not a path;pw", false},
        // An empty text is an answer all the same.
        {"an empty answer", with_prepared("alice", 0), "", PAM_AUTH_ERR, std::nullopt, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(c.scenario, "lock");
        attempt_result got = setup.run("alice", {c.answer});
        EXPECT_EQ(got.result, c.result) << setup.log.dump() << setup.daemon->dump();
        EXPECT_EQ(got.authtok, c.authtok);
        auto sent = setup.daemon->calls("SetTokenByFD");
        if (c.sent) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].text("token"), *c.sent);
            EXPECT_EQ(sent[0].int_arg(0), -1);
        } else {
            EXPECT_TRUE(sent.empty());
        }
        bool asked = false;
        for (auto &call : setup.daemon->calls("GetResult"))
            asked = asked || call.path == prepared_path;
        EXPECT_EQ(asked, c.asked_result);
        // The answer is a secret: never in the log.
        if (!c.answer.empty()) {
            EXPECT_TRUE(setup.log.containing(c.answer).empty()) << setup.log.dump();
        }
    }
}

// The prompt gets no answer: the user cancels it (the conversation fails),
// or the conversation succeeds without a text (libpam_misc's at Ctrl-D, a
// host's cancel button). Either way the attempt ends at once, long before
// the daemon's verdict would be overdue: the session is ended and nothing
// is sent as a token.
TEST(TokenThread, APromptWithoutAnAnswerEndsTheAttempt)
{
    struct unanswered_case {
        const char *name;
        conversation::unanswered answer;
        const char *line;
        int level;
    } cases[] = {
        {"the conversation fails", conversation::unanswered::fails, "in style 1 Cannot get pam module conv : ",
         LOG_ERR},
        {"no response", conversation::unanswered::no_response, "in style 1 the conversation gave no answer",
         LOG_NOTICE},
        {"a response without text", conversation::unanswered::no_text, "in style 1 the conversation gave no answer",
         LOG_NOTICE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attempt_setup setup(R"({"users": {"alice": {"password": "pw"}}})", "lock");
        conversation conv;
        conv.without_answer = c.answer;
        const auto start = std::chrono::steady_clock::now();
        attempt_result got = setup.run("alice", conv);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(got.result, PAM_ABORT);
        const auto lines = setup.log.containing(c.line);
        ASSERT_EQ(lines.size(), 1u) << setup.log.dump();
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_TRUE(setup.daemon->calls("SetTokenByFD").empty());
        EXPECT_EQ(setup.daemon->wait_for("End").int_arg(0), -1);
    }
}

TEST(TokenThread, ASecondPromptWhileTheFirstIsOpenEndsTheAttempt)
{
    attempt_setup setup(R"({"users": {"alice": {"password": "pw"}}, "status": {"start": {"extend": [
        {"type": -1, "code": 7, "msg": "Password", "delay_ms": 200}]}}})",
                        "lock");
    silent_user user;
    attempt_result got = setup.run("alice", user.conv);
    EXPECT_EQ(got.result, PAM_ABORT);
    EXPECT_TRUE(setup.log.has("more then one token thread!", LOG_ERR)) << setup.log.dump();
}

// Another method decides while the prompt is open: the teardown stops the
// thread waiting in the conversation, and nothing of it is left.
TEST(TokenThread, AnAttemptDecidedWhileThePromptIsOpen)
{
    const std::size_t descriptors = descriptor_count(), threads = running_threads();
    {
        attempt_setup setup(R"({"users": {"alice": {"password": "pw", "factors": [{"type": 1}, {"type": 2}]}},
            "status": {"start": {"extend": [{"type": 2, "code": 0, "delay_ms": 300},
                                            {"type": -1, "code": 0, "delay_ms": 300}]}}})",
                            "lock");
        silent_user user;
        auto started = std::chrono::steady_clock::now();
        attempt_result got = setup.run("alice", user.conv);
        EXPECT_EQ(got.result, PAM_SUCCESS) << setup.log.dump();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_TRUE(setup.log.containing("kill child thread:").size() == 1) << setup.log.dump();
        EXPECT_TRUE(setup.daemon->calls("SetTokenByFD").empty());
    }
    EXPECT_EQ(running_threads(), threads);
    EXPECT_EQ(descriptor_count(), descriptors);
}

// The attempt fails while the thread waits for another session's result.
TEST(TokenThread, AnAttemptDecidedWhileAResultIsAwaited)
{
    const std::size_t descriptors = descriptor_count(), threads = running_threads();
    {
        const json_value failure = status_signal(1, -1).set("delay_ms", 500);
        attempt_setup setup(daemon_scenario()
                                .user("alice", "pw")
                                .session(prepared_path, "alice", 0)
                                .reply("GetResult", no_reply())
                                .status("start", json_object_of({{"extend", json_array({failure})}})),
                            "lock");
        attempt_result got = setup.run("alice", {prepared_path + ";tok"s});
        EXPECT_EQ(got.result, PAM_AUTH_ERR) << setup.log.dump();
        EXPECT_EQ(setup.daemon->calls("GetResult").size(), 1u);
        EXPECT_EQ(got.authtok, std::nullopt);
    }
    EXPECT_EQ(running_threads(), threads);
    EXPECT_EQ(descriptor_count(), descriptors);
}

TEST(TokenThread, TheDaemonVanishingWhileThePromptIsOpen)
{
    attempt_setup setup(R"({"users": {"alice": {"password": "pw"}}})", "lock");
    silent_user user;
    conversation conv;
    conv.on_prompt = [&](const conv_message &message) {
        // The module stops this thread as soon as it notices; the daemon's
        // end must be complete by then.
        int state;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
        setup.daemon->kill();
        pthread_setcancelstate(state, nullptr);
        return user.conv.on_prompt(message);
    };
    auto started = std::chrono::steady_clock::now();
    attempt_result got = setup.run("alice", conv);
    EXPECT_EQ(got.result, PAM_ABORT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(setup.log.containing("the authentication daemon ").size(), 1u) << setup.log.dump();
}

// Another peer of the bus, unprivileged, sends the module's connection a
// Status signal of its own: it decides nothing.
TEST(TokenThread, AForgedStatusDoesNotDecideTheAttempt)
{
    attempt_setup setup(R"({"users": {"alice": {"password": "pw"}}})", "lock");
    conversation conv;
    conv.on_prompt = [&](const conv_message &) -> std::optional<std::string> {
        auto start = setup.daemon->wait_for("Start");
        auto forged = run({.argv = {VORLIX_FORGE_STATUS, start.sender, start.path,
                                    "org.vorlix.tavu.Authenticate1.Session", "-1", "0", ""},
                           .uid = nobody_uid()});
        EXPECT_EQ(forged.code, 0) << forged.err;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return "wrong";
    };
    // The match names the daemon's unique name: the forged signal never
    // reaches the handler, and the wrong password decides.
    attempt_result got = setup.run("alice", conv);
    EXPECT_EQ(got.result, PAM_AUTH_ERR) << setup.log.dump();
}
