// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/harness/daemon_scenario.hpp"

#include <stdexcept>

namespace vorlix::test {

json_value error_reply(const std::string &name, const std::string &message)
{
    return json_object_of({{"error", json_object_of({{"name", name}, {"message", message}})}});
}

json_value value_reply(const std::string &signature, json_value args)
{
    return json_object_of({{"value", json_object_of({{"signature", signature}, {"args", std::move(args)}})}});
}

json_value text_reply(const std::string &text)
{
    // text_reply("hi") gives {"value":{"signature":"s","args":["hi"]}}.
    return value_reply("s", json_array({text}));
}

json_value no_reply()
{
    return json_object_of({{"no_reply", true}});
}

json_value status_signal(int code, std::optional<int> type, json_value msg)
{
    // Members not given are left out rather than written as null: status_signal(0) is just
    // {"code":0}.
    json_value out = json_object_of({{"code", code}});
    if (type)
        out.set("type", *type);
    if (!msg.is_null())
        out.set("msg", std::move(msg));
    return out;
}

namespace {

// The member key of the object parent, made an object (or array) when there
// is none; parent keeps owning it.
json_object *member_of(json_object *parent, const std::string &key, json_type type = json_type_object)
{
    json_object *found = nullptr;
    // A member that is JSON null counts as missing and is replaced. One that exists is returned as
    // it is, whatever its type.
    if (!json_object_object_get_ex(parent, key.c_str(), &found) || !found) {
        found = type == json_type_array ? json_object_new_array() : json_object_new_object();
        json_object_object_add(parent, key.c_str(), found);
    }
    return found;
}

}  // namespace

daemon_scenario::daemon_scenario() : root_(json_object_of()) {}

daemon_scenario::daemon_scenario(const std::string &json) : root_(json_value::parse(json))
{
    // Text that is not JSON has already thrown in parse(); this refuses valid JSON of another
    // kind, such as a list or null.
    if (!json_object_is_type(root_.get(), json_type_object))
        throw std::invalid_argument("a scenario is a JSON object: " + json);
}

daemon_scenario &daemon_scenario::user(const std::string &name, std::optional<std::string> password)
{
    json_object *user = member_of(member_of(root_.get(), "users"), name);
    // Without a password the user is still made, and a password set by an earlier call stays.
    if (password)
        json_object_object_add(user, "password", json_value(*password).release());
    return *this;
}

daemon_scenario &daemon_scenario::user_field(const std::string &name, const std::string &key, json_value value)
{
    json_object *user = member_of(member_of(root_.get(), "users"), name);
    json_object_object_add(user, key.c_str(), value.release());
    return *this;
}

daemon_scenario &daemon_scenario::session(const std::string &path, const std::string &user, std::optional<int> result)
{
    json_value session = json_object_of({{"path", path}, {"user", user}});
    if (result)
        session.set("result", *result);
    // Sessions keep the order of the calls, and a repeated path adds a second entry.
    json_object_array_add(member_of(root_.get(), "sessions", json_type_array), session.release());
    return *this;
}

daemon_scenario &daemon_scenario::reply(const std::string &member, json_value rule)
{
    json_object *replies = member_of(root_.get(), "replies");
    json_object *rules = nullptr;
    // The first rule is stored bare. The second turns the member into a list of both, and later
    // ones are appended, so the rules stay in call order.
    if (!json_object_object_get_ex(replies, member.c_str(), &rules)) {
        json_object_object_add(replies, member.c_str(), rule.release());
        return *this;
    }
    if (!json_object_is_type(rules, json_type_array)) {
        json_object *list = json_object_new_array();
        // The list takes over one reference and replacing the member below drops another, so the
        // rule needs a second one first: its count goes from 1 to 2 and back to 1. Without it the
        // list would hold a freed rule.
        json_object_array_add(list, json_object_get(rules));
        json_object_object_add(replies, member.c_str(), list);  // releases the lone rule's old place
        rules = list;
    }
    json_object_array_add(rules, rule.release());
    return *this;
}

daemon_scenario &daemon_scenario::status(const std::string &event, json_value reaction)
{
    json_object_object_add(member_of(root_.get(), "status"), event.c_str(), reaction.release());
    return *this;
}

daemon_scenario &daemon_scenario::set(const std::string &key, json_value value)
{
    // Replaces the whole member: setting "users" after user() discards the users made so far.
    root_.set(key, std::move(value));
    return *this;
}

}  // namespace vorlix::test
