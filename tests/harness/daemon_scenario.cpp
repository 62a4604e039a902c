#include "tests/harness/daemon_scenario.hpp"

#include <stdexcept>

namespace vorlix::test {

json_value::json_value(bool value) : value_(json_object_new_boolean(value)) {}
json_value::json_value(int value) : value_(json_object_new_int(value)) {}
json_value::json_value(int64_t value) : value_(json_object_new_int64(value)) {}
json_value::json_value(const char *text) : json_value(std::string(text)) {}
json_value::json_value(const std::string &text)
    : value_(json_object_new_string_len(text.data(), static_cast<int>(text.size())))
{
}

json_value::json_value(const json_value &other)
{
    *this = other;
}

json_value &json_value::operator=(const json_value &other)
{
    if (this == &other)
        return *this;
    json_object *copy = nullptr;
    if (other.value_ && json_object_deep_copy(other.value_.get(), &copy, nullptr) != 0)
        throw std::runtime_error("cannot copy a JSON value");
    value_.reset(copy);
    return *this;
}

json_value json_value::adopt(json_object *owned)
{
    json_value out;
    out.value_.reset(owned);
    return out;
}

json_value json_value::parse(const std::string &text)
{
    json_tokener_error error = json_tokener_success;
    json_object *parsed = json_tokener_parse_verbose(text.c_str(), &error);
    if (error != json_tokener_success)
        throw std::invalid_argument("not JSON: " + text);
    return adopt(parsed);
}

json_value &json_value::set(const std::string &key, json_value value)
{
    if (!json_object_is_type(value_.get(), json_type_object))
        throw std::logic_error("set(\"" + key + "\") on a value that is not an object");
    json_object_object_add(value_.get(), key.c_str(), value.value_.release());
    return *this;
}

json_value &json_value::push(json_value value)
{
    if (!json_object_is_type(value_.get(), json_type_array))
        throw std::logic_error("push() on a value that is not an array");
    json_object_array_add(value_.get(), value.release());
    return *this;
}

std::string json_value::text() const
{
    return json_object_to_json_string_ext(value_.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

json_value json_array(std::initializer_list<json_value> items)
{
    json_value out = json_value::adopt(json_object_new_array());
    for (const json_value &item : items)
        out.push(item);
    return out;
}

json_value json_object_of(std::initializer_list<std::pair<const char *, json_value>> members)
{
    json_value out = json_value::adopt(json_object_new_object());
    for (const auto &[key, value] : members)
        out.set(key, value);
    return out;
}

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
    return value_reply("s", json_array({text}));
}

json_value no_reply()
{
    return json_object_of({{"no_reply", true}});
}

json_value status_signal(int code, std::optional<int> type, json_value msg)
{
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
    if (!json_object_is_type(root_.get(), json_type_object))
        throw std::invalid_argument("a scenario is a JSON object: " + json);
}

daemon_scenario &daemon_scenario::user(const std::string &name, std::optional<std::string> password)
{
    json_object *user = member_of(member_of(root_.get(), "users"), name);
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
    json_object_array_add(member_of(root_.get(), "sessions", json_type_array), session.release());
    return *this;
}

daemon_scenario &daemon_scenario::reply(const std::string &member, json_value rule)
{
    json_object *replies = member_of(root_.get(), "replies");
    json_object *rules = nullptr;
    if (!json_object_object_get_ex(replies, member.c_str(), &rules)) {
        json_object_object_add(replies, member.c_str(), rule.release());
        return *this;
    }
    if (!json_object_is_type(rules, json_type_array)) {
        json_object *list = json_object_new_array();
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
    root_.set(key, std::move(value));
    return *this;
}

}  // namespace vorlix::test
