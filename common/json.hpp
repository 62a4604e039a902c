// json-c objects owned by handles, and the one parse routine the module uses.
#pragma once

#include <json-c/json.h>

#include <string>

#include "common/handle.hpp"

namespace vorlix {

using json_ptr = handle<json_object, json_object_put>;
using tokener_ptr = handle<json_tokener, json_tokener_free>;

struct json_parse_result {
    json_ptr value;       // null on failure
    std::string error;    // json-c's description of the failure
};

// Parses the whole text as one JSON value. A text that stops inside a value
// is a failure.
json_parse_result parse_json(const char *text);

// The text of a member: its string, or its JSON text for another type;
// null when the member is absent or null. The text belongs to object.
const char *json_member_text(json_object *object, const char *name);

}  // namespace vorlix
