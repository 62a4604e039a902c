// SPDX-License-Identifier: LGPL-2.1-or-later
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

// A text that a user or the daemon controls, made fit for a log line: its
// control characters are written as \n, \r, \t or \xHH, so that a user
// name or a daemon's prompt cannot end the line and forge another. Cut to
// fit its area.
class log_text {
public:
    explicit log_text(const char *text)
    {
        static constexpr char hex[] = "0123456789abcdef";
        std::size_t used = 0;
        for (const char *c = text ? text : ""; *c; ++c) {
            const auto byte = static_cast<unsigned char>(*c);
            char escaped[4] = {*c};
            std::size_t length = 1;
            if (byte < 0x20 || byte == 0x7f) {
                const char *named = byte == '\n' ? "\\n" : byte == '\r' ? "\\r" : byte == '\t' ? "\\t" : nullptr;
                if (named) {
                    std::memcpy(escaped, named, 2);
                    length = 2;
                } else {
                    escaped[0] = '\\';
                    escaped[1] = 'x';
                    escaped[2] = hex[byte >> 4];
                    escaped[3] = hex[byte & 0xf];
                    length = 4;
                }
            }
            if (used + length >= sizeof text_)
                break;
            std::memcpy(text_ + used, escaped, length);
            used += length;
        }
        text_[used] = '\0';
    }
    const char *c_str() const { return text_; }

private:
    char text_[1024];
};

}  // namespace vorlix
