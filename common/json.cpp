#include "common/json.hpp"

#include "common/process_lock.hpp"

namespace vorlix {

json_parse_result parse_json(const char *text)
{
    tokener_ptr tokener(json_tokener_new());
    if (!tokener)
        return {nullptr, "out of memory"};

    json_ptr value;
    {
        process_lock lock;
        value.reset(json_tokener_parse_ex(tokener.get(), text, -1));
    }
    json_tokener_error error = json_tokener_get_error(tokener.get());
    if (error == json_tokener_continue)
        error = json_tokener_error_parse_eof;  // the text stopped inside a value
    if (!value || error != json_tokener_success)
        return {nullptr, json_tokener_error_desc(error)};
    return {std::move(value), {}};
}

const char *json_member_text(json_object *object, const char *name)
{
    json_object *member = nullptr;
    if (!json_object_object_get_ex(object, name, &member) || !member)
        return nullptr;
    return json_object_get_string(member);
}

}  // namespace vorlix
