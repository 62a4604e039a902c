// SPDX-License-Identifier: LGPL-2.1-or-later
// A client of the test daemon for each case, as a caller of the exported
// functions makes one: a context with its own connection to the private
// bus, a fresh daemon; and the scenarios and log texts the cases are
// written with. For the tests of the bus client and of the flow's reads of
// the daemon's answers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/harness/client_context.hpp"
#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/log_capture.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/test_daemon.hpp"

namespace vorlix::test::bus {

// alice (password "pw") and her prepared session.
daemon_scenario alice_scenario();

// The same scenario with the members of "replies" and further top-level
// members given as JSON text.
std::string scenario(const std::string &replies = "", const std::string &extra = "");
// The arguments of a call the daemon received, as compact JSON: ["alice",3,1].
std::string args_text(const daemon_record &call);

// The lines at any level whose text contains part.
std::vector<std::string> texts_containing(const log_capture &log, const std::string &part);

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
