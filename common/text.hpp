// Fixed text areas: a text that does not fit is cut, never written past the
// area, and the area always ends in a terminator.
#pragma once

#include <cstddef>
#include <cstring>

namespace vorlix {

inline void copy_cut(char *out, std::size_t size, const char *text)
{
    std::size_t length = text ? strnlen(text, size - 1) : 0;
    std::memcpy(out, text ? text : "", length);
    out[length] = '\0';
}

template <std::size_t Size>
void copy_cut(char (&out)[Size], const char *text)
{
    copy_cut(out, Size, text);
}

}  // namespace vorlix
