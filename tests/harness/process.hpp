// SPDX-License-Identifier: LGPL-2.1-or-later
// Child processes of a test: started with their own arguments, environment
// and working folder, stopped (SIGKILL) when the handle goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/temp_dir.hpp"

namespace vorlix::test {

struct process_options {
    std::vector<std::string> argv = {};
    std::vector<std::pair<std::string, std::string>> env = {};  // set in the child, replacing
    std::vector<std::string> unset_env = {};
    std::string cwd = {};                        // empty: the test's own
    std::optional<std::string> stdin_text = {};  // otherwise /dev/null
    std::vector<std::pair<int, int>> fds = {};   // (descriptor in the child, descriptor of the test)
    std::optional<uid_t> uid = {};               // run as this user (and its primary group)
    bool inherit_stdio = false;                  // the test's own standard input, output and error
};

// The environment of a child: the test's own, with options.env set and
// options.unset_env removed, as NAME=VALUE texts.
std::vector<std::string> child_environment(const process_options &options);

class process {
public:
    explicit process(process_options options);
    process(const process &) = delete;
    process &operator=(const process &) = delete;
    ~process();

    pid_t pid() const { return pid_; }
    bool running();
    // The exit code (128 + signal number for a signal), or nothing when the
    // process is still running after timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void signal(int number);
    std::string out() const;  // what it wrote to standard output so far
    std::string err() const;

private:
    temp_dir dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a command to its end and gives its exit code and output.
struct run_result {
    int code;
    std::string out;
    std::string err;
};
run_result run(process_options options, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Sets an environment variable of the test process for its lifetime.
class scoped_env {
public:
    scoped_env(std::string name, const std::string &value);
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;
    ~scoped_env();

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// No system bus at all: the module's connection attempts fail at once.
inline scoped_env without_system_bus()
{
    return scoped_env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
}

// The uid of the unprivileged user "nobody".
uid_t nobody_uid();

}  // namespace vorlix::test
