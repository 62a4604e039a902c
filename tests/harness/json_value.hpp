// SPDX-License-Identifier: LGPL-2.1-or-later
// JSON values built in a test rather than glued from text, so that a value
// is escaped once: scenarios for the test daemon, the module's data files,
// the daemon's messages.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "common/handle.hpp"

namespace vorlix::test {

// One JSON value; copies are deep.
class json_value {
public:
    json_value() = default;  // null
    json_value(bool value);
    json_value(int value);
    json_value(int64_t value);
    json_value(const char *text);
    json_value(const std::string &text);
    json_value(const json_value &other);
    json_value &operator=(const json_value &other);
    json_value(json_value &&) = default;
    json_value &operator=(json_value &&) = default;

    // JSON text written out in a test; throws std::invalid_argument when it
    // is not JSON.
    static json_value parse(const std::string &text);
    // Takes over a json-c value (null: JSON null).
    static json_value adopt(json_object *owned);

    // On an object: the member key becomes value.
    json_value &set(const std::string &key, json_value value);
    // On an array: value goes last.
    json_value &push(json_value value);

    bool is_null() const { return !value_; }
    json_object *get() const { return value_.get(); }
    // Gives the json-c value up to the caller.
    json_object *release() { return value_.release(); }
    std::string text() const;

private:
    handle<json_object, json_object_put> value_;
};

json_value json_array(std::initializer_list<json_value> items = {});
json_value json_object_of(std::initializer_list<std::pair<const char *, json_value>> members = {});

}  // namespace vorlix::test
