// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/daemon/marshal.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vorlix::test_daemon {
namespace {

bool is_basic(char type)
{
    // strchr also finds the terminating zero of its string, so '\0' has to be ruled out or it
    // would pass as a type.
    return type != '\0' && std::strchr("ybnqiuxtdsogh", type) != nullptr;
}

int read_all(sd_bus_message *message, json_object *array);

// Reads the value that read_all has just peeked at; type and contents must be what
// sd_bus_message_peek_type reported for the current position. On success the message stands behind
// the value, on failure it may be left inside a container.
int read_value(sd_bus_message *message, char type, const char *contents, json_ptr &out)
{
    int status;
    // A byte array becomes one hex string instead of a list of numbers: the bytes 10 and 255 read
    // as "0aff".
    if (type == SD_BUS_TYPE_ARRAY && std::strcmp(contents, "y") == 0) {
        const void *bytes = nullptr;
        std::size_t size = 0;
        if ((status = sd_bus_message_read_array(message, 'y', &bytes, &size)) < 0)
            return status;
        std::string hex = to_hex(bytes, size);
        out.reset(json_object_new_string_len(hex.data(), static_cast<int>(hex.size())));
        return 0;
    }
    if (type == SD_BUS_TYPE_ARRAY || type == SD_BUS_TYPE_STRUCT || type == SD_BUS_TYPE_DICT_ENTRY ||
        type == SD_BUS_TYPE_VARIANT) {
        if ((status = sd_bus_message_enter_container(message, type, contents)) < 0)
            return status;
        // read_all goes on to the container's end, which sd_bus_message_exit_container requires
        // before it leaves. Dictionary entries take the same path as structures, so an a{su} that
        // maps x to 1 reads as [["x", 1]].
        json_ptr items(json_object_new_array());
        if ((status = read_all(message, items.get())) < 0)
            return status;
        if ((status = sd_bus_message_exit_container(message)) < 0)
            return status;
        if (type != SD_BUS_TYPE_VARIANT) {
            out = std::move(items);
            return 0;
        }
        out.reset(json_object_new_object());
        json_object_object_add(out.get(), "signature", json_object_new_string(contents));
        // json_object_object_add takes over a reference, while the array drops its own on return,
        // so the element needs one more.
        json_object_object_add(out.get(), "value", json_object_get(json_object_array_get_idx(items.get(), 0)));
        return 0;
    }
    union {
        uint8_t y;
        int b;
        int16_t n;
        uint16_t q;
        int32_t i;
        uint32_t u;
        int64_t x;
        uint64_t t;
        double d;
        const char *s;
        int h;
    } value{};
    if ((status = sd_bus_message_read_basic(message, type, &value)) < 0)
        return status;
    switch (type) {
    case 'y': out.reset(json_object_new_int(value.y)); break;
    case 'b': out.reset(json_object_new_boolean(value.b)); break;
    case 'n': out.reset(json_object_new_int(value.n)); break;
    case 'q': out.reset(json_object_new_int(value.q)); break;
    case 'i': out.reset(json_object_new_int(value.i)); break;
    // 4000000000 would not fit the int of json_object_new_int, hence the 64-bit call.
    case 'u': out.reset(json_object_new_int64(value.u)); break;
    case 'x': out.reset(json_object_new_int64(value.x)); break;
    case 't': out.reset(json_object_new_uint64(value.t)); break;
    case 'd': out.reset(json_object_new_double(value.d)); break;
    case 'h': out.reset(json_object_new_int(value.h)); break;
    // The types s, o and g end up here. The text belongs to the message, and json-c makes its own
    // copy.
    default: out.reset(json_object_new_string(value.s)); break;
    }
    return 0;
}

int read_all(sd_bus_message *message, json_object *array)
{
    for (;;) {
        char type = 0;
        const char *contents = nullptr;
        int status = sd_bus_message_peek_type(message, &type, &contents);
        // Zero marks the end of the container entered, or of the message at the top level; a
        // negative status is an error.
        if (status <= 0)
            return status;
        json_ptr value;
        if ((status = read_value(message, type, contents, value)) < 0)
            return status;
        json_object_array_add(array, value.release());
    }
}

int append_one(sd_bus_message *message, std::string_view type, json_object *value, std::string &error);

int fail(std::string &error, std::string what)
{
    error = std::move(what);
    return -EINVAL;
}

// Appends a single basic value. Strings and integers need the matching JSON type, which a JSON
// null fails; booleans and doubles go through json-c's conversion unchecked, so the number 5 is
// sent as true.
int append_basic(sd_bus_message *message, char type, json_object *value, std::string &error)
{
    std::string text;
    if (type == 's' || type == 'o' || type == 'g') {
        if (!json_object_is_type(value, json_type_string))
            return fail(error, std::string("a string is needed for type ") + type);
        text = json_object_get_string(value);
        return sd_bus_message_append_basic(message, type, text.c_str());
    }
    if (type == 'b') {
        int flag = json_object_get_boolean(value);
        return sd_bus_message_append_basic(message, type, &flag);
    }
    if (type == 'd') {
        double number = json_object_get_double(value);
        return sd_bus_message_append_basic(message, type, &number);
    }
    if (type == 'h')
        return fail(error, "descriptors cannot be scripted");
    if (!json_object_is_type(value, json_type_int))
        return fail(error, std::string("an integer is needed for type ") + type);
    // Out-of-range numbers wrap on purpose: a test may want odd values.
    int64_t number = json_object_get_int64(value);
    // json_object_get_int64 stops at the signed maximum, so t needs this unsigned reading for
    // numbers from 2^63 up.
    uint64_t unsigned_number = json_object_get_uint64(value);
    switch (type) {
    // For example, 300 goes out as 44 for y, and -1 as 65535 for q.
    case 'y': { uint8_t v = static_cast<uint8_t>(number); return sd_bus_message_append_basic(message, type, &v); }
    case 'n': { int16_t v = static_cast<int16_t>(number); return sd_bus_message_append_basic(message, type, &v); }
    case 'q': { uint16_t v = static_cast<uint16_t>(number); return sd_bus_message_append_basic(message, type, &v); }
    case 'i': { int32_t v = static_cast<int32_t>(number); return sd_bus_message_append_basic(message, type, &v); }
    case 'u': { uint32_t v = static_cast<uint32_t>(number); return sd_bus_message_append_basic(message, type, &v); }
    case 'x': return sd_bus_message_append_basic(message, type, &number);
    case 't': return sd_bus_message_append_basic(message, type, &unsigned_number);
    default: return fail(error, std::string("unknown type ") + type);
    }
}

int append_entry(sd_bus_message *message, std::string_view entry, json_object *key, json_object *value,
                 std::string &error)
{
    // Without its braces {sv} leaves sv: the first character is the key's type, as keys are basic
    // and so one character long, and the rest is the value's type.
    std::string inner(entry.substr(1, entry.size() - 2));
    int status = sd_bus_message_open_container(message, SD_BUS_TYPE_DICT_ENTRY, inner.c_str());
    if (status >= 0)
        status = append_basic(message, inner[0], key, error);
    if (status >= 0)
        status = append_one(message, std::string_view(inner).substr(1), value, error);
    if (status >= 0)
        status = sd_bus_message_close_container(message);
    return status;
}

int append_array(sd_bus_message *message, std::string_view element, json_object *value, std::string &error)
{
    std::string contents(element);
    // A JSON string gives its own bytes and is not decoded as hex: "0a" appends the two bytes 0x30
    // and 0x61. json-c's length also counts embedded zero bytes.
    if (contents == "y" && json_object_is_type(value, json_type_string))
        return sd_bus_message_append_array(message, 'y', json_object_get_string(value),
                                           static_cast<std::size_t>(json_object_get_string_len(value)));
    int status = sd_bus_message_open_container(message, SD_BUS_TYPE_ARRAY, contents.c_str());
    if (status < 0)
        return status;
    // A dictionary may be given as an object, if its keys are strings, or as a list of pairs,
    // which also allows other key types and repeated keys.
    if (contents[0] == '{' && json_object_is_type(value, json_type_object)) {
        if (contents[1] != 's')
            return fail(error, "a dictionary given as an object needs string keys");
        json_object_object_foreach(value, key, item) {
            // append_basic wants a JSON value, so the bare key is wrapped for the length of one
            // round.
            json_ptr key_value(json_object_new_string(key));
            if ((status = append_entry(message, contents, key_value.get(), item, error)) < 0)
                return status;
        }
    } else {
        if (!json_object_is_type(value, json_type_array))
            return fail(error, "an array is needed for type a" + contents);
        for (std::size_t i = 0; i < json_object_array_length(value); ++i) {
            json_object *item = json_object_array_get_idx(value, i);
            if (contents[0] == '{') {
                if (!json_object_is_type(item, json_type_array) || json_object_array_length(item) != 2)
                    return fail(error, "a dictionary entry is a [key, value] pair");
                status = append_entry(message, contents, json_object_array_get_idx(item, 0),
                                      json_object_array_get_idx(item, 1), error);
            } else {
                status = append_one(message, contents, item, error);
            }
            if (status < 0)
                return status;
        }
    }
    return sd_bus_message_close_container(message);
}

// Appends a value for exactly one complete type, chosen by its first character. The type must
// already have been measured with complete_type_length, since the brackets are cut off below
// without a look at them.
int append_one(sd_bus_message *message, std::string_view type, json_object *value, std::string &error)
{
    int status;
    switch (type[0]) {
    case 'a':
        return append_array(message, type.substr(1), value, error);
    case '(': {
        std::string inner(type.substr(1, type.size() - 2));
        if (!json_object_is_type(value, json_type_array))
            return fail(error, "an array is needed for the structure " + std::string(type));
        if ((status = sd_bus_message_open_container(message, SD_BUS_TYPE_STRUCT, inner.c_str())) < 0)
            return status;
        // The fields are a signature and a list of values like those at the top level, so their
        // number is checked too: (si) with one value fails.
        if ((status = append_values(message, inner, value, error)) < 0)
            return status;
        return sd_bus_message_close_container(message);
    }
    case 'v': {
        json_object *signature = nullptr, *inner = nullptr;
        if (!json_object_object_get_ex(value, "signature", &signature) ||
            !json_object_object_get_ex(value, "value", &inner) || !json_object_is_type(signature, json_type_string))
            return fail(error, "a variant is {\"signature\": ..., \"value\": ...}");
        std::string contents = json_object_get_string(signature);
        // This signature comes from the JSON and not from the type already checked, so it needs
        // its own check: "si" counts 2 and an empty one 0, and both are refused.
        if (count_complete_types(contents) != 1)
            return fail(error, "a variant holds one complete type, not \"" + contents + "\"");
        if ((status = sd_bus_message_open_container(message, SD_BUS_TYPE_VARIANT, contents.c_str())) < 0)
            return status;
        if ((status = append_one(message, contents, inner, error)) < 0)
            return status;
        return sd_bus_message_close_container(message);
    }
    default:
        return append_basic(message, type[0], value, error);
    }
}

}  // namespace

