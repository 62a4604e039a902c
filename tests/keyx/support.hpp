// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared pieces of the key-exchange tests: a fixture with the test daemon on
// a private bus, sessions of auth_ctx and key_info with connections of their
// own, the loop that runs a connection until the daemon has answered, and
// the check that no secret (a symmetric key, a token, a token's ciphertext)
// reaches a log line. The debug switch is on in every test.
//
// The fixture refers to functions of the module (the debug switch, the
// Authenticate call): a test links either the test copy of the module or
// vorlix_internal after this library.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <vorlix/context.h>

#include "tests/gm/support.hpp"
#include "tests/harness/client_context.hpp"
#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/test_daemon.hpp"

namespace vorlix::test::keyx {

using gm::bytes;
using gm::hex;
using gm::unhex;

// What the daemon offers in EncryptKey's reply unless a test scripts otherwise.
inline constexpr int32_t scenario_alg_type = 7;
inline const std::vector<int32_t> scenario_flags{1, 4, 9};
inline constexpr char alice_password[] = "alice-Secret-7";

// A JSON string literal of text.
std::string json_string(const std::string &text);

// A key_info and an auth_ctx on pamh pointing at it; the destructor
// releases what the helpers left in both.
struct session {
    explicit session(pam_handle_t *pamh);
    ~session();
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    client_context client;
    auth_ctx &ctx;
    key_info key{};
};

class exchange_test : public gm::fixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the private bus and the daemon with alice and the key exchange
    // this fixture expects, added to scenario.
    void start_daemon(daemon_scenario scenario = daemon_scenario());
    // The same with members: more members of the scenario's top-level
    // object ("replies", ...) as JSON text, each followed by a comma.
    void start_daemon(const std::string &members);
    // A session of alice on the daemon, with the context's own connection.
    session &open_session();
    // A session whose connection is open but that has no daemon session.
    session &open_connection(const std::string &path = daemon_session_path(1));
    // Runs the connection until everything sent on it so far has been
    // answered and the replies handled: a Ping to the daemon goes last, and
    // the daemon answers in order. False (and a test failure) after limit.
    bool settle(session &s, std::chrono::seconds limit = std::chrono::seconds(30));
    // The daemon's public key PEM, asked for by the test itself.
    std::string daemon_pem(session &s);
    // The reply (or error reply) to EncryptKey(1, "") on the session's path.
    message_ptr encrypt_key_reply(session &s);

    // Lines of exactly text at level.
    std::size_t lines(const std::string &text, int level) const { return cap.find(text, level).size(); }
    // The captured lines from index mark on: level and text.
    std::vector<std::pair<int, std::string>> lines_since(std::size_t mark) const;
    std::vector<daemon_record> calls(const std::string &member) const { return daemon->calls(member); }

    bare_pam_handle pamh;
    std::unique_ptr<private_bus> bus;
    std::unique_ptr<test_daemon> daemon;
    std::vector<std::unique_ptr<session>> sessions;
};

// An RSA public key (SubjectPublicKeyInfo PEM) made by the openssl tool in dir.
std::string rsa_public_pem(const temp_dir &dir);

// Whether text is exactly 16 decimal digits.
bool is_digit_key(const std::string &text);

}  // namespace vorlix::test::keyx
