// SPDX-License-Identifier: LGPL-2.1-or-later
#include "common/json.hpp"

#include <locale.h>

#include <climits>
#include <cstring>

namespace vorlix {
namespace {

// json-c reads numbers in the C locale: at every parse it copies the
// thread's locale (duplocale) and makes a copy with the C numbers current
// (newlocale), both under glibc's locale lock taken for writing, which a
// child forked while a host thread is inside gettext would wait for for
// ever. glibc copies neither when the thread's locale is the C locale's
// own object (which newlocale gives for "C" without making one): with that
// one current around the parse, json-c takes no lock and copies nothing,
// and the parse reads numbers as it always did.
class c_locale_scope {
public:
    c_locale_scope() : previous_(uselocale(newlocale(LC_ALL_MASK, "C", nullptr))) {}
    ~c_locale_scope() { uselocale(previous_); }
    c_locale_scope(const c_locale_scope &) = delete;
    c_locale_scope &operator=(const c_locale_scope &) = delete;

private:
    locale_t previous_;
};

}  // namespace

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
        c_locale_scope numbers_as_json_reads_them;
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

json_object *json_member(json_object *object, const char *name)
{
    json_object *member = nullptr;
    return json_object_object_get_ex(object, name, &member) ? member : nullptr;
}

const char *json_member_text(json_object *object, const char *name)
{
    json_object *member = json_member(object, name);
    return member ? json_object_get_string(member) : nullptr;
}

std::optional<std::string_view> json_member_bytes(json_object *object, const char *name)
{
    json_object *member = json_member(object, name);
    if (!member)
        return std::nullopt;
    const char *text = json_object_get_string(member);
    if (json_object_is_type(member, json_type_string))
        return std::string_view(text, static_cast<std::size_t>(json_object_get_string_len(member)));
    return std::string_view(text);
}

}  // namespace vorlix
