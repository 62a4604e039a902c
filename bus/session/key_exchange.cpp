// SPDX-License-Identifier: LGPL-2.1-or-later
// The key exchange's two calls on the session: EncryptKey, which asks for
// the session's public key, and SetSymmetricKey, which hands over the
// symmetric key encrypted under it. The bus carries the key material as
// bytes; keyx/ makes and opens it.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bus/session/key_exchange.hpp"
#include "bus/session/object.hpp"
#include "common/text.hpp"
#include "core/log.hpp"

namespace vorlix {
namespace {

// The EncryptKey reply may take as long as the daemon likes; the key itself
// must be accepted within 10 s.
constexpr uint64_t set_key_time_out_us = 10'000'000;

// A copy of size bytes from malloc (at least one byte, so that an empty
// array is told apart from a failed allocation); null when memory is short.
void *copy_bytes(const void *data, std::size_t size)
{
    void *copy = std::malloc(size ? size : 1);
    if (copy && size)
        std::memcpy(copy, data, size);
    return copy;
}

}  // namespace

int send_encrypt_key(pam_handle_t *pamh, sd_bus *bus, const char *path, int alg_type, std::size_t count,
                     const void *bytes, sd_bus_message_handler_t on_reply, void *userdata)
{
    request encrypt_key(bus, session_object(path), "EncryptKey");
    if (!encrypt_key.created()) {
        // Nothing has been asked of the bus yet, so the error record stays
        // empty; it is printed all the same, as its fields are.
        bus_error error;
        pam_syslog(pamh, LOG_ERR, "Failed to create bus_message obj: %s, %s", error.name(), error.message());
        return 1;
    }
    encrypt_key.append("i", static_cast<int32_t>(alg_type)).append_bytes(bytes, count);
    if (encrypt_key.status() < 0) {
        pam_syslog(pamh, LOG_ERR, "Failed to append the EncryptKey arguments: %s", std::strerror(-encrypt_key.status()));
        return 1;
    }
    // The bus owns the pending call: it goes away with the reply, or with
    // the connection.
    return encrypt_key.send_or_log(pamh, on_reply, userdata, no_time_out) < 0 ? 1 : 0;
}

int read_encrypt_key_reply(auth_ctx *ctx, sd_bus_message *reply, const sd_bus_error *error)
{
    pam_handle_t *pamh = ctx->pamh;
    key_info *key = ctx->key;
    if (error && error->name)
        pam_syslog(pamh, LOG_ERR, "get encryptKey result error: %s, %s", log_text(error->name).c_str(),
                   log_text(error->message).c_str());
    uint8_t type = 0;
    if (sd_bus_message_get_type(reply, &type) < 0) {
        pam_syslog(pamh, LOG_ERR, "Failed get message type");
        return -1;
    }
    // An error reply, a time-out's included: the daemon offered no key.
    if (type != SD_BUS_MESSAGE_METHOD_RETURN)
        return -1;
    if (!key)
        return -1;

    int32_t alg_type = 0;
    if (sd_bus_message_read(reply, "i", &alg_type) < 0) {
        pam_syslog(pamh, LOG_ERR, "Failed get alg type");
        return -1;
    }
    key->alg_type = alg_type;

    const void *flags = nullptr;
    std::size_t flags_size = 0;
    if (sd_bus_message_read_array(reply, 'i', &flags, &flags_size) <= 0) {
        pam_syslog(pamh, LOG_ERR, "Failed get alg flags");
        return -1;
    }
    auto *flags_copy = static_cast<int32_t *>(copy_bytes(flags, flags_size));
    if (!flags_copy) {
        pam_syslog(pamh, LOG_ERR, "cannot store the alg flags: out of memory");
        return -1;
    }
    std::free(key->alg_flags);
    key->alg_flags = flags_copy;

    const char *pem = nullptr;
    if (sd_bus_message_read(reply, "s", &pem) < 0) {
        pam_syslog(pamh, LOG_ERR, "Failed get alg pubkey");
        return -1;
    }
    char *pem_copy = strdup(pem);
    if (!pem_copy) {
        pam_syslog(pamh, LOG_ERR, "cannot store the alg pubkey: out of memory");
        return -1;
    }
    std::free(key->pubkey_pem);
    key->pubkey_pem = pem_copy;
    // Published log text, kept as it is: administrators' filters match it.
    debug_log(pamh, "[DEBUG]call_encryptKey_cb get pubkey alg type: %d, alg flag size: %ld(byte),key: %s",
              key->alg_type, static_cast<long>(flags_size), log_text(key->pubkey_pem).c_str());
    return 0;
}

}  // namespace vorlix

using namespace vorlix;

extern "C" int dbus_method_set_symmetric_key(auth_ctx *ctx, const char *path, const unsigned char *cipher,
                                             int cipher_len)
{
    if (!ctx)
        return 1;
    pam_handle_t *pamh = ctx->pamh;
    debug_log(pamh, "[DEBUG] start SetSymmetricKey for %s, cipher size: %d", path ? path : "", cipher_len);
    request set_key(ctx->bus, session_object(path), "SetSymmetricKey");
    if (!set_key.created()) {
        pam_syslog(pamh, LOG_ERR, "Failed to create bus_message obj");
        return 1;
    }
    if (cipher_len >= 0)
        set_key.append_bytes(cipher, static_cast<std::size_t>(cipher_len));
    const int appended = cipher_len < 0 ? -EINVAL : set_key.status();
    if (appended < 0) {
        pam_syslog(pamh, LOG_ERR, "Failed to append the SetSymmetricKey argument: %s", std::strerror(-appended));
        return 1;
    }
    message_ptr reply;
    return set_key.wait_or_log(ctx, reply, set_key_time_out_us) < 0 ? 1 : 0;
}
