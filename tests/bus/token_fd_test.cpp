// SPDX-License-Identifier: LGPL-2.1-or-later
// Token delivery through a pipe: the frame as the daemon read it, the
// limits of a pipe, and every descriptor closed again, kept from children.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <vorlix/bus.h>

#include "common/unique_fd.hpp"
#include "tests/bus/bus_client_fixture.hpp"
#include "tests/harness/descriptors.hpp"
#include "tests/harness/temp_dir.hpp"

using namespace vorlix::test;
using namespace vorlix::test::bus;

namespace {

std::string hex(const std::string &bytes)
{
    std::string out;
    char two[3];
    // The byte must be unsigned: where char is signed, 0xc3 would be widened to ffffffc3 and cut
    // to "ff" by the three-byte buffer.
    for (unsigned char byte : bytes) {
        std::snprintf(two, sizeof two, "%02x", byte);
        out += two;
    }
    return out;
}

// Descriptors that are open now and were not in before.
std::map<int, std::string> opened_since(const std::map<int, std::string> &before)
{
    std::map<int, std::string> out;
    for (const auto &[fd, target] : descriptor_targets()) {
        auto found = before.find(fd);
        // A number that was closed and opened again on something else counts as new, so a pipe
        // cannot hide behind a reused descriptor number.
        if (found == before.end() || found->second != target)
            out[fd] = target;
    }
    return out;
}

// Gives failure messages one line per descriptor, or "(none)" so that an empty map is still
// visible.
std::string describe(const std::map<int, std::string> &fds)
{
    std::string out;
    for (const auto &[fd, target] : fds)
        out += std::to_string(fd) + " -> " + target + "\n";
    return out.empty() ? "(none)" : out;
}

bool has_line_with_number(const log_capture &log, std::size_t number)
{
    // Matches the number only when no digit touches it: 33 is found in "length 33" but not in
    // "133" or "330".
    const std::regex word("(^|[^0-9])" + std::to_string(number) + "([^0-9]|$)");
    for (const log_line &line : log.lines())
        if (std::regex_search(line.text, word))
            return true;
    return false;
}

// Measures descriptors against a snapshot taken once the connection is up, so what a test finds
// beyond it was opened by the call. Tests begin with start_with instead of start, or the snapshot
// would be empty or out of date.
class TokenPipe : public bus_client_test {
protected:
    // Sends token and handles the connection until the reply closed the
    // pipe; the daemon's record of the call.
    daemon_record deliver(int auth_type, const std::string &token)
    {
        EXPECT_EQ(dbus_method_setTokenByFD(ctx(), prepared_path, auth_type, token.c_str()), 1) << log.dump();
        daemon_record call = daemon->wait_for("SetTokenByFD");
        EXPECT_TRUE(client->process_until([&] {
            // Both conditions are needed: the daemon records its reply before the client has
            // necessarily handled it, and a closed pipe alone would not show that a reply was
            // sent.
            return replied(call.seq) && pipe_closed();
        })) << describe(opened_since(baseline)) << daemon->dump();
        return call;
    }

    bool replied(int64_t seq) const
    {
        // Matches the reply to this call by its sequence number, so a reply to another call does
        // not count.
        for (const daemon_record &record : daemon->records())
            if (record.kind == "reply" && record.number("reply_to") == seq)
                return true;
        return false;
    }

    bool pipe_closed() const
    {
        // Either end being open is enough to say no. The link text of a pipe descriptor begins
        // with "pipe:", and rfind from position 0 tests for exactly that beginning.
        for (const auto &[fd, target] : opened_since(baseline))
            if (target.rfind("pipe:", 0) == 0)
                return false;
        return true;
    }

    void start_with(const std::string &scenario_text = alice_scenario())
    {
        start(scenario_text);
        // Taken after the start, so the descriptors of the connection and the harness belong to
        // the baseline and are not reported as new.
        baseline = descriptor_targets();
    }

