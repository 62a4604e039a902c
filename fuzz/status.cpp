// SPDX-License-Identifier: LGPL-2.1-or-later
// Status signals of a session, through the dispatch, both machines and the
// token thread, against a scripted daemon. Whatever the bodies hold: the
// result is pending or one of the flow's codes, and the first decision
// stands; a signal from anyone but the session's daemon changes nothing;
// the conversation only ever gets the flow's styles and texts that fit
// their areas; a success of the session decides success in the
// single-factor flow and a failure of a factor decides failure in the
// multi-factor flow; the prompt's answer reaches the daemon byte for byte
// and never the log.
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <security/pam_modules.h>

#include <vorlix/flow.h>

#include "core/context.hpp"
#include "core/event_loop.hpp"
#include "fuzz/support/fuzz.hpp"
#include "fuzz/support/peer_bus.hpp"

using namespace vorlix;

namespace {

// Each input builds a context, starts the single-factor or the multi-factor machine on it and
// passes up to 16 generated signals to on_status_signal. After each signal, settle runs the loop
// until the token thread has ended, and only then are the result and the shown messages compared
// with those from before. Meanwhile answer_call plays the daemon, following the shared script and
// storing the tokens it receives. Once the signals are used up, the tokens and the log are checked
// and the context is taken apart.
constexpr char session_path[] = "/org/vorlix/tavu/Authenticate1/Session/1";
// Used both as the context's daemon name and as the sender of genuine signals; the two must agree
// for a signal to count.
constexpr char daemon_sender[] = ":1.7";
// Wrapped around the typed answer so that it can be recognised in the log. The search looks for
// its first three characters only, so a shortened answer is found too.
constexpr char marker[] = "Zq7Secret";
// Index 0 is the session itself and indexes 1 to 8 are single bits; factors_from relies on these
// positions. The last two values, 3 and 0, are not single bits.
constexpr int32_t types[] = {-1, 1, 2, 4, 8, 16, 32, 64, 128, 3, 0};

// Indexed by a two-bit number from the setup byte, so there must be four entries. They cover no
// limits, an unlocked factor, locked factors with an unlock time far ahead or long past, and a
// text that is not JSON.
const char *const limit_replies[] = {
    "[]",
    R"([{"flag":1,"maxTries":5,"numFailures":2,"locked":false,"unlockTime":""}])",
    R"([{"flag":2,"maxTries":3,"numFailures":3,"locked":true,"unlockTime":"2999-01-01T00:00:00Z"},
        {"flag":1,"maxTries":5,"numFailures":5,"locked":true,"unlockTime":"2000-01-01T00:00:00Z"}])",
    "not json",
};

// Set anew for each input and read by answer_call. Both sides hold the lock while they use it.
struct daemon_script {
    std::mutex lock;
    bool refuse_start = false;
    int limits = 0;
    int32_t result_value = 1;
    std::vector<std::string> tokens;
};
daemon_script script;

// Unknown members get an error reply too, so a caller is not left waiting for an answer.
void answer_call(sd_bus_message *call)
{
    std::lock_guard held(script.lock);
    // The member name may be null, and a std::string must not be built from a null pointer.
    const std::string member = sd_bus_message_get_member(call) ? sd_bus_message_get_member(call) : "";
    if (member == "Start" && script.refuse_start) {
        sd_bus_reply_method_errorf(call, "org.vorlix.fuzz.Error.Refused", "refused");
    } else if (member == "Start" || member == "End") {
        sd_bus_reply_method_return(call, "");
    } else if (member == "GetLimits") {
        sd_bus_reply_method_return(call, "s", limit_replies[script.limits]);
    } else if (member == "GetResult") {
        sd_bus_reply_method_return(call, "i", script.result_value);
    } else if (member == "Get") {
        sd_bus_reply_method_return(call, "v", "s", fuzz::fuzz_user);
    } else if (member == "SetTokenByFD") {
        int32_t type = 0;
        int fd = -1;
        // The descriptor read from the message still belongs to the message, so it is not closed
        // here.
        if (sd_bus_message_read(call, "ih", &type, &fd) >= 0)
            script.tokens.push_back(fuzz::read_frame(fd));
        sd_bus_reply_method_return(call, "");
    } else {
        sd_bus_reply_method_errorf(call, "org.vorlix.fuzz.Error.Unknown", "unknown member");
    }
}

// Runs the loop, as the driver does, until the token thread has finished.
void settle(auth_ctx *ctx)
{
    // pthread_tryjoin_np returns 0 once the thread has ended and been joined. A blocking join
    // would leave the loop's jobs and the bus unserved while the thread still runs.
    for (int rounds = 0; ctx->token_thread && pthread_tryjoin_np(ctx->token_thread, nullptr) != 0; ++rounds) {
        // Turns a thread that never ends into a reported failure instead of a hang.
        FUZZ_REQUIRE(rounds < 200000);
        run_loop_jobs(ctx);
        FUZZ_REQUIRE(sd_bus_process(ctx->bus, nullptr) >= 0);
        wait_loop(ctx, 1000);
    }
    // A joined thread must not be joined again; the zero also makes the next settle skip the loop.
    ctx->token_thread = 0;
    fuzz::sync_with_peer();
    fuzz::drain_client();
}

