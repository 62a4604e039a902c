// The bus client's tests: a context as a caller of the exported functions
// makes one, with its own connection to the private bus; the test daemon
// for each case; scenarios, the log and the process's descriptors.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <vorlix/context.h>

#include "tests/harness/log_capture.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/test_daemon.hpp"

namespace vorlix::test::bus {

using namespace std::chrono_literals;

inline constexpr char prepared_path[] = "/org/vorlix/tavu/Authenticate1/Prepared";
inline constexpr char session_interface_name[] = "org.vorlix.tavu.Authenticate1.Session";
inline constexpr char manager_path_name[] = "/org/vorlix/tavu/Authenticate1";

// A zero-filled context, undecided, its connection opened with
// sd_bus_open_system; the connection, the factors and the record are
// released with it.
class client_context {
public:
    explicit client_context(pam_handle_t *pamh);
    client_context(const client_context &) = delete;
    client_context &operator=(const client_context &) = delete;
    ~client_context();

    auth_ctx *get() const { return ctx_; }
    auth_ctx *operator->() const { return ctx_; }
    // The connection's unique name.
    std::string unique_name() const;
    // Handles what arrives on the connection (sd_bus_process, sd_bus_wait)
    // until done() holds; false when it does not within timeout.
    bool process_until(const std::function<bool()> &done, std::chrono::milliseconds timeout = 5s) const;
    // Handles what arrives for the whole of time.
    void process_for(std::chrono::milliseconds time) const;
    // Closes and releases the connection now, with whatever is pending on it.
    void close_bus() const;

private:
    auth_ctx *ctx_;
};

// A scenario: alice (password "pw") and her prepared session, with the
// members of "replies" and further top-level members when given.
std::string scenario(const std::string &replies = "", const std::string &extra = "");
// A scripted error reply and a scripted value of one "s", as rules.
std::string error_rule(const std::string &name, const std::string &message);
std::string text_value_rule(const std::string &text);
// text as a JSON string literal.
std::string quoted(const std::string &text);
// The arguments of a call the daemon received, as compact JSON: ["alice",3,1].
std::string args_text(const daemon_record &call);

// The texts of the log lines at level, in order.
std::vector<std::string> texts_at(const log_capture &log, int level);
// The lines at any level whose text contains part.
std::vector<std::string> texts_containing(const log_capture &log, const std::string &part);

// The process's open descriptors: number and what it refers to
// ("pipe:[1234]", a path, ...).
std::map<int, std::string> open_descriptors();

// The private bus, a PAM handle to log through and the log; each case of a
// test starts its own daemon and context with start().
class bus_client_test : public ::testing::Test {
protected:
    // A fresh daemon with this scenario and a fresh context connected to
    // the bus, the log emptied.
    void start(const std::string &scenario_text);
    // The context and the daemon go away, the context first.
    void stop();
    void TearDown() override { stop(); }
    auth_ctx *ctx() const { return client->get(); }

    private_bus bus;
    bare_pam_handle pamh;
    log_capture log;
    std::unique_ptr<test_daemon> daemon;
    std::unique_ptr<client_context> client;
};

}  // namespace vorlix::test::bus
