// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/keyx/support.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <vorlix/bus.h>

namespace vorlix::test::keyx {

std::string json_string(const std::string &text)
{
    return json_value(text).text();
}

bool is_digit_key(const std::string &text)
{
    // The length check matters beyond the count: all_of holds for an empty range, so without it ""
    // would pass.
    return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string rsa_public_pem(const temp_dir &dir)
{
    return gm::tool_genpkey(dir, "rsa-", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}).public_pem;
}

session::session(pam_handle_t *pamh) : client(pamh), ctx(*client.get())
{
    // ctx refers into client, which must therefore be declared before it. The stored address of
    // key is also why a session must not be copied or moved.
    ctx.key = &key;
}

session::~session()
{
    // All three calls accept null, so a session whose key exchange stopped halfway, or never ran,
    // is released the same way.
    std::free(key.alg_flags);
    std::free(key.pubkey_pem);
    EVP_PKEY_free(key.sm2_key);
}

void exchange_test::SetUp()
{
    set_debug_flag(1);
    cap.clear();  // pam_start's own lines about the empty service
}

void exchange_test::TearDown()
{
    // Every key and token the daemon received, every ciphertext of a token,
    // and the keys the sessions hold now.
    if (daemon) {
        for (const auto &call : daemon->calls("SetSymmetricKey"))
            if (call.has("plaintext"))
                secret(call.text("plaintext"));
        for (const auto &call : daemon->calls("SetToken")) {
            if (call.has("token"))
                secret(call.text("token"));
            // The second argument is the ciphertext as hex, and the raw bytes are what gets
            // registered.
            if (call.arg_count() > 1)
                secret(unhex(call.string_arg(1)));
        }
    }
    for (const auto &s : sessions)
        if (s->ctx.symmetric_key)
            secret(s->ctx.symmetric_key);
    // The keys above are read from the contexts, so the sessions may go only now, and the base
    // teardown comes after both.
    sessions.clear();
    gm::fixture::TearDown();
}

std::vector<std::pair<int, std::string>> exchange_test::lines_since(std::size_t mark) const
{
    std::vector<std::pair<int, std::string>> texts;
    auto all = cap.lines();
    // With a mark of 3 and 5 captured lines this returns the lines at 3 and 4; a mark equal to the
    // count returns none.
    for (std::size_t i = mark; i < all.size(); ++i)
        texts.emplace_back(all[i].level, all[i].text);
    return texts;
}

void exchange_test::start_daemon(daemon_scenario scenario)
{
    if (!bus)
        bus = std::make_unique<private_bus>();
    daemon.reset();  // a daemon of the test's before: its names must be free
    json_value flags = json_array();
    for (int32_t flag : scenario_flags)
        flags.push(flag);
    // With the fixture's constants the daemon offers alg_type 7 and flags [1, 4, 9].
    scenario.user("alice", alice_password)
        .set("encrypt_key", json_object_of({{"alg_type", scenario_alg_type}, {"flags", flags}}));
    daemon = std::make_unique<test_daemon>(scenario);
}

void exchange_test::start_daemon(const std::string &members)
{
    // The members end in a comma: the object is closed after the last.
    std::string text = "{" + members;
    // For members of "a": 1, plus a blank, the erase drops the comma and what follows, giving
    // {"a": 1}. Empty members leave just the brace, which closes to {}.
    if (const auto last = text.find_last_not_of(" \n\t"); last != std::string::npos && text[last] == ',')
        text.erase(last);
    start_daemon(daemon_scenario(text + "}"));
}

session &exchange_test::open_connection(const std::string &path)
{
    if (!bus)
        bus = std::make_unique<private_bus>();
    // The vector holds pointers, so the reference returned here stays valid when later sessions
    // make it grow.
    sessions.push_back(std::make_unique<session>(pamh.get()));
    session &s = *sessions.back();
    EXPECT_NO_THROW(s.client.connect());
    std::snprintf(s.ctx.session_path, sizeof s.ctx.session_path, "%s", path.c_str());
    return s;
}

session &exchange_test::open_session()
{
    session &s = open_connection();
    // Clears the default path, so that it cannot pass for one obtained from the Authenticate call.
    s.ctx.session_path[0] = 0;
    EXPECT_EQ(dbus_method_authenticate(&s.ctx, "alice", 1, 4, s.ctx.session_path), 0) << daemon->dump();
    return s;
}

namespace {

// The message is not examined: an error reply counts as an answer too.
int on_ping(sd_bus_message *, void *userdata, sd_bus_error *)
{
    *static_cast<bool *>(userdata) = true;
    return 0;
}

struct captured_reply {
    message_ptr message;
};

int capture_reply(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    // Takes a reference of its own, because sd-bus drops the message after the callback returns.
    static_cast<captured_reply *>(userdata)->message.reset(sd_bus_message_ref(reply));
    return 0;
}

// Runs bus until done() holds; false (and a test failure) after limit.
bool run_until(sd_bus *bus, const std::function<bool()> &done, std::chrono::seconds limit)
{
    if (process_until(bus, done, limit))
        return true;
    ADD_FAILURE() << "the connection did not settle within " << limit.count() << " s";
    return false;
}

}  // namespace

bool exchange_test::settle(session &s, std::chrono::seconds limit)
{
    bool answered = false;
    sd_bus_slot *raw = nullptr;
    int status = sd_bus_call_method_async(s.ctx.bus, &raw, daemon_name, "/", "org.freedesktop.DBus.Peer", "Ping",
                                          on_ping, &answered, "");
    // Declared after answered and so destroyed before it: on a timeout this cancels the call, and
    // on_ping cannot write to a dead variable.
    slot_ptr slot(raw);
    if (status < 0) {
        ADD_FAILURE() << "Ping: " << std::strerror(-status);
        return false;
    }
    bool settled = run_until(s.ctx.bus, [&] { return answered; }, limit);
    // The keys the exchanges drew so far, also those replaced later.
    for (const auto &each : sessions)
        if (each->ctx.symmetric_key)
            secret(each->ctx.symmetric_key);
    return settled;
}

std::string exchange_test::daemon_pem(session &s)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *raw = nullptr;
    int status = sd_bus_call_method(s.ctx.bus, daemon_name, s.ctx.session_path, session_interface, "EncryptKey",
                                    &error, &raw, "iay", 1, 0);
    message_ptr reply(raw);
    std::string pem;
    const char *text = nullptr;
    // text points into the message, so it is copied to pem while reply still holds it.
    if (status >= 0 && sd_bus_message_skip(reply.get(), "iai") >= 0 &&
        sd_bus_message_read(reply.get(), "s", &text) >= 0)
        pem = text;
    EXPECT_FALSE(pem.empty()) << "EncryptKey: " << (error.name ? error.name : std::strerror(-status));
    sd_bus_error_free(&error);
    return pem;
}

message_ptr exchange_test::encrypt_key_reply(session &s)
{
    captured_reply captured;
    sd_bus_slot *raw = nullptr;
    // The final 0 is the element count of the byte array, so no element follows it.
    int status = sd_bus_call_method_async(s.ctx.bus, &raw, daemon_name, s.ctx.session_path, session_interface,
                                          "EncryptKey", capture_reply, &captured, "iay", 1, 0);
    slot_ptr slot(raw);
    if (status < 0) {
        ADD_FAILURE() << "EncryptKey: " << std::strerror(-status);
        return nullptr;
    }
    // The result is not needed: after a timeout the message is still null, and that is what the
    // caller gets.
    run_until(s.ctx.bus, [&] { return captured.message != nullptr; }, std::chrono::seconds(10));
    return std::move(captured.message);
}

}  // namespace vorlix::test::keyx