// Gives the length of the first complete type and ignores what follows it. For a{sv}u the array
// measures its element: inside {sv} the position moves from 1 over s to 2 and over v to 3, where
// the brace closes, which gives 4, and the a makes it 5.
std::size_t complete_type_length(std::string_view signature)
{
    if (signature.empty())
        return invalid_signature;
    char type = signature[0];
    if (is_basic(type) || type == 'v')
        return 1;
    if (type == 'a') {
        std::size_t element = complete_type_length(signature.substr(1));
        return element == invalid_signature ? invalid_signature : 1 + element;
    }
    if (type == '(' || type == '{') {
        char close = type == '(' ? ')' : '}';
        std::size_t at = 1, fields = 0;
        while (at < signature.size() && signature[at] != close) {
            // A dictionary key must be basic, and the test after the loop wants exactly one value
            // type behind it. A structure needs at least one field.
            if (type == '{' && fields == 0 && !is_basic(signature[at]))
                return invalid_signature;
            std::size_t length = complete_type_length(signature.substr(at));
            if (length == invalid_signature)
                return invalid_signature;
            at += length;
            ++fields;
        }
        if (at >= signature.size() || fields == 0 || (type == '{' && fields != 2))
            return invalid_signature;
        return at + 1;
    }
    return invalid_signature;
}

