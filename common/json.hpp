// SPDX-License-Identifier: LGPL-2.1-or-later
// json-c objects owned by handles, and the one parse routine the module uses.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/handle.hpp"

namespace vorlix {

using json_ptr = handle<json_object, json_object_put>;
using tokener_ptr = handle<json_tokener, json_tokener_free>;

struct json_parse_result {
    bool ok = false;
    json_ptr value;         // null for the JSON value null, and on failure
    const char *error = "";  // json-c's description of the failure
};

// Parses the whole text, length bytes followed by a terminator, as one JSON
// value. A text that stops inside a value is a failure, and so is anything
// but blanks after the value (a terminator inside the text included).
json_parse_result parse_json(const char *text, std::size_t length);
json_parse_result parse_json(const char *text);

// The one way members are looked up. The member's value; null when it is
// absent, when it is null, and when object is no object. json-c's getters
// read null as 0, false or no text.
json_object *json_member(json_object *object, const char *name);

// The text of a member: its string, or its JSON text for another type;
// null when the member is absent or null. The text belongs to object.
const char *json_member_text(json_object *object, const char *name);

// The same as its whole bytes: a string may hold a NUL of its own.
std::optional<std::string_view> json_member_bytes(json_object *object, const char *name);

}  // namespace vorlix
