// SPDX-License-Identifier: LGPL-2.1-or-later
// The reply handler of EncryptKey, which the module keeps to itself, called
// with the daemon's real replies: its result, the lines it writes, what it
// leaves in key_info and the context, and whether the daemon got a key.
#include <chrono>
#include <optional>

#include <openssl/evp.h>

#include <vorlix/bus.h>
#include <vorlix/keyx.h>

#include "tests/keyx/support.hpp"

extern "C" int call_encryptKey_cb(sd_bus_message *reply, void *userdata, sd_bus_error *error);

namespace vorlix::test::keyx {
namespace {

using Handler = exchange_test;
using line = std::pair<int, std::string>;

constexpr char daemons_key[] = "(the daemon's)";

// A scenario whose member answers by rule.
daemon_scenario replying(const char *member, json_value rule)
{
    return daemon_scenario().reply(member, std::move(rule));
}

// The lines of the log at LOG_ERR and more urgent, and the one debug line
// that tells a path apart.
std::vector<line> errors_and(const std::vector<line> &logged, const std::string &debug_text)
{
    std::vector<line> picked;
    for (const auto &each : logged)
        if (each.first <= LOG_ERR || (each.first == LOG_DEBUG && each.second == debug_text))
            picked.push_back(each);
    return picked;
}

TEST_F(Handler, EachReplyEndsAsItShould)
{
    const std::string rsa = rsa_public_pem(dir);
    const std::string encrypted = read_file(std::string(VORLIX_GM_TEST_DATA) + "/sm2-public-encrypted.pem");
    ASSERT_FALSE(encrypted.empty());
    const json_value busy = error_reply("org.vorlix.tavu.Error.Busy", "busy");
    const std::string null_key = "[DEBUG] pubkey is null ptr, abort";
    struct reply_case {
        const char *name;
        daemon_scenario replies;     // the scenario's "replies"
        bool with_reply;             // false: no reply, an error record instead
        int result;
        std::vector<line> lines;     // at LOG_ERR, and the null-key debug line
        bool quiet;                  // no line at all
        int32_t alg_type;
        std::vector<int32_t> flags;  // empty: none stored
        std::string pem;             // "": none stored
        bool sm2_loaded;
        bool key_kept;               // a new symmetric key stays in the context
        bool key_handed;
    } cases[] = {
        {"the daemon's key", daemon_scenario(), true, 0, {}, false, scenario_alg_type, scenario_flags, daemons_key, true, true, true},
        {"an error reply", replying("EncryptKey", busy), true, -1, {}, true, 0, {}, "", false, false, false},
        {"an RSA public key",
         replying("EncryptKey", value_reply("iais", json_array({5, json_array({2, 3}), rsa}))), true, -1,
         {{LOG_ERR, "failed to create SM2 public key"}, {LOG_DEBUG, null_key}}, false, 5, {2, 3}, rsa, false, true,
         false},
        {"a text that is no key", replying("EncryptKey", value_reply("iais", json_array({5, json_array({2, 3}), "no key"}))), true,
         -1, {{LOG_ERR, "failed to create SM2 public key"}, {LOG_DEBUG, null_key}}, false, 5, {2, 3}, "no key",
         false, true, false},
        // Never a prompt, nor a pass phrase read from standard input.
        {"an encrypted public key",
         replying("EncryptKey", value_reply("iais", json_array({5, json_array({2, 3}), encrypted}))), true, -1,
         {{LOG_ERR, "failed to create SM2 public key"}, {LOG_DEBUG, null_key}}, false, 5, {2, 3}, encrypted, false,
         true, false},
        {"no alg type", replying("EncryptKey", value_reply("s", json_array({"7"}))), true, -1,
         {{LOG_ERR, "Failed get alg type"}}, false, 0, {}, "", false, false, false},
        {"no alg flags", replying("EncryptKey", value_reply("i", json_array({5}))), true, -1,
         {{LOG_ERR, "Failed get alg flags"}}, false, 5, {}, "", false, false, false},
        {"no public key", replying("EncryptKey", value_reply("iai", json_array({5, json_array({2, 3})}))), true, -1,
         {{LOG_ERR, "Failed get alg pubkey"}}, false, 5, {2, 3}, "", false, false, false},
        {"SetSymmetricKey refused",
         replying("SetSymmetricKey", error_reply("org.vorlix.tavu.Error.Failed", "later")), true, -1,
         {{LOG_ERR, "Failed to call 'SetSymmetricKey': org.vorlix.tavu.Error.Failed, later"}}, false,
         scenario_alg_type, scenario_flags, daemons_key, true, true, true},
        {"an error record handed in", daemon_scenario(), false, -1,
         {{LOG_ERR, "get encryptKey result error: org.vorlix.tavu.Error.Test, handed in"},
          {LOG_ERR, "Failed get message type"}},
         false, 0, {}, "", false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start_daemon(c.replies);
        session &s = open_session();
        message_ptr reply;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (c.with_reply) {
            reply = encrypt_key_reply(s);
            ASSERT_NE(reply, nullptr);
        } else {
            error = SD_BUS_ERROR_MAKE_CONST("org.vorlix.tavu.Error.Test", "handed in");
        }

        const std::size_t mark = cap.lines().size();
        EXPECT_EQ(call_encryptKey_cb(reply.get(), &s.ctx, &error), c.result);
        ASSERT_TRUE(settle(s));
        const auto logged = lines_since(mark);
        if (c.quiet) {
            EXPECT_EQ(logged, std::vector<line>{});
        }
        EXPECT_EQ(errors_and(logged, null_key), c.lines) << cap.dump();

        EXPECT_EQ(s.key.alg_type, c.alg_type);
        EXPECT_EQ(s.key.alg_flags != nullptr, !c.flags.empty());
        if (s.key.alg_flags && !c.flags.empty()) {
            EXPECT_EQ(std::vector<int32_t>(s.key.alg_flags, s.key.alg_flags + c.flags.size()), c.flags);
        }
        EXPECT_EQ(s.key.pubkey_pem != nullptr, !c.pem.empty());
        if (s.key.pubkey_pem && !c.pem.empty()) {
            EXPECT_EQ(s.key.pubkey_pem, c.pem == daemons_key ? daemon_pem(s) : c.pem);
        }
        EXPECT_EQ(s.key.sm2_key != nullptr, c.sm2_loaded);
        EXPECT_EQ(s.ctx.symmetric_key != nullptr, c.key_kept);
        if (s.ctx.symmetric_key) {
            EXPECT_TRUE(is_digit_key(s.ctx.symmetric_key)) << "not 16 digits";
        }

        auto handed = calls("SetSymmetricKey");
        ASSERT_EQ(handed.size(), c.key_handed ? 1u : 0u) << daemon->dump();
        if (c.key_handed) {
            EXPECT_TRUE(is_digit_key(handed[0].text("plaintext")));
            if (c.key_kept) {
                EXPECT_EQ(handed[0].text("plaintext"), s.ctx.symmetric_key);
            }
        }
        // A key that the daemon does not hold is kept all the same: a token
        // under it is sent as under any key, and the daemon cannot read it.
        if (c.key_kept && c.result != 0) {
            ASSERT_EQ(dbus_method_setToken(&s.ctx, s.ctx.session_path, 1, alice_password), 1);
            ASSERT_TRUE(settle(s));
            auto sent = calls("SetToken");
            ASSERT_EQ(sent.size(), 1u) << daemon->dump();
            EXPECT_TRUE(sent[0].has("decrypt_error")) << sent[0].line();
        }
    }
}

// The daemon has 10 s to take the key; it answers after 11.
TEST_F(Handler, GivesUpOnAKeyThatIsNotTakenWithinTenSeconds)
{
    start_daemon(replying("SetSymmetricKey", json_object_of({{"delay_ms", 11000}})));
    session &s = open_session();
    message_ptr reply = encrypt_key_reply(s);
    ASSERT_NE(reply, nullptr);
    sd_bus_error none = SD_BUS_ERROR_NULL;

    const std::size_t mark = cap.lines().size();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call_encryptKey_cb(reply.get(), &s.ctx, &none), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(9900));
    EXPECT_LT(waited, std::chrono::milliseconds(11000));

    const auto logged = errors_and(lines_since(mark), "");
    ASSERT_EQ(logged.size(), 1u) << cap.dump();
    EXPECT_EQ(logged[0].second, "Failed to call 'SetSymmetricKey': org.freedesktop.DBus.Error.Timeout, "
                                "Connection timed out");
    // The daemon did take the key, only too late for the module to know:
    // the key stays, and a token under it reaches the daemon whole.
    auto handed = daemon->wait_for("SetSymmetricKey");
    EXPECT_TRUE(is_digit_key(handed.text("plaintext")));
    ASSERT_NE(s.ctx.symmetric_key, nullptr);
    EXPECT_EQ(handed.text("plaintext"), s.ctx.symmetric_key);
    ASSERT_EQ(dbus_method_setToken(&s.ctx, s.ctx.session_path, 1, alice_password), 1);
    ASSERT_TRUE(settle(s));
    auto sent = calls("SetToken");
    ASSERT_EQ(sent.size(), 1u) << daemon->dump();
    EXPECT_EQ(sent[0].text("token"), alice_password) << sent[0].line();
}

}  // namespace
}  // namespace vorlix::test::keyx
