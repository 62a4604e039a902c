// SPDX-License-Identifier: LGPL-2.1-or-later
// A child process on a pseudo-terminal of its own, for the paths where
// standard input is a terminal: the test reads what it writes, answers its
// prompts and looks at the terminal's echo state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/unique_fd.hpp"
#include "tests/harness/process.hpp"

namespace vorlix::test {

class pty_process {
public:
    explicit pty_process(const process_options &options);
    pty_process(const pty_process &) = delete;
    pty_process &operator=(const pty_process &) = delete;
    ~pty_process();

    // Reads until text has appeared in the output; false on timeout or end.
    bool expect(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void send(const std::string &text);
    // Whether the terminal echoes input now.
    bool echo_on() const;
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Everything the child wrote so far.
    const std::string &output();

private:
    void read_available(std::chrono::milliseconds timeout);

    unique_fd master_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string output_;
};

}  // namespace vorlix::test
