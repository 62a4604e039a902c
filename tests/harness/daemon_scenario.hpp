// SPDX-License-Identifier: LGPL-2.1-or-later
// The test daemon's scenario (tests/daemon/README.md), built as JSON rather
// than glued from text, so that a value is escaped once and a member lands
// where the format puts it:
//
//     daemon_scenario()
//         .user("alice", "pw")
//         .session("/org/vorlix/tavu/Authenticate1/Prepared", "alice")
//         .reply("Start", error_reply("org.vorlix.tavu.Error.Busy", "busy").set("count", 1))
//         .set("supported_flags", 7)
#pragma once

#include <optional>
#include <string>

#include "tests/harness/json_value.hpp"

namespace vorlix::test {

// The path the tests give a prepared session of a scenario (session()).
inline constexpr char prepared_path[] = "/org/vorlix/tavu/Authenticate1/Prepared";

// Rules of "replies": an error reply, a reply of values, one never sent.
json_value error_reply(const std::string &name, const std::string &message);
json_value value_reply(const std::string &signature, json_value args);
// A reply of one "s".
json_value text_reply(const std::string &text);
json_value no_reply();

// A Status signal of "status": code, with type -1 unless given; msg as text
// or any JSON value.
json_value status_signal(int code, std::optional<int> type = std::nullopt, json_value msg = {});

class daemon_scenario {
public:
    daemon_scenario();
    // A scenario written out as JSON text, to build on.
    explicit daemon_scenario(const std::string &json);

    // users.name, with a password when given; fields() reaches the rest.
    daemon_scenario &user(const std::string &name, std::optional<std::string> password = std::nullopt);
    // users.name.key; the user is made when there is none.
    daemon_scenario &user_field(const std::string &name, const std::string &key, json_value value);
    // One more prepared session object.
    daemon_scenario &session(const std::string &path, const std::string &user, std::optional<int> result = std::nullopt);
    // One more rule for member: a second one makes the member's rules a list.
    daemon_scenario &reply(const std::string &member, json_value rule);
    // The reaction to event: a list of signals, or {"replace"|"extend": [...]}.
    daemon_scenario &status(const std::string &event, json_value reaction);
    // Any other top-level member ("supported_flags", "encrypt_key", ...).
    daemon_scenario &set(const std::string &key, json_value value);

    std::string text() const { return root_.text(); }
    operator std::string() const { return text(); }

private:
    json_value root_;
};

}  // namespace vorlix::test
