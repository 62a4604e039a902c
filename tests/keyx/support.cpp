#include "tests/keyx/support.hpp"

#include "common/secret.hpp"

#include <json-c/json.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <vorlix/bus.h>

namespace vorlix::test::keyx {

std::string json_string(const std::string &text)
{
    json_object *value = json_object_new_string_len(text.data(), static_cast<int>(text.size()));
    std::string literal = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
    json_object_put(value);
    return literal;
}

bool is_digit_key(const std::string &text)
{
    return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string rsa_public_pem(const temp_dir &dir)
{
    return gm::tool_genpkey(dir, "rsa-", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}).public_pem;
}

session::session() = default;

session::~session()
{
    if (ctx.bus)
        ctx.bus = sd_bus_flush_close_unref(ctx.bus);
    free_secret(ctx.symmetric_key);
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
            if (call.arg_count() > 1)
                secret(unhex(call.string_arg(1)));
        }
    }
    for (const auto &s : sessions)
        if (s->ctx.symmetric_key)
            secret(s->ctx.symmetric_key);
    sessions.clear();
    gm::fixture::TearDown();
}

std::vector<std::pair<int, std::string>> exchange_test::lines_since(std::size_t mark) const
{
    std::vector<std::pair<int, std::string>> texts;
    auto all = cap.lines();
    for (std::size_t i = mark; i < all.size(); ++i)
        texts.emplace_back(all[i].level, all[i].text);
    return texts;
}

void exchange_test::start_daemon(const std::string &members)
{
    if (!bus)
        bus = std::make_unique<private_bus>();
    daemon.reset();  // a daemon of the test's before: its names must be free
    std::string flags;
    for (int32_t flag : scenario_flags)
        flags += (flags.empty() ? "" : ", ") + std::to_string(flag);
    daemon = std::make_unique<test_daemon>("{" + members + R"("users": {"alice": {"password": ")" + alice_password +
                                           R"("}}, "encrypt_key": {"alg_type": )" +
                                           std::to_string(scenario_alg_type) + R"(, "flags": [)" + flags + "]}}");
}

session &exchange_test::open_connection(const std::string &path)
{
    if (!bus)
        bus = std::make_unique<private_bus>();
    sessions.push_back(std::make_unique<session>());
    session &s = *sessions.back();
    s.ctx.pamh = pamh.get();
    s.ctx.key = &s.key;
    EXPECT_GE(sd_bus_open_system(&s.ctx.bus), 0);
    std::snprintf(s.ctx.session_path, sizeof s.ctx.session_path, "%s", path.c_str());
    return s;
}

session &exchange_test::open_session()
{
    session &s = open_connection();
    s.ctx.session_path[0] = 0;
    EXPECT_EQ(dbus_method_authenticate(&s.ctx, "alice", 1, 4, s.ctx.session_path), 0) << daemon->dump();
    return s;
}

namespace {

int on_ping(sd_bus_message *, void *userdata, sd_bus_error *)
{
    *static_cast<bool *>(userdata) = true;
    return 0;
}

struct slot_unref {
    void operator()(sd_bus_slot *slot) const { sd_bus_slot_unref(slot); }
};

struct captured_reply {
    message_ptr message;
};

int capture_reply(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    static_cast<captured_reply *>(userdata)->message.reset(sd_bus_message_ref(reply));
    return 0;
}

// Runs bus until done() holds; false (and a test failure) after limit.
template <class Done>
bool run_until(sd_bus *bus, Done done, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        int status = sd_bus_process(bus, nullptr);
        if (status < 0) {
            ADD_FAILURE() << "sd_bus_process: " << std::strerror(-status);
            return false;
        }
        if (status > 0)
            continue;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "the connection did not settle within " << limit.count() << " s";
            return false;
        }
        sd_bus_wait(bus, static_cast<uint64_t>(std::min<int64_t>(left.count(), 100'000)));
    }
    return true;
}

}  // namespace

bool exchange_test::settle(session &s, std::chrono::seconds limit)
{
    bool answered = false;
    sd_bus_slot *raw = nullptr;
    int status = sd_bus_call_method_async(s.ctx.bus, &raw, daemon_name, "/", "org.freedesktop.DBus.Peer", "Ping",
                                          on_ping, &answered, "");
    std::unique_ptr<sd_bus_slot, slot_unref> slot(raw);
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
    int status = sd_bus_call_method_async(s.ctx.bus, &raw, daemon_name, s.ctx.session_path, session_interface,
                                          "EncryptKey", capture_reply, &captured, "iay", 1, 0);
    std::unique_ptr<sd_bus_slot, slot_unref> slot(raw);
    if (status < 0) {
        ADD_FAILURE() << "EncryptKey: " << std::strerror(-status);
        return nullptr;
    }
    run_until(s.ctx.bus, [&] { return captured.message != nullptr; }, std::chrono::seconds(10));
    return std::move(captured.message);
}

}  // namespace vorlix::test::keyx
