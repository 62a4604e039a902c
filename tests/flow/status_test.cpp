// SPDX-License-Identifier: LGPL-2.1-or-later
// The Status dispatcher with real signals: the test daemon emits them from
// its own connection, the context's connection receives them through the
// module's own subscription, and the test runs the connection.
#include <security/pam_appl.h>
#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include <vorlix/bus.h>
#include <vorlix/flow.h>

#include "bus/handles.hpp"
#include "tests/flow/bus_flow_fixture.hpp"
#include "core/context.hpp"
#include "tests/harness/process.hpp"

using namespace vorlix::test;
using namespace vorlix::test::flow;
using vorlix::module_state;

namespace {

// A bare JSON member, name and value without outer braces, for start_daemon to place in its
// scenario.
constexpr char alice[] = R"("alice": {"factors": [{"type": 1}, {"type": 2}]})";

// Sends signals over a real bus. A test emits one from the daemon, runs the context's connection
// until the log or the result shows that it was handled, and then checks the result and the shown
// texts.
class StatusSignal : public bus_flow_test {
protected:
    // The daemon, and the module's subscription to the session's signals.
    void subscribe()
    {
        // The daemon has to be running before the subscription is made, since the module listens
        // to that daemon's signals.
        start_daemon(alice);
        ASSERT_GE(listen_dbus_signal(ctx.get(), on_status_signal), 0);
    }

    // Both kinds get the same two factors; only the is_mfa mark differs, so it alone decides which
    // machine is called.
    void kind(bool is_mfa) { ctx.set_factors(is_mfa, {{1, 1, 1, 1}, {2, 1, 0, 1}}, {0, 1}); }

    // Runs the connection until a machine has dealt with a signal.
    bool dealt(std::size_t count = 1)
    {
        // This part of the line is common to both machines. Lines are counted from the last
        // log.clear(), so a caller that has not reset in between must ask for a higher count.
        return ctx.process_until([&] { return log.containing("_signal_deal, signalCode is ").size() >= count; });
    }

    bool decided()
    {
        // A result of -1 means undecided; any other value ends the wait.
        return ctx.process_until([&] { return result_now() != -1; });
    }

    // The token thread can decide the session too, so the result is read atomically, with acquire
    // order, and not as a plain field.
    int result_now() { return __atomic_load_n(&ctx->result, __ATOMIC_ACQUIRE); }

