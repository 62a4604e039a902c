// SPDX-License-Identifier: LGPL-2.1-or-later
// The encrypted token delivery. The token is encrypted above the bus
// (keyx/set_token.cpp); this only sends the bytes.
#pragma once

#include <cstddef>

#include <vorlix/context.h>

namespace vorlix {

// Sends SetToken(auth_type, cipher) to the session at path without waiting
// for the reply: 1 when the call was sent, 0 when it could not be built or
// sent. The ciphertext is borrowed.
int send_token_cipher(auth_ctx *ctx, const char *path, int auth_type, const unsigned char *cipher,
                      std::size_t size);

}  // namespace vorlix