    std::map<int, std::string> baseline;
};

TEST_F(TokenPipe, DaemonReadsLengthAndBytes)
{
    // 200000 bytes exceed the usual 64 KiB pipe buffer, so the frame does not fit unless the pipe
    // is enlarged or drained. The repeating alphabet makes a lost or shifted piece visible.
    const std::string large = [] {
        std::string text(200000, '\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + i % 26);
        return text;
    }();
    struct frame_case {
        const char *name;
        int auth_type;
        std::string token;
        // Four bytes of length, most significant first, then the token. "abc" gives 00000003
        // 616263; the UTF-8 token has five characters but 8 bytes, so its length is 8; 200000 is
        // 0x30d40.
        std::string frame_hex;
    } cases[] = {
        {"three bytes", 1, "abc", "00000003616263"},
        {"an empty token", 1, "", "00000000"},
        {"a UTF-8 token counts bytes", 16, "p\xc3\xa4ss\xe2\x82\xac", "0000000870c3a47373e282ac"},
        {"larger than a default pipe buffer", 8, large, "00030d40" + hex(large)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start_with();
        daemon_record call = deliver(c.auth_type, c.token);
        EXPECT_EQ(call.path, prepared_path);
        EXPECT_EQ(call.int_arg(0), c.auth_type);
        // Checked ahead of the contents so that a frame the daemon could not read is reported with
        // its reason.
        EXPECT_FALSE(call.has("frame_error")) << call.text("frame_error");
        EXPECT_EQ(call.text("frame_hex"), c.frame_hex);
        EXPECT_EQ(call.text("token"), c.token);
        EXPECT_EQ(texts_at(log, LOG_ERR), std::vector<std::string>{}) << log.dump();
    }
}

// The token length the kernel cannot give a pipe room for, from 64 MiB + 1
// up: a process with CAP_SYS_RESOURCE may grow a pipe past
// /proc/sys/fs/pipe-max-size.
std::size_t unfit_token_length()
{
    // Tries 2^26+1, 2^27+3, 2^28+7 and 2^29+15 and stops before reaching 1 GiB, which also keeps
    // the frame size within an int.
    for (std::size_t length = (64u << 20) + 1; length < (1u << 30); length = length * 2 + 1) {
        int ends[2];
        // 0 means that no length was found, as it does after the loop; the caller turns it into a
        // failed assertion.
        if (pipe2(ends, O_CLOEXEC) != 0)
            return 0;
        // The owners close both ends at the end of each round, so probing leaves nothing open.
        vorlix::unique_fd read_end(ends[0]), write_end(ends[1]);
        const std::size_t frame = length + 4;
        // The kernel rounds the request up and returns the size it really set, or a negative value
        // on refusal. The frame is the token plus its 4-byte length.
        const int size = fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(frame));
        if (size < 0 || static_cast<std::size_t>(size) < frame)
            return length;
    }
    return 0;
}

TEST_F(TokenPipe, FrameThatCannotFitIsRefusedAtOnce)
{
    const std::size_t length = unfit_token_length();
    ASSERT_GT(length, 0u) << "every size up to 1 GiB fits a pipe here";
    // With debug lines on, the checks for the token and its length below cover those lines as
    // well.
    set_debug_flag(1);
    start_with();
    const std::string token(length, 'x');
    const auto begun = std::chrono::steady_clock::now();
    // Nothing reads the pipe before the call is sent: a blocking write would never return.
    alarm(60);
    EXPECT_EQ(dbus_method_setTokenByFD(ctx(), prepared_path, 1, token.c_str()), 0);
    alarm(0);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);

    const std::vector<std::string> errors = texts_at(log, LOG_ERR);
    ASSERT_EQ(errors.size(), 1u) << log.dump();
    const std::string reason = std::strerror(EMSGSIZE);
    // Either stage may report the failure, the length or the data, but the reason must be EMSGSIZE
    // in both.
    EXPECT_TRUE(errors[0] == "Failed to write password length for auth_type 1: " + reason ||
                errors[0] == "Failed to write password data for auth_type 1: " + reason)
        << errors[0];
    EXPECT_TRUE(texts_containing(log, token.substr(0, 16)).empty()) << log.dump();
    EXPECT_FALSE(has_line_with_number(log, length)) << log.dump();
    EXPECT_EQ(opened_since(baseline), (std::map<int, std::string>{}));
    // Gives a call that had been queued by mistake the time to go out before the daemon's record
    // is searched for one.
    client->process_for(50ms);
    EXPECT_EQ(daemon->calls("SetTokenByFD").size(), 0u) << daemon->dump();
}

TEST_F(TokenPipe, MissingPartsAreRefused)
{
    struct missing_case {
        const char *name;
        bool pam_handle;
        bool bus;
        const char *path;
        const char *token;
        // Also the number of lines expected at every level together: without a PAM handle the
        // refusal leaves no line at all.
        std::vector<std::string> errors;
    } cases[] = {
        {"no path", true, true, nullptr, "pw", {"SetTokenByFD: invalid parameters"}},
        {"no token", true, true, prepared_path, nullptr, {"SetTokenByFD: invalid parameters"}},
        {"no connection", true, false, prepared_path, "pw", {"SetTokenByFD: invalid parameters"}},
        {"no path and no PAM handle to log through", false, true, nullptr, "pw", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start_with();
        // Parts are removed after the start, because the start is what sets up the connection and
        // the context.
        if (!c.bus)
            client->disconnect();
        if (!c.pam_handle)
            ctx()->pamh = nullptr;
        EXPECT_EQ(dbus_method_setTokenByFD(ctx(), c.path, 1, c.token), 0);
        EXPECT_EQ(texts_at(log, LOG_ERR), c.errors) << log.dump();
        EXPECT_EQ(log.lines().size(), c.errors.size()) << log.dump();
        EXPECT_EQ(opened_since(baseline), (std::map<int, std::string>{}));
        EXPECT_EQ(daemon->calls("SetTokenByFD").size(), 0u);
    }
    // A null context must be refused as well, and it offers nothing to log through.
    EXPECT_EQ(dbus_method_setTokenByFD(nullptr, prepared_path, 1, "pw"), 0);
}

// Every way the pipe's life can end closes both of its ends.
TEST_F(TokenPipe, NoDescriptorOutlivesTheCall)
{
    struct ending_case {
        const char *name;
        std::string scenario;
        std::string token;
        bool wait_for_reply;  // otherwise the connection is closed with the reply pending
    } cases[] = {
        {"a success", alice_scenario(), "pw", true},
        {"a wrong token", alice_scenario(), "not the password", true},
        {"an error reply",
         alice_scenario().reply("SetTokenByFD", error_reply("org.vorlix.tavu.Error.InvalidToken", "bad frame")), "pw",
         true},
        {"the connection closed before the reply", alice_scenario().reply("SetTokenByFD", no_reply()), "pw", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Disconnecting also closes the connection, so that case is compared with the state before
        // it existed rather than with baseline.
        const std::map<int, std::string> before_connection = descriptor_targets();
        start_with(c.scenario);
        if (c.wait_for_reply) {
            // A wrong token or an error reply still counts as delivered: the send returns 1, and
            // the arriving reply is what closes the pipe.
            deliver(1, c.token);
            EXPECT_EQ(opened_since(baseline), (std::map<int, std::string>{}));
        } else {
            ASSERT_EQ(dbus_method_setTokenByFD(ctx(), prepared_path, 1, c.token.c_str()), 1);
            daemon_record call = daemon->wait_for("SetTokenByFD");
            EXPECT_EQ(call.text("token"), c.token);
            client->process_for(50ms);
            // Without an open pipe at this point, the check after disconnecting would prove
            // nothing.
            EXPECT_FALSE(pipe_closed()) << "the pending call holds the pipe";
            client->disconnect();
            EXPECT_EQ(opened_since(before_connection), (std::map<int, std::string>{}));
        }
        // Ends the case completely, so that the next one takes its first snapshot without
        // leftovers from this one.
        stop();
    }
}

TEST_F(TokenPipe, ChildrenDoNotInheritThePipe)
{
    // Leaving the call unanswered keeps the pipe open while the child is started.
    start_with(alice_scenario().reply("SetTokenByFD", no_reply()));
    ASSERT_EQ(dbus_method_setTokenByFD(ctx(), prepared_path, 1, "pw"), 1);
    daemon->wait_for("SetTokenByFD");
    std::vector<std::string> pipes;
    for (const auto &[fd, target] : opened_since(baseline))
        if (target.rfind("pipe:", 0) == 0)
            pipes.push_back(target);
    ASSERT_FALSE(pipes.empty()) << "the pending call holds no pipe";

    // A child as any program of the caller's would start one: fork and
    // exec, with nothing closed in between.
    temp_dir dir;
    const std::string listing = dir.file("fds");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int out = open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0)
            _exit(126);
        // After the exec, ls lists its own descriptors, which are those that survived
        // close-on-exec.
        execl("/bin/ls", "ls", "-l", "/proc/self/fd/", static_cast<char *>(nullptr));
        // Reached only if the exec failed. _exit leaves without running the test program's exit
        // handlers in the child, and 126 and 127 tell the two failures apart.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string seen = read_file(listing);
    // The descriptor ls holds on the directory it is reading appears as a /proc/ link, which
    // proves that the listing shows targets; an empty one would pass the search below.
    ASSERT_NE(seen.find("/proc/"), std::string::npos) << seen;
    for (const std::string &pipe : pipes)
        EXPECT_EQ(seen.find(pipe), std::string::npos) << pipe << " in the child:\n" << seen;
}

TEST_F(TokenPipe, LogNeverCarriesTheToken)
{
    set_debug_flag(1);
    // The length is searched for as a number too, so it has to be one that other lines do not
    // contain; a one-byte token would collide with an auth_type of 1.
    const std::string token = "correct horse battery staple 0x7f";  // 33 bytes
    struct logged_case {
        const char *name;
        std::string scenario;
    } cases[] = {
        {"a reply", alice_scenario()},
        {"an error reply",
         alice_scenario().reply("SetTokenByFD", error_reply("org.vorlix.tavu.Error.InvalidToken", "bad frame"))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start_with(c.scenario);
        daemon_record call = deliver(1, token);
        EXPECT_EQ(call.text("token"), token);
        // Searching for one word from the middle also catches a line that carries just a part of
        // the token.
        EXPECT_TRUE(texts_containing(log, "horse").empty()) << log.dump();
        EXPECT_FALSE(has_line_with_number(log, token.size())) << log.dump();
    }
}

}  // namespace
