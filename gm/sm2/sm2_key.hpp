// SPDX-License-Identifier: LGPL-2.1-or-later
// What sm2_key.cpp keeps inside the module beside the SM2 key functions of
// <vorlix/gm.h>.
#pragma once

#include <vorlix/gm.h>

extern "C" {

// Writes every entry of this thread's error queue as one line
// "OpenSSL Error: <text>", oldest first, and leaves the queue empty.
void log_openssl_errors(void);

}
