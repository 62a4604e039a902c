// SPDX-License-Identifier: LGPL-2.1-or-later
// Typed answers. split_data cuts "path;token" at the first ";" and leaves
// its out slots alone without one. The token thread, given the answer by
// the conversation, asks the session named by the path for its result only
// when that session is of the same user, lets a success decide the call
// with the token part as the token, and otherwise hands the whole answer to
// the daemon, byte for byte, through the pipe of SetTokenByFD. No part of
// the secret ever reaches the log, nor does the path part unless it named a
// session of the same user.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <security/pam_modules.h>

#include <vorlix/flow.h>

#include "core/context.hpp"
#include "core/event_loop.hpp"
#include "fuzz/support/fuzz.hpp"
#include "fuzz/support/peer_bus.hpp"

using namespace vorlix;

namespace {

char *const untouched = reinterpret_cast<char *>(0x5a5a5a5a);
// Put around the secret part of every answer, so that a log line holding
// any of it, cut or whole, shows.
constexpr char marker[] = "Zq7Secret";
constexpr char path_marker[] = "Zq7Path";
constexpr char session_path[] = "/org/vorlix/tavu/Authenticate1/Session/1";

void check_split(const std::string &text)
{
    char *path = untouched, *token = untouched;
    const int status = split_data(text.c_str(), &path, &token);
    const std::size_t separator = text.find(';');
    if (separator == std::string::npos) {
        FUZZ_REQUIRE(status == -1 && path == untouched && token == untouched);
        return;
    }
    FUZZ_REQUIRE(status == 0);
    FUZZ_REQUIRE(path && text.compare(0, separator, path) == 0 && std::strlen(path) == separator);
    if (separator + 1 == text.size())
        FUZZ_REQUIRE(token == nullptr);
    else
        FUZZ_REQUIRE(token && text.substr(separator + 1) == token);
    std::free(path);
    std::free(token);
}

// What the far end saw of one answer.
struct daemon_side {
    std::mutex lock;
    bool same_user = true;
    int32_t result_value = 0;
    bool asked_username = false;
    bool asked_result = false;
    bool got_token = false;
    std::string token;
};
daemon_side daemon_state;

void answer_call(sd_bus_message *call)
{
    std::lock_guard held(daemon_state.lock);
    const char *member = sd_bus_message_get_member(call);
    if (sd_bus_message_is_method_call(call, "org.freedesktop.DBus.Properties", "Get")) {
        daemon_state.asked_username = true;
        sd_bus_reply_method_return(call, "v", "s", daemon_state.same_user ? fuzz::fuzz_user : "someone-else");
    } else if (member && std::strcmp(member, "GetResult") == 0) {
        daemon_state.asked_result = true;
        sd_bus_reply_method_return(call, "i", daemon_state.result_value);
    } else if (member && std::strcmp(member, "SetTokenByFD") == 0) {
        int32_t type = 0;
        int fd = -1;
        if (sd_bus_message_read(call, "ih", &type, &fd) >= 0) {
            daemon_state.got_token = true;
            daemon_state.token = fuzz::read_frame(fd);
        }
        sd_bus_reply_method_return(call, "");
    } else {
        sd_bus_reply_method_errorf(call, "org.vorlix.fuzz.Error.Unknown", "unknown member");
    }
}

// The token thread's whole walk for one answer, on a loop like the driver's.
void run_thread(auth_ctx *ctx)
{
    pthread_t thread;
    FUZZ_REQUIRE(pthread_create(&thread, nullptr, token_thread_main, ctx) == 0);
    for (int rounds = 0; pthread_tryjoin_np(thread, nullptr) != 0; ++rounds) {
        FUZZ_REQUIRE(rounds < 200000);
        run_loop_jobs(ctx);
        FUZZ_REQUIRE(sd_bus_process(ctx->bus, nullptr) >= 0);
        wait_loop(ctx, 1000);
    }
    fuzz::sync_with_peer();
    fuzz::drain_client();
}

void check_thread(const std::string &typed, bool same_user, int32_t result_value)
{
    {
        std::lock_guard held(daemon_state.lock);
        daemon_state.same_user = same_user;
        daemon_state.result_value = result_value;
        daemon_state.asked_username = daemon_state.asked_result = daemon_state.got_token = false;
        daemon_state.token.clear();
    }
    // A marker opens the secret part and closes the answer; another one
    // marks the path part, which names a session or may as well be the
    // start of a password.
    const std::size_t separator = typed.find(';');
    const bool split = separator != std::string::npos;
    std::string path = split ? typed.substr(0, separator) : "";
    if (split)
        path = path.rfind('/', 0) == 0 ? "/" + std::string(path_marker) + path.substr(1) : path_marker + path;
    const std::string answer = split ? path + ";" + marker + typed.substr(separator + 1) + marker : marker + typed + marker;
    const std::string token_part = split ? answer.substr(path.size() + 1) : "";
    const bool markers_only_where_put = typed.find("Zq7") == std::string::npos;
    // The path part reaches the log only once it has named a session of this user.
    const bool path_may_be_logged = split && sd_bus_object_path_is_valid(path.c_str()) && same_user;

    auth_ctx *ctx = new_auth_ctx(fuzz::pam_handle());
    FUZZ_REQUIRE(ctx);
    ctx->bus = fuzz::peer_client();
    std::strcpy(ctx->session_path, session_path);
    std::strcpy(ctx->username, fuzz::fuzz_user);
    std::strcpy(ctx->prompt, "Password:");
    ctx->current_auth_type = -1;
    FUZZ_REQUIRE(open_loop(ctx));
    fuzz::conv().reset(answer, false);
    fuzz::clear_log();

    run_thread(ctx);

    std::lock_guard held(daemon_state.lock);
    const int32_t result = current_result(ctx);
    const bool other_session_decided = daemon_state.asked_result && same_user && result_value == 0;
    if (split && !path.empty())
        FUZZ_REQUIRE(daemon_state.asked_username || !daemon_state.asked_result);
    if (daemon_state.asked_result)
        FUZZ_REQUIRE(daemon_state.asked_username && same_user);
    if (other_session_decided) {
        FUZZ_REQUIRE(result == PAM_SUCCESS);
        FUZZ_REQUIRE(!daemon_state.got_token);
        // PAM_AUTHTOK is a module's item: outside a PAM call it cannot be
        // read back here, so the token stands for it.
        if (token_part.empty())
            FUZZ_REQUIRE(ctx->token == nullptr);
        else
            FUZZ_REQUIRE(ctx->token && token_part == ctx->token);
    } else {
        FUZZ_REQUIRE(result == -1);
        FUZZ_REQUIRE(daemon_state.got_token && daemon_state.token == answer);
        FUZZ_REQUIRE(ctx->token && answer == ctx->token);
    }
    if (markers_only_where_put) {
        FUZZ_REQUIRE(!fuzz::log_contains("Zq7S"));
        if (!path_may_be_logged)
            FUZZ_REQUIRE(!fuzz::log_contains(path_marker));
    }

    close_loop(ctx);
    release_loop(ctx);
    ctx->bus = nullptr;
    free_auth_ctx(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    set_debug_flag(1);
    fuzz::serve_calls(answer_call);
    return 0;
}

// Input: a flags byte (same user, result 0), then the typed answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz::input in(data, size);
    const uint8_t flags = in.byte();
    std::string typed = in.rest();
    typed = typed.substr(0, typed.find('\0'));
    check_split(typed);
    if (typed.size() <= 4096)
        check_thread(typed, !(flags & 1), (flags & 2) ? static_cast<int32_t>(flags >> 2) : 0);
    return 0;
}
