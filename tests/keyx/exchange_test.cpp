// SPDX-License-Identifier: LGPL-2.1-or-later
// The key exchange and the encrypted token through the module's exported
// helpers, against the test daemon: what the daemon receives and decrypts,
// what the caller's key_info and context hold afterwards, and the log.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vorlix/bus.h>
#include <vorlix/keyx.h>

#include "common/secret.hpp"
#include "tests/keyx/support.hpp"

namespace vorlix::test::keyx {
namespace {

using Exchange = exchange_test;
using line = std::pair<int, std::string>;

const bytes offered_bytes("\x01\x02\xff", 3);

// A PEM text as a log line shows it: each line break as \n.
std::string escaped_lines(const std::string &pem)
{
    std::string out;
    for (char c : pem)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

int start_exchange(session &s)
{
    return dbus_method_encryptKey(s.ctx.pamh, s.ctx.bus, s.ctx.session_path, 1, offered_bytes.size(),
                                  offered_bytes.data(), &s.ctx);
}

std::vector<int32_t> flags_of(const key_info &key, std::size_t count)
{
    return key.alg_flags ? std::vector<int32_t>(key.alg_flags, key.alg_flags + count) : std::vector<int32_t>();
}

std::size_t errors_in(const log_capture &cap)
{
    std::size_t count = 0;
    for (const auto &each : cap.lines())
        count += each.level <= LOG_ERR;
    return count;
}

// A rule for EncryptKey: a reply of the test's own values, for count calls
// (0: all of them).
json_value offer(int32_t alg_type, json_value flags, const std::string &pem, int count = 0)
{
    json_value rule = value_reply("iais", json_array({alg_type, std::move(flags), pem}));
    if (count)
        rule.set("count", count);
    return rule;
}

// EncryptKey's own reply for count calls, then rule.
daemon_scenario encrypt_key_after(int count, json_value rule)
{
    return daemon_scenario().reply("EncryptKey", json_object_of({{"count", count}})).reply("EncryptKey", rule);
}

TEST_F(Exchange, WithoutKeyInfoNothingIsSentOrLogged)
{
    start_daemon();
    session &s = open_session();
    s.ctx.key = nullptr;
    const std::size_t mark = cap.lines().size();

    EXPECT_EQ(start_exchange(s), -1);
    ASSERT_TRUE(settle(s));
    EXPECT_EQ(lines_since(mark), std::vector<line>{});
    EXPECT_TRUE(calls("EncryptKey").empty()) << daemon->dump();
    EXPECT_EQ(s.ctx.symmetric_key, nullptr);
}

TEST_F(Exchange, TheDaemonDecryptsTheKeyAndThenTheToken)
{
    start_daemon();
    session &s = open_session();
    ASSERT_EQ(start_exchange(s), 0);
    ASSERT_TRUE(settle(s));

    auto offered = calls("EncryptKey");
    ASSERT_EQ(offered.size(), 1u) << daemon->dump();
    EXPECT_EQ(offered[0].path, s.ctx.session_path);
    EXPECT_EQ(offered[0].int_arg(0), 1);
    EXPECT_EQ(offered[0].string_arg(1), hex(offered_bytes));

    // Exactly the key's 16 characters travel, without the terminator.
    auto handed = calls("SetSymmetricKey");
    ASSERT_EQ(handed.size(), 1u) << daemon->dump();
    EXPECT_EQ(handed[0].path, s.ctx.session_path);
    EXPECT_FALSE(handed[0].has("decrypt_error")) << handed[0].line();
    ASSERT_NE(s.ctx.symmetric_key, nullptr);
    EXPECT_TRUE(is_digit_key(s.ctx.symmetric_key));
    EXPECT_EQ(handed[0].text("plaintext_hex"), hex(s.ctx.symmetric_key));
    EXPECT_EQ(handed[0].text("plaintext"), s.ctx.symmetric_key);

    const std::string pem = daemon_pem(s);
    EXPECT_EQ(s.key.alg_type, scenario_alg_type);
    EXPECT_EQ(flags_of(s.key, scenario_flags.size()), scenario_flags);
    ASSERT_NE(s.key.pubkey_pem, nullptr);
    EXPECT_EQ(s.key.pubkey_pem, pem);
    ASSERT_NE(s.key.sm2_key, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(s.key.sm2_key, "SM2"));

    const std::size_t cipher_size = unhex(handed[0].string_arg(0)).size();
    // The key's text is the daemon's: its line breaks are escaped.
    EXPECT_EQ(lines("[DEBUG]call_encryptKey_cb get pubkey alg type: 7, alg flag size: 12(byte),key: " +
                        escaped_lines(pem),
                    LOG_DEBUG),
              1u)
        << cap.dump();
    EXPECT_EQ(lines("symmetrict key: ****************", LOG_DEBUG), 1u) << cap.dump();
    EXPECT_EQ(lines("[DEBUG] start SetSymmetricKey for " + std::string(s.ctx.session_path) +
                        ", cipher size: " + std::to_string(cipher_size),
                    LOG_DEBUG),
              1u)
        << cap.dump();

    const std::string path = s.ctx.session_path;
    const std::size_t mark = cap.lines().size();
    ASSERT_EQ(dbus_method_setToken(&s.ctx, s.ctx.session_path, 1, alice_password), 1);
    ASSERT_TRUE(settle(s));
    auto token = calls("SetToken");
    ASSERT_EQ(token.size(), 1u) << daemon->dump();
    EXPECT_EQ(token[0].path, s.ctx.session_path);
    EXPECT_EQ(token[0].int_arg(0), 1);
    EXPECT_EQ(token[0].text("token"), alice_password) << token[0].line();
    EXPECT_EQ(lines_since(mark), (std::vector<line>{
                                     {LOG_DEBUG, "Call aes encrypt."},
                                     {LOG_DEBUG, "End aes encrypt."},
                                     {LOG_DEBUG, "[DEBUG] start SetToken with path: " + path},
                                     {LOG_DEBUG, "[DEBUG] call SetToken finished"},
                                 }));
    EXPECT_EQ(errors_in(cap), 0u) << cap.dump();
}

// A second exchange on the same key_info replaces what the first one read.
// The daemon's key is always the one of the latest reply: a text that does
// not load leaves no SM2 key, so nothing goes out under the earlier one.
// Each exchange leaves its own new symmetric key, also one the daemon never
// got: a token under it goes out, and only a daemon that holds the key can
// read it.
TEST_F(Exchange, ARepeatedExchangeReplacesWhatItRead)
{
    const std::string rsa = rsa_public_pem(dir);
    const std::string garbage = "not a public key";
    const std::string encrypted = read_file(std::string(VORLIX_GM_TEST_DATA) + "/sm2-public-encrypted.pem");
    ASSERT_FALSE(encrypted.empty());
    // The first EncryptKey is the test's own, for the daemon's key.
    struct sequence {
        const char *name;
        daemon_scenario replies;  // EncryptKey's reply rules
        std::string first_pem;    // "": the daemon's
        std::string second_pem;
        bool first_loads;
        bool second_loads;
    } cases[] = {
        {"an RSA key, then the daemon's", encrypt_key_after(1, offer(5, json_array({2, 3}), rsa, 1)), rsa, "", false,
         true},
        {"the daemon's key, then a text that is no key", encrypt_key_after(2, offer(5, json_array({2, 3}), garbage)),
         "", garbage, true, false},
        {"the daemon's key, then an RSA key", encrypt_key_after(2, offer(5, json_array({2, 3}), rsa)), "", rsa, true,
         false},
        {"the daemon's key, then an encrypted one", encrypt_key_after(2, offer(5, json_array({2, 3}), encrypted)), "",
         encrypted, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start_daemon(c.replies);
        session &s = open_session();
        const std::string pem = daemon_pem(s);

        ASSERT_EQ(start_exchange(s), 0);
        ASSERT_TRUE(settle(s));
        EXPECT_EQ(s.key.pubkey_pem, c.first_pem.empty() ? pem : c.first_pem);
        EXPECT_EQ(s.key.sm2_key != nullptr, c.first_loads);
        ASSERT_NE(s.ctx.symmetric_key, nullptr);
        const std::string first_key = s.ctx.symmetric_key;

        ASSERT_EQ(start_exchange(s), 0);
        ASSERT_TRUE(settle(s));
        EXPECT_EQ(s.key.pubkey_pem, c.second_pem.empty() ? pem : c.second_pem);
        ASSERT_NE(s.ctx.symmetric_key, nullptr);
        const std::string second_key = s.ctx.symmetric_key;
        EXPECT_TRUE(is_digit_key(second_key));
        EXPECT_NE(second_key, first_key);
        if (c.second_loads) {
            EXPECT_EQ(s.key.alg_type, scenario_alg_type);
            EXPECT_EQ(flags_of(s.key, scenario_flags.size()), scenario_flags);
            ASSERT_NE(s.key.sm2_key, nullptr);
            EXPECT_TRUE(EVP_PKEY_is_a(s.key.sm2_key, "SM2"));
        } else {
            EXPECT_EQ(s.key.alg_type, 5);
            EXPECT_EQ(flags_of(s.key, 2), (std::vector<int32_t>{2, 3}));
            EXPECT_EQ(s.key.sm2_key, nullptr) << "the earlier exchange's key is kept";
        }

        // Every key that was handed over decrypted to the key of its time;
        // none went out under the earlier daemon key.
        std::vector<std::string> handed;
        for (const auto &call : calls("SetSymmetricKey"))
            handed.push_back(call.text("plaintext"));
        std::vector<std::string> expected;
        if (c.first_loads)
            expected.push_back(first_key);
        if (c.second_loads)
            expected.push_back(second_key);
        EXPECT_EQ(handed, expected) << daemon->dump();

        // The daemon holds the first key when only the second one failed.
        EXPECT_EQ(dbus_method_setToken(&s.ctx, s.ctx.session_path, 1, alice_password), 1);
        ASSERT_TRUE(settle(s));
        auto sent = calls("SetToken");
        ASSERT_EQ(sent.size(), 1u) << daemon->dump();
        EXPECT_EQ(sent[0].text("token") == alice_password, c.second_loads) << sent[0].line();
    }
}

TEST_F(Exchange, TwoExchangesInTheSameSecondDrawUnrelatedKeys)
{
    start_daemon();
    session &a = open_session();
    session &b = open_session();
    ASSERT_EQ(start_exchange(a), 0);
    ASSERT_EQ(start_exchange(b), 0);
    ASSERT_TRUE(settle(a));
    ASSERT_TRUE(settle(b));

    auto handed = calls("SetSymmetricKey");
    ASSERT_EQ(handed.size(), 2u) << daemon->dump();
    EXPECT_LT(std::abs(handed[1].time_us - handed[0].time_us), 1'000'000);
    ASSERT_TRUE(a.ctx.symmetric_key && b.ctx.symmetric_key);
    const std::string first = a.ctx.symmetric_key, second = b.ctx.symmetric_key;
    EXPECT_EQ(handed[0].text("plaintext") + handed[1].text("plaintext"), first + second);
    // Unrelated keys agree in about 1.6 of 16 places.
    int same = 0;
    for (std::size_t i = 0; i < 16; ++i)
        same += first[i] == second[i];
    EXPECT_LE(same, 8) << first << " " << second;
}

// Each digit of each place is drawn with probability 1/10: a chi-square
// with 9 degrees of freedom stays far below 40 unless there is a bias (one
// that taking bytes modulo 10 without rejection brings shows overall).
TEST_F(Exchange, KeysAreSixteenUniformDigits)
{
    constexpr int draws = 20000;
    std::array<std::array<long, 10>, 16> by_place{};
    std::array<long, 10> overall{};
    std::set<std::string> seen;
    for (int i = 0; i < draws; ++i) {
        char *raw = i % 2 ? gen_symmetric_key(nullptr) : gen_symmetric_key_16();
        ASSERT_NE(raw, nullptr);
        const std::string key = raw;
        free_secret(raw);
        ASSERT_TRUE(is_digit_key(key)) << key;
        seen.insert(secret(key));
        for (std::size_t place = 0; place < 16; ++place) {
            ++by_place[place][key[place] - '0'];
            ++overall[key[place] - '0'];
        }
    }
    // A generator seeded from the clock repeats its keys.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(draws));

    auto chi_square = [](const std::array<long, 10> &counts) {
        double total = 0;
        for (long n : counts)
            total += static_cast<double>(n);
        const double expected = total / 10;
        double sum = 0;
        for (long n : counts)
            sum += (static_cast<double>(n) - expected) * (static_cast<double>(n) - expected) / expected;
        return sum;
    };
    for (std::size_t place = 0; place < 16; ++place)
        EXPECT_LT(chi_square(by_place[place]), 40.0) << "place " << place;
    EXPECT_LT(chi_square(overall), 40.0);
}

// SM4 with PKCS#7 padding: at least one byte of padding, so whole blocks of
// 16. The daemon refuses the first token: its error reply is as silent as
// a success, since the verdict comes as Status signals.
TEST_F(Exchange, TokensTravelPaddedToWholeBlocks)
{
    start_daemon(daemon_scenario().reply("SetToken", error_reply("org.vorlix.tavu.Error.Busy", "busy").set("count", 1)));
    session &s = open_session();
    ASSERT_EQ(start_exchange(s), 0);
    ASSERT_TRUE(settle(s));
    const std::string path = s.ctx.session_path;

    struct token_case {
        std::string token;
        int type;
        int64_t cipher_size;
    } cases[] = {
        {"Pw8bytes", 1, 16},
        {"a-15-byte-token", 16, 16},
        {"a-16-byte-token!", 8, 32},
        {"a-17-byte-token!!", -1, 32},
    };
    std::size_t nth = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.token);
        const std::size_t mark = cap.lines().size();
        EXPECT_EQ(dbus_method_setToken(&s.ctx, path.c_str(), c.type, secret(c.token).c_str()), 1);
        ASSERT_TRUE(settle(s));
        auto sent = calls("SetToken");
        ASSERT_EQ(sent.size(), ++nth) << daemon->dump();
        EXPECT_EQ(sent.back().int_arg(0), c.type);
        EXPECT_EQ(sent.back().number("ciphertext_length"), c.cipher_size);
        EXPECT_EQ(sent.back().text("token"), c.token);
        EXPECT_EQ(lines_since(mark), (std::vector<line>{
                                         {LOG_DEBUG, "Call aes encrypt."},
                                         {LOG_DEBUG, "End aes encrypt."},
                                         {LOG_DEBUG, "[DEBUG] start SetToken with path: " + path},
                                         {LOG_DEBUG, "[DEBUG] call SetToken finished"},
                                     }));
    }
}

TEST_F(Exchange, NoTokenIsSentWithoutAKeyOrWithoutText)
{
    start_daemon();
    struct refused_case {
        const char *name;
        bool exchanged;
        const char *token;
    } cases[] = {
        {"before any exchange", false, "Pw8bytes"},
        {"an empty token", true, ""},
        {"no token", true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        session &s = open_session();
        if (c.exchanged) {
            ASSERT_EQ(start_exchange(s), 0);
            ASSERT_TRUE(settle(s));
            ASSERT_NE(s.ctx.symmetric_key, nullptr);
        }
        const std::size_t mark = cap.lines().size();
        EXPECT_EQ(dbus_method_setToken(&s.ctx, s.ctx.session_path, 1, c.token), 0);
        ASSERT_TRUE(settle(s));
        auto logged = lines_since(mark);
        EXPECT_EQ(std::count(logged.begin(), logged.end(), line{LOG_ERR, "Failed to call encrypt"}), 1) << cap.dump();
        EXPECT_EQ(std::count(logged.begin(), logged.end(), line{LOG_DEBUG, "End aes encrypt."}), 1) << cap.dump();
        EXPECT_EQ(logged.back(), (line{LOG_ERR, "Failed to call encrypt"}));
    }
    EXPECT_TRUE(calls("SetToken").empty()) << daemon->dump();
}

// A call to no valid object (a context without a session) cannot be built;
// on a closed connection, or one whose bus went away, it cannot be sent.
TEST_F(Exchange, CallsThatCannotBeBuiltOrSentAreReported)
{
    const unsigned char cipher[] = {1, 2, 3};
    struct call_case {
        const char *name;
        std::function<int(session &)> run;
        int failed;
        std::string unbuilt;
        std::string unsent;  // the start of the line; the error that the send met follows
    } cases[] = {
        {"EncryptKey", start_exchange, 1, "Failed to create bus_message obj: , ", "Failed to call 'EncryptKey': "},
        {"SetToken",
         [](session &s) { return dbus_method_setToken(&s.ctx, s.ctx.session_path, 1, "Pw8bytes"); }, 0,
         "Failed to create bus_message obj", "Failed to call 'SetToken': "},
        {"SetSymmetricKey",
         [&](session &s) { return dbus_method_set_symmetric_key(&s.ctx, s.ctx.session_path, cipher, 3); }, 1,
         "Failed to create bus_message obj", "Failed to call 'SetSymmetricKey': "},
    };
    enum class state { no_session, closed, bus_gone };
    struct connection {
        const call_case *call;
        state how;
        session *s;
    };
    std::vector<connection> connections;
    for (const auto &c : cases) {
        for (state how : {state::no_session, state::closed, state::bus_gone}) {
            session &s = open_connection(how == state::no_session ? "" : "/org/vorlix/tavu/Authenticate1/Session1");
            s.ctx.symmetric_key = strdup("0123456789012345");
            const char *name = nullptr;
            ASSERT_GE(sd_bus_get_unique_name(s.ctx.bus, &name), 0);
            if (how == state::closed)
                sd_bus_close(s.ctx.bus);
            connections.push_back({&c, how, &s});
        }
    }
    // The calls of a context without a session go first, while the bus is there.
    std::stable_partition(connections.begin(), connections.end(),
                          [](const connection &each) { return each.how == state::no_session; });
    for (const auto &each : connections) {
        if (each.how == state::bus_gone && bus)
            bus.reset();
        SCOPED_TRACE(std::string(each.call->name) + (each.how == state::no_session ? ", no session"
                                                     : each.how == state::closed   ? ", closed"
                                                                                   : ", bus gone"));
        const std::size_t mark = cap.lines().size();
        EXPECT_EQ(each.call->run(*each.s), each.call->failed);
        const auto logged = lines_since(mark);
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back().first, LOG_ERR);
        if (each.how == state::no_session) {
            EXPECT_EQ(logged.back().second, each.call->unbuilt);
        } else {
            EXPECT_EQ(logged.back().second.rfind(each.call->unsent, 0), 0u) << logged.back().second;
        }
    }
}

}  // namespace
}  // namespace vorlix::test::keyx
