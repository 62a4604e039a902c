// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/harness/json_value.hpp"

#include <stdexcept>

namespace vorlix::test {

json_value::json_value(bool value) : value_(json_object_new_boolean(value)) {}
json_value::json_value(int value) : value_(json_object_new_int(value)) {}
json_value::json_value(int64_t value) : value_(json_object_new_int64(value)) {}
// Without this overload a string literal would convert to bool, which C++ prefers to a conversion
// to std::string.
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
    // Must start null, since json_object_deep_copy refuses a target that is already set. The old
    // value is dropped only after the copy worked, so a throw leaves this object unchanged.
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
    // The error code decides, not the pointer: the text "null" parses well and yields a null
    // pointer.
    if (error != json_tokener_success)
        throw std::invalid_argument("not JSON: " + text);
    return adopt(parsed);
}

json_value &json_value::set(const std::string &key, json_value value)
{
    if (!json_object_is_type(value_.get(), json_type_object))
        throw std::logic_error("set(\"" + key + "\") on a value that is not an object");
    // json-c takes over the reference, hence the release(). A key that is already there gets the
    // new value.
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
    // A null value prints as "null". The buffer belongs to the json-c object, and the returned
    // string is a copy of it.
    return json_object_to_json_string_ext(value_.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

json_value json_array(std::initializer_list<json_value> items)
{
    json_value out = json_value::adopt(json_object_new_array());
    // Items of an initializer list are const and cannot be moved from, so each is copied deeply
    // into the array.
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

}  // namespace vorlix::test
