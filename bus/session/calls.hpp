// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's per-attempt session object: all its calls are made in this
// folder, the key exchange's and the encrypted token delivery's too. The
// calls that callers of the module make are declared in <vorlix/bus.h> and
// <vorlix/keyx.h>; these are the ones the module's own layers make.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <optional>

#include <vorlix/context.h>

#include "bus/batch.hpp"
#include "bus/call.hpp"
#include "bus/handles.hpp"
#include "bus/names.hpp"
#include "common/handle.hpp"

namespace vorlix {

inline bus_object session_object(const char *path)
{
    return {daemon_name, path, session_interface};
}

// Properties (properties.cpp): read through a batch, so that the driver can
// send them together with the user's limits.

// What is kept of the properties read before verification starts.
struct session_properties {
    std::optional<bool> is_mfa;  // set once IsMFA was read
    message_ptr factors;         // FactorsInfo's reply, at its "a(iiib)" array
    handle<char, std::free> username;
};

// Asks for IsMFA, FactorsInfo, Prompt and Username of the session at path.
void add_session_properties(call_batch &batch, const char *path);
// Takes those four replies in order. A read that fails writes "get property
// '<name>' error: <name>, <message>" and returns its negative status; the
// replies after it are not taken.
int take_session_properties(auth_ctx *ctx, call_batch &batch, session_properties &read);
// The line of a property read that failed, or of a value that is no use.
void log_property_error(auth_ctx *ctx, const char *property, const bus_error &error);

// The Username property of the session at path, another attempt's; the
// library's status, and nothing logged.
int read_session_username(auth_ctx *ctx, const char *path, handle<char, std::free> &username);

// The Status signal (status_match.cpp).

// Adds to batch the match that listen_dbus_signal makes, its signals
// waiting in the event loop's queue (core/event_loop.hpp). The bus handles
// the connection's messages in order, so once sent the match is in place
// before any later call reaches the daemon. Negative, and nothing added,
// when its rule cannot be made.
int add_status_match(call_batch &batch, auth_ctx *ctx);
// Takes the bus's reply to it: false when the bus refused the match.
bool take_status_match(call_batch &batch);

// The key exchange (key_exchange.cpp). keyx/ makes and encrypts the key
// material; these only carry its bytes.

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
// SetSymmetricKey: dbus_method_set_symmetric_key, below.

// The encrypted token delivery (token_cipher.cpp). The token is encrypted
// above the bus (keyx/set_token.cpp); this only sends the bytes.

// Sends SetToken(auth_type, cipher) to the session at path without waiting
// for the reply: 1 when the call was sent, 0 when it could not be built or
// sent. The ciphertext is borrowed.
int send_token_cipher(auth_ctx *ctx, const char *path, int auth_type, const unsigned char *cipher,
                      std::size_t size);

}  // namespace vorlix

// SetSymmetricKey(cipher) on the session at path, waiting at most 10 s: 0
// when the daemon took it, 1 otherwise (its line written). Callers find it
// in <vorlix/keyx.h>, beside the exchange it ends; it is defined here
// (key_exchange.cpp), with every other call on the session.
extern "C" VORLIX_EXPORT int dbus_method_set_symmetric_key(auth_ctx *ctx, const char *path,
                                                           const unsigned char *cipher, int cipher_len);
