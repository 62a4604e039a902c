// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/flow/bus_flow_fixture.hpp"

#include "core/context.hpp"

#include "common/text.hpp"

namespace vorlix::test::flow {

void bus_flow_test::start_daemon(daemon_scenario scenario)
{
    // The session goes into the scenario first, because the daemon is built from it on the next
    // line.
    scenario.session(session_path, "alice").status("start", json_array());
    daemon = std::make_unique<test_daemon>(scenario);
    ctx.connect();
    copy_cut(ctx->session_path, session_path);
    copy_cut(module_state(ctx.get()).daemon_unique_name, daemon->unique_name().c_str());
}

void bus_flow_test::start_daemon(const std::string &users, const std::string &extra)
{
    // An empty extra gives "{}", a valid scenario to which the users are then added.
    daemon_scenario scenario("{" + extra + "}");
    scenario.set("users", json_value::parse("{" + users + "}"));
    start_daemon(std::move(scenario));
}

// bus and daemon are members of this class and ctx of its base, so without this they would be
// destroyed before ctx.
void bus_flow_test::TearDown()
{
    // The connection goes before the bus it is on.
    ctx.join_token_thread();
    ctx.disconnect();
}

}  // namespace vorlix::test::flow
