// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's per-attempt session object. All its calls are made in this
// folder, the key exchange's and the encrypted token delivery's too; the
// header named like each file declares the calls the module's own layers
// make, and <vorlix/bus.h> and <vorlix/keyx.h> those that callers make.
#pragma once

#include "bus/call.hpp"
#include "bus/names.hpp"

namespace vorlix {

inline bus_object session_object(const char *path)
{
    return {daemon_name, path, session_interface};
}

}  // namespace vorlix
