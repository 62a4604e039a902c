// SPDX-License-Identifier: LGPL-2.1-or-later
// The test daemon (tests/daemon) for one test: started on the test's
// private bus with a scenario, stopped when the runner goes away. The
// scenario and record formats are described in tests/daemon/README.md.
//
//     vorlix::test::private_bus bus;
//     vorlix::test::test_daemon daemon(R"({"users": {"alice": {"password": "pw"}}})");
//     ... run the module ...
//     auto call = daemon.wait_for("SetTokenByFD");
//     EXPECT_EQ(call.text("token"), "pw");
#pragma once

#include <json-c/json.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness/process.hpp"
#include "tests/harness/temp_dir.hpp"

namespace vorlix::test {

// One line of the daemon's record.
struct daemon_record {
    int64_t seq = 0;
    int64_t time_us = 0;  // since the daemon started
    std::string kind;     // method, property, other, control, signal, reply, ready
    std::string sender;
    std::string path;
    std::string interface;
    std::string member;  // a property read: the property's name
    std::shared_ptr<json_object> json;  // the whole line

    json_object *args() const;  // a JSON array, or null
    std::size_t arg_count() const;
    int64_t int_arg(std::size_t index) const;
    std::string string_arg(std::size_t index) const;  // a byte array as hex
    // The other members of the line, such as "token", "frame_error",
    // "plaintext", "reply_to", "error": absent ones read as "" and 0.
    bool has(const char *key) const;
    std::string text(const char *key) const;
    int64_t number(const char *key) const;
    std::string line() const;
};

// The path of the n-th session the daemon creates for Authenticate.
std::string daemon_session_path(int n = 1);
// The path of the accounts object of the scenario's n-th user, whose uid is
// 999 + n unless the scenario gives one.
std::string daemon_user_path(int n = 1);

class test_daemon {
public:
    // Starts the daemon on DBUS_SYSTEM_BUS_ADDRESS (a private_bus must
    // exist) and waits until it owns its names; throws std::runtime_error
    // with the daemon's own message when it does not get there.
    explicit test_daemon(const std::string &scenario = "{}",
                         std::chrono::milliseconds ready_timeout = std::chrono::seconds(10));
    test_daemon(const test_daemon &) = delete;
    test_daemon &operator=(const test_daemon &) = delete;
    // SIGTERM, and a test failure if the daemon did not end cleanly (a
    // crash, a sanitizer report, a scenario it could not carry out).
    ~test_daemon();

    const std::string &unique_name() const { return unique_name_; }
    pid_t pid() const { return process_->pid(); }
    const std::string &folder() const { return dir_.path(); }
    std::string record_file() const { return dir_.file("record.jsonl"); }

    std::vector<daemon_record> records() const;
    // Calls the daemon received (methods, property reads, other calls), of
    // member when it is not empty.
    std::vector<daemon_record> calls(const std::string &member = "") const;
    std::vector<daemon_record> signals() const;
    // The nth call of member, waiting for it; throws std::runtime_error with
    // the record when it does not come within timeout.
    daemon_record wait_for(const std::string &member, std::size_t nth = 1,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    daemon_record wait_for(const std::function<bool(const daemon_record &)> &match,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5),
                           const std::string &what = "a matching record") const;
    // The record as text, long lines shortened, for failure messages.
    std::string dump() const;

    // Emits Status(type, code, message) on path from the daemon's connection.
    void emit(const std::string &path, int type, int code, const std::string &message) const;
    // SIGKILL: the daemon vanishes without a word.
    void kill();
    bool running();
    // The exit code once the daemon ended on its own (after a scripted vanish).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::string err() const { return process_->err(); }

private:
    void refresh() const;

    temp_dir dir_;
    std::unique_ptr<process> process_;
    std::string unique_name_;
    bool stopped_ = false;
    mutable std::mutex mutex_;
    mutable std::vector<daemon_record> cache_;
    mutable std::size_t offset_ = 0;
};

}  // namespace vorlix::test