// The shape byte holds three choices: the low four bits the sender, bit 0x10 a second piece of
// text, the top three bits the form of the body. For example, 0xdf means a foreign sender, two
// pieces of text and form 6, a body without the text. The caller owns the returned message.
sd_bus_message *status_signal(fuzz::input &in, bool &from_daemon, int32_t &type, int32_t &code, std::string &text)
{
    const uint8_t shape = in.byte();
    from_daemon = (shape & 0x0f) != 0x0f;
    const uint8_t pick = in.byte();
    // Most picks choose from the table: 12 % 11 is 1, which gives type 1. From 0xf0 upwards the
    // type is a free 32-bit number.
    type = pick < 0xf0 ? types[pick % (sizeof types / sizeof types[0])] : in.int32();
    // The remainder keeps its sign, so codes run from -11 to 11; a byte of 0xff gives -1.
    code = static_cast<int8_t>(in.byte()) % 12;
    text = in.text(255);
    if (shape & 0x10)
        text += in.text(255);
    // The body is built from c_str(), which ends at the first NUL. Cutting here keeps text equal
    // to what is sent, as check_shown compares the two.
    text = text.substr(0, text.find('\0'));

    sd_bus_message *signal = fuzz::new_signal(session_path, "org.vorlix.tavu.Authenticate1.Session", "Status");
    switch (shape >> 5) {
    case 6: sd_bus_message_append(signal, "ii", type, code); break;
    case 7: sd_bus_message_append(signal, "s", "iis"); break;
    default:
        // D-Bus strings must be valid UTF-8. When the append fails, the two numbers may already be
        // in the message, so a new one is started, and text is changed to match it.
        if (sd_bus_message_append(signal, "iis", type, code, text.c_str()) < 0) {
            text = "not utf-8";
            sd_bus_message_unref(signal);
            signal = fuzz::new_signal(session_path, "org.vorlix.tavu.Authenticate1.Session", "Status");
            sd_bus_message_append(signal, "iis", type, code, text.c_str());
        }
    }
    // The sender has to be set before the message is sealed, since a sealed message can no longer
    // be changed.
    FUZZ_REQUIRE(sd_bus_message_set_sender(signal, from_daemon ? daemon_sender : ":1.99") >= 0);
    fuzz::seal(signal);
    // From here on the flag also requires a complete body, so a malformed signal from the daemon
    // is held to the same rule as a foreign one: it must change nothing.
    from_daemon = from_daemon && (shape >> 5) < 6;
    return signal;
}

// Builds zero to four factors. With none, order and items stay null from calloc, which std::free
// accepts at the end of the run.
factors_state *factors_from(fuzz::input &in, bool mfa)
{
    auto *factors = static_cast<factors_state *>(std::calloc(1, sizeof(factors_state)));
    factors->is_mfa = mfa;
    const int count = in.byte() % 5;
    if (count == 0)
        return factors;
    factors->count = count;
    factors->order = static_cast<int32_t *>(std::calloc(static_cast<std::size_t>(count), sizeof(int32_t)));
    factors->items = static_cast<factor_info *>(std::calloc(static_cast<std::size_t>(count), sizeof(factor_info)));
    for (int i = 0; i < count; ++i) {
        // Picks from the single-bit types only; two factors may get the same one. With three
        // factors the second field runs 3, 2, 1 while order stays 0, 1, 2.
        factors->items[i] = {types[1 + in.byte() % 8], count - i, 0, 1};
        factors->order[i] = i;
    }
    return factors;
}

