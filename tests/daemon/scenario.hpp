// SPDX-License-Identifier: LGPL-2.1-or-later
// What a test asks of the test daemon: its users, prepared sessions, reply
// overrides and status scripts, read from the scenario file (README.md).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vorlix::test_daemon {

inline constexpr int32_t all_types = -1;
inline constexpr int32_t password_type = 1;

// Types the user types in (password, ActiveDirectory, PIN); the others are
// devices that report on their own.
constexpr bool is_input_type(int32_t type)
{
    return type == 1 || type == 8 || type == 16;
}

struct factor {
    int32_t type;
    int32_t priority;
    int32_t input_type;
    bool required;
};

struct limit {
    int32_t max_tries = 5;
    int32_t num_failures = 0;
    bool locked = false;
    std::string unlock_time;
};

struct user {
    std::string name;
    uint32_t uid = 0;
    std::optional<std::string> password;
    std::map<int32_t, std::string> secrets;  // other typed secrets by type
    bool mfa = false;
    std::vector<factor> factors;
    std::string prompt = "Password";
    std::map<int32_t, limit> limits;
    int64_t lock_seconds = 300;
    int32_t expiry_status = 0;
    int64_t expiry_days = 0;
};

struct prepared_session {
    std::string path;
    std::string user;
    std::optional<int32_t> result;
};

enum class reply_kind { normal, error, value, no_reply, vanish };

// How to answer one call of a member instead of the normal way.
struct reply_rule {
    std::optional<std::string> path;  // only calls on this object
    reply_kind kind = reply_kind::normal;
    std::string error_name;
    std::string error_message;
    std::string signature;            // of a value reply
    json_object *values = nullptr;    // array; owned by the scenario's document
    uint64_t delay_ms = 0;
    std::optional<int64_t> count;     // calls left; none: every call
};

struct scripted_signal {
    int32_t type;
    int32_t code;
    std::string message;
    uint64_t delay_ms;
    std::optional<std::string> path;  // another session's path; none: the event's session
    int64_t repeat = 1;               // copies, interval_ms apart
    uint64_t interval_ms = 0;
    bool recorded = true;             // false: no record line for it or its copies
};

// The signals for one event. keep_default adds them to the daemon's own
// reaction; otherwise they replace it.
struct status_script {
    bool keep_default = false;
    std::vector<scripted_signal> signals;
};

struct scenario {
    json_ptr document;  // keeps the value replies' JSON alive
    std::map<std::string, user> users;
    int32_t supported_flags = 3;
    std::string pre_one_key_login;
    std::vector<prepared_session> sessions;
    bool accounts = true;
    int32_t key_alg_type = 1;
    std::vector<int32_t> key_flags = {1};
    uint64_t device_delay_ms = 50;
    uint64_t frame_timeout_ms = 2000;
    std::map<std::string, std::vector<reply_rule>> replies;  // by member or property name
    std::map<std::string, status_script> status;             // by "event" or "event:type"
};

struct scenario_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a scenario; every key it does not know is an error, so that a typo
// in a test fails loudly instead of being ignored.
scenario parse_scenario(const std::string &text);

// Members whose replies a scenario may override.
bool is_property(const std::string &name);
bool is_method(const std::string &name);

}  // namespace vorlix::test_daemon
