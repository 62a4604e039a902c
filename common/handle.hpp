// SPDX-License-Identifier: LGPL-2.1-or-later
// Owning handles for C library objects: the type names the release function,
// so ownership is visible at the declaration and every path releases.
#pragma once

#include <memory>

namespace vorlix {

template <auto Release>
struct released_by {
    template <class T>
    void operator()(T *object) const noexcept
    {
        if (object)
            Release(object);
    }
};

template <class T, auto Release>
using handle = std::unique_ptr<T, released_by<Release>>;

}  // namespace vorlix