std::size_t count_complete_types(std::string_view signature)
{
    std::size_t count = 0;
    while (!signature.empty()) {
        std::size_t length = complete_type_length(signature);
        // A dictionary entry can be measured, as arrays need that, but may not stand alone: {sv}
        // is refused here, while a{sv} counts as one type.
        if (length == invalid_signature || signature[0] == '{')
            return invalid_signature;
        signature.remove_prefix(length);
        ++count;
    }
    return count;
}

bool is_object_path(std::string_view path)
{
    if (path.empty() || path[0] != '/')
        return false;
    if (path == "/")
        return true;
    // True right after a slash. This catches a doubled slash, as in /a//b, and at the end a
    // trailing one, as in /a/. The root path is accepted earlier because it would fail that last
    // test.
    bool element_empty = true;
    for (std::size_t i = 1; i < path.size(); ++i) {
        char c = path[i];
        if (c == '/') {
            if (element_empty)
                return false;
            element_empty = true;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            element_empty = false;
        } else {
            return false;
        }
    }
    return !element_empty;
}

bool is_interface_name(std::string_view name)
{
    if (name.empty() || name.size() > 255)
        return false;
    // length counts the characters of the current element, so a digit passes only behind another
    // character: org.x1 is accepted and org.1x is not. After the loop it catches a trailing dot.
    std::size_t elements = 1, length = 0;
    for (char c : name) {
        if (c == '.') {
            if (length == 0)
                return false;
            ++elements;
            length = 0;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= '0' && c <= '9' && length)) {
            ++length;
        } else {
            return false;
        }
    }
    return elements >= 2 && length > 0;
}

