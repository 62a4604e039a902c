// SPDX-License-Identifier: LGPL-2.1-or-later
// A flow test that talks to the test daemon on a private bus: the flow's
// context connected, the daemon's prepared session and name in it.
#pragma once

#include <memory>
#include <string>

#include "tests/flow/flow_support.hpp"
#include "tests/harness/client_context.hpp"
#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/test_daemon.hpp"

namespace vorlix::test::flow {

inline constexpr char session_path[] = "/org/vorlix/tavu/Authenticate1/FlowSession";

class bus_flow_test : public flow_test {
protected:
    // Starts the daemon with scenario and the prepared session of alice,
    // whose start sends nothing on its own. Then connects the context and
    // names the session and the daemon in it.
    void start_daemon(daemon_scenario scenario);
    // The same with users (the JSON members of "users") and extra (further
    // top-level members) given as JSON text.
    void start_daemon(const std::string &users, const std::string &extra = "");
    void TearDown() override;

    private_bus bus;
    std::unique_ptr<test_daemon> daemon;
};

}  // namespace vorlix::test::flow
