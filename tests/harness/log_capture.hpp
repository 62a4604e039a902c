// SPDX-License-Identifier: LGPL-2.1-or-later
// Reads what the log capture (tests/logcapture) recorded for a test.
//
// A log_capture points VORLIX_LOG_FILE of this process at a file of its
// own; child processes started afterwards (pamtester with the capture
// preloaded, for instance) inherit it.
#pragma once

#include <sys/types.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "tests/harness/temp_dir.hpp"

namespace vorlix::test {

struct log_line {
    int level;            // LOG_ERR, LOG_DEBUG, ...
    int facility;         // LOG_DAEMON >> 3, ...
    std::string ident;    // as openlog set it, or the program's short name
    pid_t pid;
    std::string message;  // the whole formatted message
    std::string text;     // the message without pam_syslog's "module(service:type): " prefix
};

class log_capture {
public:
    log_capture();
    ~log_capture();
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    const std::string &file() const { return file_; }
    std::vector<log_line> lines() const;
    // Lines whose text equals text exactly (any level when level is -1).
    std::vector<log_line> find(const std::string &text, int level = -1) const;
    // Lines whose text contains part.
    std::vector<log_line> containing(const std::string &part) const;
    bool has(const std::string &text, int level = -1) const { return !find(text, level).empty(); }
    void clear() const;
    // Every line as "level ident: text", for failure messages.
    std::string dump() const;

private:
    temp_dir dir_;
    std::string file_;
    std::string previous_;
    bool had_previous_ = false;
};

std::vector<log_line> parse_log(const std::string &content);

// The texts of the lines at level, in order.
std::vector<std::string> texts_at(const log_capture &log, int level);

}  // namespace vorlix::test