    // Clears the decision, the texts and the log. The factor list, the token and the recorded
    // method failures stay, so the order of rows can matter.
    void reset()
    {
        ctx->result = -1;
        clear_shown();
        log.clear();
    }
};

struct dispatch_row {
    const char *name;
    // The row with no value has to come first: kind() stores a list that later rows keep, and
    // reset() does not take it away.
    std::optional<bool> is_mfa;  // none: no factor list
    int type;
    int code;
    const char *machine;
    int result;
    shown_texts shown;
};

TEST_F(StatusSignal, DispatchesByKindOfSession)
{
    subscribe();
    // The same signal gives different results by kind: a failed session decides for a single
    // factor but not for several, and a failed method the reverse. The 5 chances were fetched over
    // the bus, since limits never read would give "only one chance left". The single-factor
    // session failure stands before the failure of type 2, because a fingerprint recorded first
    // would be named in place of the password.
    const dispatch_row rows[] = {
        {"no factor list, verified", std::nullopt, -1, 0, "sfa", 0, {info("Verification successful")}},
        {"single factor, verified", false, -1, 0, "sfa", 0, {info("Verification successful")}},
        {"multi-factor, verified", true, -1, 0, "mfa", 0, {}},
        {"single factor, failed", false, -1, 1, "sfa", PAM_AUTH_ERR,
         {error("Password verification failed, 5 chances left")}},
        {"multi-factor, failed", true, -1, 1, "mfa", -1, {}},
        {"single factor, a method failed", false, 2, 1, "sfa", -1, {}},
        {"multi-factor, a method failed", true, 2, 1, "mfa", PAM_AUTH_ERR, {error("Fingerprint verification failed")}},
    };
    for (const dispatch_row &row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        if (row.is_mfa)
            kind(*row.is_mfa);
        daemon->emit(session_path, row.type, row.code, "");
        // Waits for the machine's log line and not for a result, because two of the rows leave the
        // result at -1.
        ASSERT_TRUE(dealt()) << log.dump();
        EXPECT_TRUE(log.has(std::string("in ") + row.machine + "_signal_deal, signalCode is " +
                                std::to_string(row.code) + ", authType is " + std::to_string(row.type) +
                                ", signalMsg is ",
                            LOG_DEBUG))
            << log.dump();
        EXPECT_EQ(result_now(), row.result);
        EXPECT_EQ(shown(), row.shown);
        EXPECT_TRUE(log.has(std::string("[DEBUG] signal_cb func be called, auth path: ") + session_path, LOG_DEBUG));
        EXPECT_TRUE(log.has(std::string("[DEBUG] get signal data, auth path:") + session_path + ", authType: " +
                                std::to_string(row.type) + ", status code: " + std::to_string(row.code) +
                                ", signal msg: ",
                            LOG_DEBUG))
            << log.dump();
    }
}

// A signal that comes after the decision is still dealt with and its text is shown, but the stored
// result must not change: with PAM_AUTH_ERR in place, a later success shows "Verification
// successful" and the result remains PAM_AUTH_ERR.
TEST_F(StatusSignal, FirstDecisionStands)
{
    subscribe();
    kind(false);
    struct row {
        int decided_before;
        int code;
        shown_texts shown;
    } rows[] = {
        {PAM_AUTH_ERR, 0, {info("Verification successful")}},
        {PAM_SUCCESS, 1, {error("Password verification failed, 5 chances left")}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.decided_before);
        reset();
        ctx->result = r.decided_before;
        daemon->emit(session_path, -1, r.code, "");
        ASSERT_TRUE(dealt()) << log.dump();
        EXPECT_EQ(result_now(), r.decided_before);
        EXPECT_EQ(shown(), r.shown);
    }
}

// The item is the module's own: libpam lets only a module read or set it,
// so the dispatcher runs inside a module call here.
TEST_F(StatusSignal, AuthtokFollowsTheTokenOnSuccess)
{
    subscribe();
    kind(false);
    // The token becomes PAM_AUTHTOK only when the final result is success. In the fourth row the
    // signal itself, code 6, decides nothing; the item is set because the result was already
    // PAM_SUCCESS. In the last row a success signal cannot undo the earlier failure, so the item
    // stays unset.
    struct row {
        const char *name;
        int decided_before;
        const char *token;
        int type;
        int code;
        int result;
        const char *authtok;  // null: not set
    } rows[] = {
        {"verified with a token", -1, "s3cret", -1, 0, PAM_SUCCESS, "s3cret"},
        {"verified without a token", -1, nullptr, -1, 0, PAM_SUCCESS, nullptr},
        {"failed with a token", -1, "s3cret", -1, 1, PAM_AUTH_ERR, nullptr},
        {"decided by the token thread, then another signal", PAM_SUCCESS, "s3cret", 2, 6, PAM_SUCCESS, "s3cret"},
        {"a failure decided first", PAM_AUTH_ERR, "s3cret", -1, 0, PAM_AUTH_ERR, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        ctx->result = r.decided_before;
        // The context's token is heap memory: the one from the row before is freed, and the new
        // one is made with strdup so that it can be freed the same way. Freeing null is harmless.
        std::free(ctx->token);
        ctx->token = r.token ? strdup(r.token) : nullptr;
        // The context works with the module call's handle during the call and gets its own back
        // afterwards. An ASSERT that fails in the lambda leaves only the lambda, so the handle is
        // restored in that case too.
        pam_handle_t *own = ctx->pamh;
        int status = inside_module_call([&](pam_handle_t *pamh) {
            ctx->pamh = pamh;
            const void *item = nullptr;
            // Outside a module call libpam refuses this item, so success here proves that the code
            // runs in the right place.
            ASSERT_EQ(pam_get_item(pamh, PAM_AUTHTOK, &item), PAM_SUCCESS) << "not inside a module call";
            // The item must start out unset, or a value found later could not be put down to this
            // signal.
            ASSERT_EQ(item, nullptr);
            daemon->emit(session_path, r.type, r.code, "");
            ASSERT_TRUE(dealt()) << log.dump();
            EXPECT_EQ(result_now(), r.result);
            ASSERT_EQ(pam_get_item(pamh, PAM_AUTHTOK, &item), PAM_SUCCESS);
            if (r.authtok) {
                EXPECT_STREQ(static_cast<const char *>(item), r.authtok);
            } else {
                EXPECT_EQ(item, nullptr);
            }
        });
        ctx->pamh = own;
        EXPECT_EQ(status, PAM_SUCCESS);
    }
}

// A peer that the context takes for its daemon sends Status signals whose
// body is not "iis".
TEST_F(StatusSignal, UnreadableSignalChangesNothing)
{
    start_daemon(alice);
    sd_bus *raw = nullptr;
    ASSERT_GE(sd_bus_open_system(&raw), 0);
    vorlix::bus_ptr speaker(raw);
    const char *speaker_name = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(speaker.get(), &speaker_name), 0);
    // The speaker takes the daemon's place in the context before the subscription is made. Its
    // signals then pass the sender check, and the test reaches the reading of the body.
    std::snprintf(module_state(ctx.get()).daemon_unique_name, sizeof module_state(ctx.get()).daemon_unique_name, "%s", speaker_name);
    ASSERT_GE(listen_dbus_signal(ctx.get(), on_status_signal), 0);

    // The types string must match the values that follow, as sd-bus reads them as variable
    // arguments. A null types string sends a signal without a body.
    auto emit = [&](const char *types, auto... values) {
        return sd_bus_emit_signal(speaker.get(), session_path, session_interface, "Status", types, values...);
    };
    struct row {
        const char *name;
        std::function<int()> send;
        int reason;
    } rows[] = {
        {"two numbers", [&] { return emit("ii", -1, 0); }, ENXIO},
        {"a text first", [&] { return emit("sii", "x", -1, 0); }, ENXIO},
        {"a number for the text", [&] { return emit("iiu", -1, 0, 0u); }, ENXIO},
        {"no body", [&] { return emit(nullptr); }, ENXIO},
    };
    for (bool is_mfa : {false, true}) {
        kind(is_mfa);
        ctx->current_auth_type = 0;
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (is_mfa ? ", multi-factor" : ", single factor"));
            reset();
            // Taken after kind() and reset() have changed the context, and before the signal is
            // sent.
            const auto before = ctx.bytes();
            ASSERT_GE(r.send(), 0);
            const std::string line = std::string("[DEBUG] signal callback error :") + std::strerror(r.reason);
            // The error line is the sign that the signal has arrived. Checking for no change
            // without this wait would prove nothing.
            ASSERT_TRUE(ctx.process_until([&] { return log.has(line, LOG_DEBUG); })) << log.dump();
            EXPECT_TRUE(ctx.bytes() == before) << "the context changed";
            EXPECT_EQ(shown(), shown_texts{});
            EXPECT_TRUE(log.containing("_signal_deal").empty()) << log.dump();
        }
    }
}