// The daemon's own message may be shown unchanged, whatever its length;
// every text the module builds fits its area.
void check_shown(const std::vector<std::pair<int, std::string>> &shown, std::size_t from, const auth_ctx *ctx,
                 const std::string &message)
{
    for (std::size_t i = from; i < shown.size(); ++i) {
        const auto &[style, text] = shown[i];
        // PAM_PROMPT_ECHO_ON is missing on purpose from the accepted styles: an answer must not be
        // visible while it is typed.
        FUZZ_REQUIRE(style == PAM_PROMPT_ECHO_OFF || style == PAM_ERROR_MSG || style == PAM_TEXT_INFO);
        FUZZ_REQUIRE(text.size() <= 255 || (style == PAM_TEXT_INFO && text == message));
        if (style == PAM_PROMPT_ECHO_OFF)
            FUZZ_REQUIRE(text == ctx->prompt);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    set_debug_flag(1);
    fuzz::serve_calls(answer_call);
    return 0;
}

// Input: a setup byte (machine, terminal, daemon script), the factors, the
// typed answer, then the signals.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz::input in(data, size);
    // For example, 0x2e selects the single-factor machine, a refused Start, limit reply 1 and a
    // GetResult value of 0.
    const uint8_t setup = in.byte();
    const bool mfa = setup & 1;
    {
        std::lock_guard held(script.lock);
        script.refuse_start = (setup & 0x06) == 0x06;
        script.limits = (setup >> 3) & 3;
        script.result_value = (setup & 0x20) ? 0 : 1;
        script.tokens.clear();
    }
    auth_ctx *ctx = new_auth_ctx(fuzz::pam_handle());
    FUZZ_REQUIRE(ctx);
    ctx->bus = fuzz::peer_client();
    std::strcpy(ctx->session_path, session_path);
    std::strcpy(ctx->username, fuzz::fuzz_user);
    // The signals are handed over directly with a made-up sender, so the name they are matched
    // against is filled in by hand.
    std::strcpy(module_state(ctx).daemon_unique_name, daemon_sender);
    if (setup & 0x40)
        ctx->saved_tty = static_cast<termios *>(std::calloc(1, sizeof(termios)));
    ctx->factors = factors_from(in, mfa);
    FUZZ_REQUIRE(open_loop(ctx));

    std::string typed = in.text(255);
    typed = typed.substr(0, typed.find('\0'));
    const std::size_t separator = typed.find(';');
    // The marker goes on both sides of the answer, but text up to a semicolon stays in front as
    // typed: "ab" becomes "Zq7SecretabZq7Secret", and "2;ab" becomes "2;Zq7SecretabZq7Secret".
    const std::string answer = separator == std::string::npos
                                   ? marker + typed + marker
                                   : typed.substr(0, separator + 1) + marker + typed.substr(separator + 1) + marker;
    fuzz::conv().reset(answer, setup & 0x80);
    // Lines from an earlier input would otherwise be searched for this input's answer.
    fuzz::clear_log();

    if (mfa)
        mfa_start_verify(ctx, 0, 60000);
    else
        sfa_start_verify(ctx, 0, 60000);
    fuzz::drain_client();

    std::vector<std::string> texts;
    for (int signals = 0; in.left() && signals < 16; ++signals) {
        bool from_daemon = false;
        int32_t type = 0, code = 0;
        std::string text;
        sd_bus_message *signal = status_signal(in, from_daemon, type, code, text);
        texts.push_back(text);
        const int32_t before = current_result(ctx);
        const std::size_t shown_before = fuzz::conv().messages().size();

        FUZZ_REQUIRE(on_status_signal(signal, ctx, nullptr) == 0);
        // The result and the messages may still change while the token thread runs, so they are
        // read only after it has ended.
        settle(ctx);
        sd_bus_message_unref(signal);

        const int32_t after = current_result(ctx);
        const auto shown = fuzz::conv().messages();
        check_shown(shown, shown_before, ctx, text);
        FUZZ_REQUIRE(after == -1 || after == PAM_SUCCESS || after == PAM_AUTH_ERR || after == PAM_ABORT);
        // -1 means pending; once another value is set, later signals must not replace it.
        if (before != -1)
            FUZZ_REQUIRE(after == before);
        FUZZ_REQUIRE(ctx->failed_count >= 0 && ctx->failed_count <= VORLIX_LIMIT_SLOTS);
        FUZZ_REQUIRE(std::memchr(ctx->prompt, 0, sizeof ctx->prompt));
        if (!from_daemon) {
            FUZZ_REQUIRE(after == before && shown.size() == shown_before);
            continue;
        }
        // In the single-factor flow, code 0 for type -1 ends a pending session with success and
        // exactly one message.
        if (before == -1 && !mfa && code == 0 && type == -1) {
            FUZZ_REQUIRE(after == PAM_SUCCESS);
            FUZZ_REQUIRE(shown.size() == shown_before + 1 && shown.back().first == PAM_TEXT_INFO &&
                         shown.back().second == "Verification successful");
        }
        // The type need not belong to one of the context's factors: a failure with type 3 or 0
        // decides as well.
        if (before == -1 && mfa && code == 1 && type != -1) {
            FUZZ_REQUIRE(after == PAM_AUTH_ERR);
            FUZZ_REQUIRE(shown.size() == shown_before + 1 && shown.back().first == PAM_ERROR_MSG);
        }
    }

    {
        std::lock_guard held(script.lock);
        // An empty list passes, since a run may end without a token being sent.
        for (const std::string &token : script.tokens)
            FUZZ_REQUIRE(token == answer);
    }
    // If the typed text or a signal's text already contains the searched characters, a hit in the
    // log would prove nothing, so the search is skipped.
    bool marker_elsewhere = typed.find("Zq7") != std::string::npos;
    for (const std::string &text : texts)
        marker_elsewhere = marker_elsewhere || text.find("Zq7") != std::string::npos;
    if (!marker_elsewhere)
        FUZZ_REQUIRE(!fuzz::log_contains("Zq7"));

    close_loop(ctx);
    release_loop(ctx);
    // The arrays go before the structure that holds their pointers.
    std::free(ctx->factors->order);
    std::free(ctx->factors->items);
    std::free(ctx->factors);
    std::free(ctx->saved_tty);
    // The connection comes from the fuzz peer and not from this context, so it is detached before
    // the context is freed.
    ctx->bus = nullptr;
    free_auth_ctx(ctx);
    return 0;
}
