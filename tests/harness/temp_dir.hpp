// SPDX-License-Identifier: LGPL-2.1-or-later
// A folder of its own for a test, removed with everything in it.
#pragma once

#include <string>

namespace vorlix::test {

class temp_dir {
public:
    temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    ~temp_dir();

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes text to path, replacing the file.
void write_file(const std::string &path, const std::string &text);
// The whole file, or an empty text when it cannot be read.
std::string read_file(const std::string &path);

}  // namespace vorlix::test
