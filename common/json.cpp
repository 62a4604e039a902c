#include "common/json.hpp"

#include <climits>
#include <cstring>

#include "common/process_lock.hpp"

namespace vorlix {

json_parse_result parse_json(const char *text, std::size_t length)
{
    if (length >= INT_MAX)
        return {false, nullptr, json_tokener_error_desc(json_tokener_error_size)};
    tokener_ptr tokener(json_tokener_new());
    if (!tokener)
        return {false, nullptr, "out of memory"};

    // The terminator is handed over too: it tells json-c that the text ends
    // there, so that a value at the very end ("null", "1") is complete.
    json_ptr value;
    {
        process_lock lock;
        value.reset(json_tokener_parse_ex(tokener.get(), text, static_cast<int>(length) + 1));
    }
    json_tokener_error error = json_tokener_get_error(tokener.get());
    if (error == json_tokener_continue)
        error = json_tokener_error_parse_eof;  // the text stopped inside a value
    if (error != json_tokener_success)
        return {false, nullptr, json_tokener_error_desc(error)};
    // json-c stops after the value and the blanks that follow it.
    if (json_tokener_get_parse_end(tokener.get()) != length)
        return {false, nullptr, json_tokener_error_desc(json_tokener_error_parse_unexpected)};
    return {true, std::move(value), ""};
}

json_parse_result parse_json(const char *text)
{
    return parse_json(text, std::strlen(text));
}

const char *json_member_text(json_object *object, const char *name)
{
    json_object *member = nullptr;
    if (!json_object_object_get_ex(object, name, &member) || !member)
        return nullptr;
    return json_object_get_string(member);
}

std::optional<std::string_view> json_member_bytes(json_object *object, const char *name)
{
    json_object *member = nullptr;
    if (!json_object_object_get_ex(object, name, &member) || !member)
        return std::nullopt;
    const char *text = json_object_get_string(member);
    if (json_object_is_type(member, json_type_string))
        return std::string_view(text, static_cast<std::size_t>(json_object_get_string_len(member)));
    return std::string_view(text);
}

}  // namespace vorlix
