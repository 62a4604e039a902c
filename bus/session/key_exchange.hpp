// SPDX-License-Identifier: LGPL-2.1-or-later
// The key exchange's calls on the session. keyx/ makes and encrypts the key
// material; these only carry its bytes.
#pragma once

#include <systemd/sd-bus.h>

#include <cstddef>

#include <vorlix/context.h>

namespace vorlix {

// Sends EncryptKey(alg_type, bytes) to the session at path without waiting;
// the reply goes to on_reply with userdata. 0 when it is under way, 1 when
// it could not be built or sent (its line written).
int send_encrypt_key(pam_handle_t *pamh, sd_bus *bus, const char *path, int alg_type, std::size_t count,
                     const void *bytes, sd_bus_message_handler_t on_reply, void *userdata);
// Reads EncryptKey's reply (i alg_type, ai alg_flags, s public key PEM) into
// ctx->key: each value read replaces the one it held, and a failure (its
// line written) leaves what was stored until then. 0 when all three were
// read, -1 otherwise; an error reply is a failure without a line.
int read_encrypt_key_reply(auth_ctx *ctx, sd_bus_message *reply, const sd_bus_error *error);

}  // namespace vorlix

// SetSymmetricKey(cipher) on the session at path, waiting at most 10 s: 0
// when the daemon took it, 1 otherwise (its line written). Callers find it
// in <vorlix/keyx.h>, beside the exchange it ends; it is defined in
// key_exchange.cpp, with every other call on the session.
extern "C" VORLIX_EXPORT int dbus_method_set_symmetric_key(auth_ctx *ctx, const char *path,
                                                           const unsigned char *cipher, int cipher_len);
