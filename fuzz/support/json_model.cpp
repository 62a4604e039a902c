// SPDX-License-Identifier: LGPL-2.1-or-later
#include <json-c/json.h>

#include <climits>

#include "fuzz/support/fuzz.hpp"

namespace vorlix::fuzz {

json_whole parse_json_whole(std::string_view text)
{
    if (text.size() >= INT_MAX)
        return {};
    // The terminator goes along, so that a value at the very end is complete.
    const std::string terminated(text);
    json_tokener *tokener = json_tokener_new();
    json_object *value = json_tokener_parse_ex(tokener, terminated.c_str(), static_cast<int>(text.size()) + 1);
    const bool ok = json_tokener_get_error(tokener) == json_tokener_success &&
                    json_tokener_get_parse_end(tokener) == text.size();
    json_tokener_free(tokener);
    if (!ok) {
        json_object_put(value);
        return {};
    }
    return {true, value};
}

}  // namespace vorlix::fuzz
