// SPDX-License-Identifier: LGPL-2.1-or-later
// Files owned by handles, and a line reader over one.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/handle.hpp"

namespace vorlix {

using file_ptr = handle<FILE, std::fclose>;

// Reads lines of any length; each line keeps its trailing newline, if any.
class line_reader {
public:
    explicit line_reader(FILE *file) : file_(file) {}
    line_reader(const line_reader &) = delete;
    line_reader &operator=(const line_reader &) = delete;
    ~line_reader() { std::free(buffer_); }

    bool next(std::string_view &line)
    {
        ssize_t length = getline(&buffer_, &capacity_, file_);
        if (length < 0)
            return false;
        line = std::string_view(buffer_, static_cast<std::size_t>(length));
        return true;
    }

private:
    FILE *file_;
    char *buffer_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace vorlix
