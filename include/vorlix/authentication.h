// SPDX-License-Identifier: LGPL-2.1-or-later
/* The exported interface of pam_vorlix_authentication.so. */
#ifndef VORLIX_AUTHENTICATION_H
#define VORLIX_AUTHENTICATION_H

#include <vorlix/context.h>
#include <vorlix/pam.h>
#include <vorlix/bus.h>
#include <vorlix/flow.h>
#include <vorlix/keyx.h>
#include <vorlix/gm.h>

#endif
