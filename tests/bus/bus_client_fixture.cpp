// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/bus/bus_client_fixture.hpp"

#include <json-c/json.h>

namespace vorlix::test::bus {

daemon_scenario alice_scenario()
{
    return daemon_scenario().user("alice", "pw").session(prepared_path, "alice");
}

std::string scenario(const std::string &replies, const std::string &extra)
{
    daemon_scenario out = alice_scenario();
    json_value scripted = json_value::parse("{" + replies + "}");
    // The loop only borrows rule from the parsed object, so json_object_get takes a reference for
    // the value handed on. The macro declares its variables in the enclosing block, hence the
    // different names in the second loop.
    json_object_object_foreach(scripted.get(), member, rule)
    {
        out.reply(member, json_value::adopt(json_object_get(rule)));
    }
    json_value more = json_value::parse("{" + extra + "}");
    json_object_object_foreach(more.get(), key, value)
    {
        out.set(key, json_value::adopt(json_object_get(value)));
    }
    return out;
}

std::string args_text(const daemon_record &call)
{
    json_object *args = call.args();
    return args ? json_object_to_json_string_ext(args, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE) : "";
}

std::vector<std::string> texts_containing(const log_capture &log, const std::string &part)
{
    std::vector<std::string> out;
    for (const log_line &line : log.lines())
        if (line.text.find(part) != std::string::npos)
            out.push_back(line.text);
    return out;
}

void bus_client_test::start(const std::string &scenario_text)
{
    // Without this, the assignment below would construct the new daemon while the old one still
    // exists.
    stop();
    daemon = std::make_unique<test_daemon>(scenario_text);
    client = std::make_unique<client_context>(pamh.get());
    client->connect();
    // Last, so that lines logged while connecting do not count towards the case.
    log.clear();
}

void bus_client_test::stop()
{
    client.reset();
    daemon.reset();
}

}  // namespace vorlix::test::bus