std::string to_hex(const void *data, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    // Read as unsigned, a byte from 0x80 up shifts to an index of 8 to 15; a signed one could turn
    // negative.
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 0xf]);
    }
    return hex;
}

int read_arguments(sd_bus_message *message, json_ptr &out)
{
    out.reset(json_object_new_array());
    int status = read_all(message, out.get());
    // The message is rewound even after a failed read, so that its arguments can be read again
    // from the start. A read error takes precedence over the rewind's status, which may be
    // positive on success.
    int rewound = sd_bus_message_rewind(message, true);
    return status < 0 ? status : rewound;
}

// Appends one value for each complete type of the signature. values must be an array or null; null
// counts as empty and fits only an empty signature. What was appended before a failure stays in
// the message.
int append_values(sd_bus_message *message, std::string_view signature, json_object *values, std::string &error)
{
    std::size_t given = values ? json_object_array_length(values) : 0, index = 0;
    while (!signature.empty()) {
        std::size_t length = complete_type_length(signature);
        if (length == invalid_signature)
            return fail(error, "\"" + std::string(signature) + "\" is not a signature");
        if (index >= given)
            return fail(error, "fewer values than the signature's types");
        int status = append_one(message, signature.substr(0, length), json_object_array_get_idx(values, index), error);
        if (status < 0) {
            // A failing sd-bus call leaves no text, so the errno's text is used, while one set
            // deeper down is kept. This relies on error being empty on entry.
            if (error.empty())
                error = std::strerror(-status);
            return status;
        }
        signature.remove_prefix(length);
        ++index;
    }
    if (index != given)
        return fail(error, "more values than the signature's types");
    return 0;
}

}  // namespace vorlix::test_daemon
