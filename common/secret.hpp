// SPDX-License-Identifier: LGPL-2.1-or-later
// Secrets (passwords, tokens, keys) are wiped before their memory is given back.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/handle.hpp"

namespace vorlix {

inline void wipe(void *data, std::size_t size)
{
    if (data)
        explicit_bzero(data, size);
}

// Wipes a NUL-terminated text up to its terminator, then frees it.
inline void free_secret(char *text)
{
    if (text) {
        wipe(text, std::strlen(text));
        std::free(text);
    }
}

using secret_text = handle<char, free_secret>;

}  // namespace vorlix