// Another user's program sends a Status(-1, 0, "") of the session straight
// to the module's connection.
class ForgedStatus : public StatusSignal {
protected:
    // Runs the sending program as another user and returns the bus name it prints, which the
    // handler's warning is expected to contain. The checks are EXPECTs because an ASSERT cannot be
    // used in a function that returns a value.
    std::string forge()
    {
        // The unique name of the module's connection, so that the signal can be addressed to it
        // directly.
        const char *own = nullptr;
        EXPECT_GE(sd_bus_get_unique_name(ctx->bus, &own), 0);
        run_result forged = run({
            .argv = {VORLIX_FORGE_STATUS, own ? own : "", session_path, session_interface, "-1", "0", ""},
            .unset_env = {"VORLIX_LOG_FILE"},
            .uid = nobody_uid(),
        });
        EXPECT_EQ(forged.code, 0) << forged.err;
        std::string name = forged.out;
        // The line end is cut off, since the name is placed in the middle of an expected log line.
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        EXPECT_FALSE(name.empty());
        return name;
    }
};

// A subscription on the daemon's well-known name lets any sender through,
// so the handler's own test is what stops the forgery.
TEST_F(ForgedStatus, HandlerDropsASignalOfAnotherSender)
{
    start_daemon(alice);
    kind(false);
    vorlix::slot_ptr slot;
    sd_bus_slot *raw = nullptr;
    // Uses the context's own connection and the module's handler, but not listen_dbus_signal,
    // whose subscription might keep the signal from reaching the handler.
    ASSERT_GE(sd_bus_match_signal(ctx->bus, &raw, daemon_name, session_path, session_interface, "Status",
                                  on_status_signal, ctx.get()),
              0);
    slot.reset(raw);

    const std::string forger = forge();
    const std::string line = "ignored a Status signal from " + forger + ": not the daemon of this session";
    // Once the warning is there the signal has been through the handler, so the checks for no
    // result and no text that follow are meaningful.
    ASSERT_TRUE(ctx.process_until([&] { return log.has(line, LOG_WARNING); })) << log.dump();
    EXPECT_EQ(result_now(), -1);
    EXPECT_EQ(shown(), shown_texts{});
    EXPECT_TRUE(log.containing("signal_cb func be called").empty()) << log.dump();

    // The same subscription must still accept the real daemon, which shows that the handler goes
    // by the sender and does not drop everything.
    daemon->emit(session_path, -1, 1, "");
    ASSERT_TRUE(decided()) << log.dump();
    EXPECT_EQ(result_now(), PAM_AUTH_ERR);
    EXPECT_EQ(shown(), shown_texts{error("Password verification failed, 5 chances left")});
    // One line for two signals: the forged one never reached a machine.
    EXPECT_EQ(log.containing("_signal_deal, signalCode is ").size(), 1u) << log.dump();
    slot.reset();
}

// Through the module's own subscription, the forgery arrives first and
// must not decide: the daemon's failure that follows does.
TEST_F(ForgedStatus, DaemonsSignalDecidesAfterAForgery)
{
    subscribe();
    kind(false);
    forge();
    // The forgery claims success, code 0, and the daemon reports failure, code 1. The opposite
    // results tell which of the two signals decided.
    daemon->emit(session_path, -1, 1, "");
    ASSERT_TRUE(decided()) << log.dump();
    EXPECT_EQ(result_now(), PAM_AUTH_ERR);
    EXPECT_EQ(shown(), shown_texts{error("Password verification failed, 5 chances left")});
    EXPECT_EQ(log.containing("_signal_deal, signalCode is ").size(), 1u) << log.dump();
}

}  // namespace
