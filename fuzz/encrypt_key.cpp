// SPDX-License-Identifier: LGPL-2.1-or-later
// The EncryptKey reply of a daemon, through the whole exchange: the reply's
// values are kept as sent (algorithm type, flags, public key text); the key
// loads only from a text that holds an SM2 public key, with no pass-phrase
// prompt; SetSymmetricKey is sent only under such a key, and what it carries
// decrypts with the daemon's private key to the new symmetric key, 16
// decimal digits; no log line holds that key.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <vorlix/gm.h>
#include <vorlix/keyx.h>

#include "core/context.hpp"
#include "fuzz/support/fuzz.hpp"
#include "fuzz/support/peer_bus.hpp"

using namespace vorlix;

namespace {

constexpr char session_path[] = "/org/vorlix/tavu/Authenticate1/Session/1";

struct daemon_script {
    std::mutex lock;
    bool error_reply = false;
    bool refuse_key = false;
    int32_t alg_type = 0;
    std::vector<int32_t> flags;
    std::string pem;
    bool reply_sent = false;
    bool got_key = false;
    std::vector<unsigned char> cipher;
};
daemon_script script;

EVP_PKEY *daemon_key = nullptr;
std::string daemon_pem;

void answer_call(sd_bus_message *call)
{
    std::lock_guard held(script.lock);
    const char *member = sd_bus_message_get_member(call);
    if (member && std::strcmp(member, "EncryptKey") == 0) {
        if (script.error_reply) {
            sd_bus_reply_method_errorf(call, "org.vorlix.fuzz.Error.NoKey", "no key");
            return;
        }
        sd_bus_message *reply = nullptr;
        bool built = sd_bus_message_new_method_return(call, &reply) >= 0 &&
                     sd_bus_message_append(reply, "i", script.alg_type) >= 0 &&
                     sd_bus_message_append_array(reply, 'i', script.flags.data(),
                                                 script.flags.size() * sizeof(int32_t)) >= 0 &&
                     sd_bus_message_append(reply, "s", script.pem.c_str()) >= 0;
        script.reply_sent = built && sd_bus_send(nullptr, reply, nullptr) >= 0;
        sd_bus_message_unref(reply);
        if (!script.reply_sent)
            sd_bus_reply_method_errorf(call, "org.vorlix.fuzz.Error.NoText", "text not sent");
    } else if (member && std::strcmp(member, "SetSymmetricKey") == 0) {
        const void *bytes = nullptr;
        std::size_t length = 0;
        if (sd_bus_message_read_array(call, 'y', &bytes, &length) >= 0) {
            script.got_key = true;
            script.cipher.assign(static_cast<const unsigned char *>(bytes),
                                 static_cast<const unsigned char *>(bytes) + length);
        }
        if (script.refuse_key)
            sd_bus_reply_method_errorf(call, "org.vorlix.fuzz.Error.Refused", "refused");
        else
            sd_bus_reply_method_return(call, "");
    } else {
        sd_bus_reply_method_errorf(call, "org.vorlix.fuzz.Error.Unknown", "unknown member");
    }
}

int refuse_pass_phrase(char *, int, int, void *)
{
    return -1;
}

// The SM2 public key the text holds, read with no prompt possible; null when none.
EVP_PKEY *sm2_key_in(const std::string &text)
{
    if (text.empty())
        return nullptr;
    BIO *bio = BIO_new(BIO_s_mem());
    BIO_puts(bio, text.c_str());
    EVP_PKEY *key = PEM_read_bio_PUBKEY(bio, nullptr, refuse_pass_phrase, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    if (key && !EVP_PKEY_is_a(key, "SM2")) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return key;
}

bool sixteen_digits(const char *key)
{
    if (!key || std::strlen(key) != 16)
        return false;
    for (int i = 0; i < 16; ++i)
        if (key[i] < '0' || key[i] > '9')
            return false;
    return true;
}

std::string pem_from(fuzz::input &in, uint8_t mode)
{
    switch (mode % 4) {
    case 0: return daemon_pem;
    case 1: return daemon_pem + in.text(64);
    case 2: {
        // A header line put in after the first line, as a hostile daemon might.
        const std::size_t first_line = daemon_pem.find('\n') + 1;
        return daemon_pem.substr(0, first_line) + in.until('\n') + "\n\n" + daemon_pem.substr(first_line);
    }
    default: return in.rest();
    }
}

void exchange(auth_ctx *ctx)
{
    const unsigned char request[] = {1, 2, 3};
    FUZZ_REQUIRE(dbus_method_encryptKey(ctx->pamh, ctx->bus, session_path, 1, sizeof request, request, ctx) == 0);
    fuzz::sync_with_peer();
    fuzz::drain_client();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::hold_pass_phrase_on_stdin();
    set_debug_flag(1);
    FUZZ_REQUIRE(sm2_key_generate(&daemon_key) == 0);
    char *pem = nullptr;
    FUZZ_REQUIRE(sm2_get_public_key(daemon_key, &pem) == 0);
    daemon_pem = pem;
    std::free(pem);
    fuzz::serve_calls(answer_call);
    return 0;
}

// Input: a mode byte (key text, error reply, refused key, a first
// exchange before), the algorithm
// type, a count byte and that many flags, then what the key text needs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz::input in(data, size);
    const uint8_t mode = in.byte();
    {
        std::lock_guard held(script.lock);
        script.error_reply = (mode & 0x30) == 0x30;
        script.refuse_key = mode & 0x40;
        script.alg_type = in.int32();
        script.flags.clear();
        for (int count = in.byte() % 16; count > 0; --count)
            script.flags.push_back(in.int32());
        std::string text = pem_from(in, mode);
        script.pem = text.substr(0, text.find('\0'));
        script.reply_sent = script.got_key = false;
        script.cipher.clear();
    }

    auth_ctx *ctx = new_auth_ctx(fuzz::pam_handle());
    FUZZ_REQUIRE(ctx);
    key_info key{};
    ctx->key = &key;
    ctx->bus = fuzz::peer_client();
    std::strcpy(ctx->session_path, session_path);
    // A second exchange starts from the state of a first one that went well.
    if (mode & 0x80) {
        daemon_script scripted;
        {
            std::lock_guard held(script.lock);
            std::swap(scripted.pem, script.pem);
            std::swap(scripted.flags, script.flags);
            std::swap(scripted.error_reply, script.error_reply);
            std::swap(scripted.refuse_key, script.refuse_key);
            script.pem = daemon_pem;
        }
        exchange(ctx);
        std::lock_guard held(script.lock);
        FUZZ_REQUIRE(script.got_key && key.sm2_key && ctx->symmetric_key);
        std::swap(scripted.pem, script.pem);
        std::swap(scripted.flags, script.flags);
        std::swap(scripted.error_reply, script.error_reply);
        std::swap(scripted.refuse_key, script.refuse_key);
        script.reply_sent = script.got_key = false;
    }
    const int32_t old_type = key.alg_type;
    const std::string old_pem = key.pubkey_pem ? key.pubkey_pem : "";
    const EVP_PKEY *old_key = key.sm2_key;
    const std::string old_symmetric = ctx->symmetric_key ? ctx->symmetric_key : "";
    fuzz::clear_log();

    exchange(ctx);

    FUZZ_REQUIRE(fuzz::pass_phrase_unread());
    std::lock_guard held(script.lock);
    EVP_PKEY *expected_key = script.reply_sent ? sm2_key_in(script.pem) : nullptr;
    if (script.reply_sent) {
        FUZZ_REQUIRE(key.alg_type == script.alg_type);
        FUZZ_REQUIRE(key.alg_flags);
        FUZZ_REQUIRE(script.flags.empty() ||
                     std::memcmp(key.alg_flags, script.flags.data(), script.flags.size() * sizeof(int32_t)) == 0);
        FUZZ_REQUIRE(key.pubkey_pem && script.pem == key.pubkey_pem);
        // A text that holds no SM2 key leaves no key of an earlier exchange.
        FUZZ_REQUIRE(static_cast<bool>(key.sm2_key) == static_cast<bool>(expected_key));
        if (expected_key)
            FUZZ_REQUIRE(EVP_PKEY_eq(key.sm2_key, expected_key) == 1);
    } else {
        // An error reply leaves what the record held.
        FUZZ_REQUIRE(key.alg_type == old_type && key.sm2_key == old_key);
        FUZZ_REQUIRE(old_pem == (key.pubkey_pem ? key.pubkey_pem : ""));
    }
    FUZZ_REQUIRE(script.got_key == static_cast<bool>(expected_key));
    if (ctx->symmetric_key) {
        FUZZ_REQUIRE(sixteen_digits(ctx->symmetric_key));
        FUZZ_REQUIRE(!fuzz::log_contains(ctx->symmetric_key));
    }
    // A reply read whole draws a new key, which stays whether the daemon
    // got it, took it or not; an error reply leaves the key there was. A key
    // the daemon got is the one it can decrypt.
    if (script.reply_sent)
        FUZZ_REQUIRE(ctx->symmetric_key && old_symmetric != ctx->symmetric_key);
    else
        FUZZ_REQUIRE(old_symmetric == (ctx->symmetric_key ? ctx->symmetric_key : ""));
    if (script.got_key) {
        if (EVP_PKEY_eq(expected_key, daemon_key) == 1) {
            unsigned char *plain = nullptr;
            std::size_t plain_len = 0;
            FUZZ_REQUIRE(sm2_decrypt(daemon_key, script.cipher.data(), script.cipher.size(), &plain, &plain_len) == 0);
            FUZZ_REQUIRE(plain_len == 16 && std::memcmp(plain, ctx->symmetric_key, 16) == 0);
            OPENSSL_free(plain);
        }
    }
    EVP_PKEY_free(expected_key);

    std::free(key.alg_flags);
    std::free(key.pubkey_pem);
    EVP_PKEY_free(key.sm2_key);
    std::free(ctx->symmetric_key);
    ctx->symmetric_key = nullptr;
    ctx->bus = nullptr;
    free_auth_ctx(ctx);
    return 0;
}
