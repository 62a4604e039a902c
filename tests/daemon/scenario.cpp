// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/daemon/scenario.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "tests/daemon/marshal.hpp"

namespace vorlix::test_daemon {
namespace {

constexpr const char *method_names[] = {
    "Authenticate", "PreOneKeyLogin", "GetLimits", "Start", "End", "GetResult", "SetTokenByFD",
    "SetToken", "EncryptKey", "SetSymmetricKey", "FindUserByName", "PasswordExpiredInfo",
};
constexpr const char *property_names[] = {"SupportedFlags", "IsMFA", "FactorsInfo", "Prompt", "Username"};
constexpr const char *event_names[] = {"authenticate", "start_received", "start", "token_ok", "token_bad", "end",
                                       "result"};

[[noreturn]] void fail(const std::string &where, const std::string &what)
{
    // The first fault ends the whole parse; a bad uid of user x reads "scenario: users.x.uid:
    // integer out of range".
    throw scenario_error("scenario: " + where + ": " + what);
}

// json-c gives a JSON null as a null pointer, which is not of the object type, so null is refused
// here as well.
void check_object(json_object *object, const std::string &where)
{
    if (!json_object_is_type(object, json_type_object))
        fail(where, "expected an object");
}

void check_keys(json_object *object, const std::string &where, std::initializer_list<std::string_view> known)
{
    // The type is checked first because the loop below may only walk an object.
    check_object(object, where);
    json_object_object_foreach(object, key, value) {
        (void)value;
        if (std::find(known.begin(), known.end(), std::string_view(key)) == known.end())
            fail(where, std::string("unknown key \"") + key + "\"");
    }
}

// A key set to null looks the same as a missing key, so writing null leaves the default in place.
json_object *member(json_object *object, const char *key)
{
    json_object *value = nullptr;
    return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

// Both bounds are inclusive. A number with a fraction is refused by its JSON type rather than
// rounded.
int64_t as_int(json_object *value, const std::string &where, int64_t low, int64_t high)
{
    if (!json_object_is_type(value, json_type_int))
        fail(where, "expected an integer");
    // errno is cleared because a value left by an earlier call would otherwise make a good number
    // fail the test below.
    errno = 0;
    int64_t number = json_object_get_int64(value);
    if (errno != 0 || number < low || number > high)
        fail(where, "integer out of range");
    return number;
}

// Leaves out as it was when the key is absent, so the defaults in the structures stand. The cast
// comes after the range check, so low and high must fit T: the uid, a uint32_t, passes 0 and
// UINT32_MAX instead of taking the int32_t range.
template <class T>
void read_int(json_object *object, const char *key, const std::string &where, T &out, int64_t low = INT32_MIN,
              int64_t high = INT32_MAX)
{
    if (json_object *value = member(object, key))
        out = static_cast<T>(as_int(value, where + "." + key, low, high));
}

void read_bool(json_object *object, const char *key, const std::string &where, bool &out)
{
    if (json_object *value = member(object, key)) {
        // Only a JSON boolean will do: 1 or "true" in quotes is an error, not a truth value.
        if (!json_object_is_type(value, json_type_boolean))
            fail(where + "." + key, "expected true or false");
        out = json_object_get_boolean(value);
    }
}

std::string as_string(json_object *value, const std::string &where)
{
    if (!json_object_is_type(value, json_type_string))
        fail(where, "expected a string");
    // The length is passed along, so a string with a zero byte inside it is kept whole.
    return std::string(json_object_get_string(value), static_cast<std::size_t>(json_object_get_string_len(value)));
}

void read_string(json_object *object, const char *key, const std::string &where, std::string &out)
{
    if (json_object *value = member(object, key))
        out = as_string(value, where + "." + key);
}

// JSON object keys are text, so maps by authentication type are written with keys like "4", which
// becomes the number 4.
int32_t type_key(const char *key, const std::string &where)
{
    char *end = nullptr;
    errno = 0;
    long number = std::strtol(key, &end, 10);
    // An empty key fails on its first character, and "4x" fails because strtol stops at the x and
    // leaves end short of the terminator. The range test narrows long to what the cast below can
    // hold.
    if (!*key || *end || errno != 0 || number < INT32_MIN || number > INT32_MAX)
        fail(where, std::string("\"") + key + "\" is not an authentication type");
    return static_cast<int32_t>(number);
}

// Hands the value back so that a caller can check and use it in one expression.
json_object *as_array(json_object *value, const std::string &where)
{
    if (!json_object_is_type(value, json_type_array))
        fail(where, "expected an array");
    return value;
}

// The type is the one required key; the other three have defaults that the reads at the end may
// replace.
factor parse_factor(json_object *object, const std::string &where)
{
    check_keys(object, where, {"type", "priority", "input_type", "required"});
    json_object *type = member(object, "type");
    if (!type)
        fail(where, "a factor needs a type");
    factor result{};
    result.type = static_cast<int32_t>(as_int(type, where + ".type", INT32_MIN, INT32_MAX));
    result.priority = 1;
    // Follows from the type unless the scenario sets it: type 8 gives 1 and type 4 gives 0. It
    // must therefore be worked out after the type and before the reads below.
    result.input_type = is_input_type(result.type) ? 1 : 0;
    result.required = true;
    read_int(object, "priority", where, result.priority);
    read_int(object, "input_type", where, result.input_type);
    read_bool(object, "required", where, result.required);
    return result;
}

// Changes out in place, so a scenario that gives only numFailures keeps the maxTries of 5 that the
// structure starts with.
void parse_limit(json_object *object, const std::string &where, limit &out)
{
    check_keys(object, where, {"maxTries", "numFailures", "locked", "unlockTime"});
    read_int(object, "maxTries", where, out.max_tries);
    read_int(object, "numFailures", where, out.num_failures);
    read_bool(object, "locked", where, out.locked);
    read_string(object, "unlockTime", where, out.unlock_time);
}

// default_uid holds only when the object has no uid of its own. The uid ends up in the path of the
// user's bus object, so two users with the same one make the server refuse to start.
user parse_user(const char *name, json_object *object, uint32_t default_uid)
{
    std::string where = std::string("users.") + name;
    check_keys(object, where,
               {"uid", "password", "secrets", "mfa", "factors", "prompt", "limits", "lock_seconds", "expiry"});
    user result;
    result.name = name;
    result.uid = default_uid;
    read_int(object, "uid", where, result.uid, 0, UINT32_MAX);
    // Without a password the optional stays empty, and the server then takes every password token
    // for this user as wrong.
    if (json_object *password = member(object, "password"))
        result.password = as_string(password, where + ".password");
    if (json_object *secrets = member(object, "secrets")) {
        check_object(secrets, where + ".secrets");
        json_object_object_foreach(secrets, key, value) {
            std::string at = where + ".secrets." + key;
            // The key is converted before it is used as an index, so a key that is not a number
            // stops the parse instead of adding an entry.
            result.secrets[type_key(key, at)] = as_string(value, at);
        }
    }
    read_bool(object, "mfa", where, result.mfa);
    // A list that is given replaces the single password factor of the else branch. An empty list
    // is allowed and leaves the user with no factors.
    if (json_object *factors = member(object, "factors")) {
        as_array(factors, where + ".factors");
        for (std::size_t i = 0; i < json_object_array_length(factors); ++i)
            result.factors.push_back(parse_factor(json_object_array_get_idx(factors, i),
                                                  where + ".factors[" + std::to_string(i) + "]"));
    } else {
        result.factors.push_back({password_type, 1, 1, true});
    }
    read_string(object, "prompt", where, result.prompt);
    // Gives each factor a limit with default values, so that GetLimits reports it even when the
    // scenario has no limits. This has to come after the factors are known; try_emplace leaves an
    // existing entry alone if a type appears twice.
    for (const factor &item : result.factors)
        result.limits.try_emplace(item.type);
    if (json_object *limits = member(object, "limits")) {
        check_object(limits, where + ".limits");
        json_object_object_foreach(limits, key, value) {
            std::string at = where + ".limits." + key;
            // Indexing finds the entry made from a factor or creates one, so limits may also name
            // a type that is not among the factors.
            parse_limit(value, at, result.limits[type_key(key, at)]);
        }
    }
    read_int(object, "lock_seconds", where, result.lock_seconds, 0, INT64_MAX);
    if (json_object *expiry = member(object, "expiry")) {
        check_keys(expiry, where + ".expiry", {"status", "days"});
        read_int(expiry, "status", where + ".expiry", result.expiry_status);
        read_int(expiry, "days", where + ".expiry", result.expiry_days, INT64_MIN, INT64_MAX);
    }
    return result;
}

// name is the member or property being overridden and decides whether the single-type check
// applies. A rule with only path, delay_ms or count keeps the kind normal: the daemon answers as
// usual, perhaps later.
reply_rule parse_rule(const std::string &name, json_object *object, const std::string &where)
{
    check_keys(object, where, {"path", "error", "value", "delay_ms", "no_reply", "vanish", "count"});
    reply_rule rule;
    // Counts how many of the four exclusive actions are asked for. Each one sets rule.kind, so
    // without the count the last would quietly win.
    int actions = 0;
    if (json_object *path = member(object, "path"))
        rule.path = as_string(path, where + ".path");
    if (json_object *error = member(object, "error")) {
        check_keys(error, where + ".error", {"name", "message"});
        json_object *error_name = member(error, "name");
        if (!error_name)
            fail(where + ".error", "an error needs a name");
        rule.error_name = as_string(error_name, where + ".error.name");
        // Checked here because the name goes into a bus error message later, where a malformed one
        // could not be sent.
        if (!is_interface_name(rule.error_name))
            fail(where + ".error.name", "\"" + rule.error_name + "\" is not an error name");
        read_string(error, "message", where + ".error", rule.error_message);
        rule.kind = reply_kind::error;
        ++actions;
    }
    if (json_object *value = member(object, "value")) {
        std::string at = where + ".value";
        check_keys(value, at, {"signature", "args"});
        read_string(value, "signature", at, rule.signature);
        json_object *args = member(value, "args");
        // A borrowed pointer into the scenario's document, not a new reference. Moving the
        // scenario keeps it valid, since the JSON itself stays where it is.
        rule.values = args ? as_array(args, at + ".args") : nullptr;
        std::size_t given = rule.values ? json_object_array_length(rule.values) : 0;
        // The signature "ia(iiib)s" holds three complete types, so args must have three elements.
        // Counting needs no bus; whether each element fits its type is tried by the server at
        // start.
        std::size_t types = count_complete_types(rule.signature);
        if (types == invalid_signature)
            fail(at + ".signature", "\"" + rule.signature + "\" is not a signature");
        if (types != given)
            fail(at, "the signature has " + std::to_string(types) + " complete types but " + std::to_string(given) +
                         " args are given");
        // Get returns a property inside one variant, and a variant holds one complete type.
        if (is_property(name) && types != 1)
            fail(at, "a property's value is one complete type");
        rule.kind = reply_kind::value;
        ++actions;
    }
    bool flag = false;
    read_bool(object, "no_reply", where, flag);
    // Only true counts as an action, so "no_reply": false can stand beside error or value. The
    // same goes for vanish.
    if (flag) {
        rule.kind = reply_kind::no_reply;
        ++actions;
    }
    flag = false;
    read_bool(object, "vanish", where, flag);
    if (flag) {
        rule.kind = reply_kind::vanish;
        ++actions;
    }
    if (actions > 1)
        fail(where, "error, value, no_reply and vanish exclude each other");
    read_int(object, "delay_ms", where, rule.delay_ms, 0, INT32_MAX);
    // The lower bound is 1, since the server reads 0 as a rule that is used up. With no count the
    // rule holds for every matching call.
    if (json_object *count = member(object, "count"))
        rule.count = as_int(count, where + ".count", 1, INT64_MAX);
    return rule;
}

std::vector<scripted_signal> parse_signals(json_object *array, const std::string &where)
{
    as_array(array, where);
    std::vector<scripted_signal> signals;
    for (std::size_t i = 0; i < json_object_array_length(array); ++i) {
        std::string at = where + "[" + std::to_string(i) + "]";
        json_object *object = json_object_array_get_idx(array, i);
        check_keys(object, at, {"type", "code", "msg", "delay_ms", "repeat", "interval_ms", "path", "recorded"});
        scripted_signal signal{all_types, 0, "", 0, std::nullopt};
        json_object *code = member(object, "code");
        if (!code)
            fail(at, "a signal needs a code");
        signal.code = static_cast<int32_t>(as_int(code, at + ".code", INT32_MIN, INT32_MAX));
        read_int(object, "type", at, signal.type);
        if (json_object *message = member(object, "msg"))
            signal.message = json_object_is_type(message, json_type_string)
                                 ? as_string(message, at + ".msg")
                                 : json_object_to_json_string_ext(message, JSON_C_TO_STRING_PLAIN |
                                                                               JSON_C_TO_STRING_NOSLASHESCAPE);
        read_int(object, "delay_ms", at, signal.delay_ms, 0, INT32_MAX);
        if (json_object *path = member(object, "path"))
            signal.path = as_string(path, at + ".path");
        read_int(object, "repeat", at, signal.repeat, 1, 100000);
        read_int(object, "interval_ms", at, signal.interval_ms, 0, INT32_MAX);
        read_bool(object, "recorded", at, signal.recorded);
        signals.push_back(std::move(signal));
    }
    return signals;
}

// A bare array means replace. An empty array is allowed and silences the daemon's own reaction to
// the event.
status_script parse_script(json_object *value, const std::string &where)
{
    if (json_object_is_type(value, json_type_array))
        return {false, parse_signals(value, where)};
    check_keys(value, where, {"replace", "extend"});
    json_object *replace = member(value, "replace");
    json_object *extend = member(value, "extend");
    // The two tests are equal when both keys are given or neither is, and each of these is an
    // error.
    if ((replace != nullptr) == (extend != nullptr))
        fail(where, "give either replace or extend");
    return replace ? status_script{false, parse_signals(replace, where + ".replace")}
                   : status_script{true, parse_signals(extend, where + ".extend")};
}

// Accepts "start" as well as "start:1".
void check_event(const std::string &key, const std::string &where)
{
    std::string event = key.substr(0, key.find(':'));
    if (std::find(std::begin(event_names), std::end(event_names), event) == std::end(event_names))
        fail(where, "unknown event \"" + event + "\"");
    // The sizes differ only if there was a colon. For "start:1" the event is "start" and the text
    // after the colon is "1"; "start:" leaves an empty text, which type_key refuses.
    if (event.size() != key.size())
        type_key(key.c_str() + event.size() + 1, where);
}

}  // namespace

bool is_property(const std::string &name)
{
    return std::find(std::begin(property_names), std::end(property_names), name) != std::end(property_names);
}

bool is_method(const std::string &name)
{
    return std::find(std::begin(method_names), std::end(method_names), name) != std::end(method_names);
}

scenario parse_scenario(const std::string &text)
{
    json_parse_result parsed = parse_json(text.c_str(), text.size());
    // A text that parses to null has no value either, so the message tells the two cases apart.
    if (!parsed.value)
        throw scenario_error(std::string("scenario: not JSON: ") + (parsed.ok ? "null" : parsed.error));
    scenario result;
    // The document moves into the result before anything is read from it, because the reply rules
    // made below point into it.
    result.document = std::move(parsed.value);
    json_object *root = result.document.get();
    check_keys(root, "top level",
               {"users", "supported_flags", "pre_one_key_login", "sessions", "accounts", "encrypt_key",
                "device_delay_ms", "frame_timeout_ms", "replies", "status"});

    if (json_object *users = member(root, "users")) {
        check_object(users, "users");
        // Counts every user in document order, also those that set a uid: three users of which the
        // second sets 5 get 1000, 5 and 1002.
        uint32_t uid = 1000;
        json_object_object_foreach(users, name, value) result.users.emplace(name, parse_user(name, value, uid++));
    }
    read_int(root, "supported_flags", "top level", result.supported_flags);
    read_string(root, "pre_one_key_login", "top level", result.pre_one_key_login);
    if (json_object *sessions = member(root, "sessions")) {
        as_array(sessions, "sessions");
        for (std::size_t i = 0; i < json_object_array_length(sessions); ++i) {
            std::string at = "sessions[" + std::to_string(i) + "]";
            json_object *object = json_object_array_get_idx(sessions, i);
            check_keys(object, at, {"path", "user", "result"});
            prepared_session session;
            json_object *path = member(object, "path");
            if (!path)
                fail(at, "a session needs a path");
            session.path = as_string(path, at + ".path");
            if (!is_object_path(session.path))
                fail(at + ".path", "\"" + session.path + "\" is not an object path");
            read_string(object, "user", at, session.user);
            // An optional, because a scripted result of 0 must be told apart from none, where the
            // session's own course decides.
            if (json_object *value = member(object, "result"))
                session.result = static_cast<int32_t>(as_int(value, at + ".result", INT32_MIN, INT32_MAX));
            result.sessions.push_back(std::move(session));
        }
    }
    read_bool(root, "accounts", "top level", result.accounts);
    if (json_object *key = member(root, "encrypt_key")) {
        check_keys(key, "encrypt_key", {"alg_type", "flags"});
        read_int(key, "alg_type", "encrypt_key", result.key_alg_type);
        if (json_object *flags = member(key, "flags")) {
            as_array(flags, "encrypt_key.flags");
            // Drops the default flag first, so that the given list replaces it and an empty list
            // means no flags.
            result.key_flags.clear();
            for (std::size_t i = 0; i < json_object_array_length(flags); ++i)
                result.key_flags.push_back(static_cast<int32_t>(
                    as_int(json_object_array_get_idx(flags, i), "encrypt_key.flags", INT32_MIN, INT32_MAX)));
        }
    }
    read_int(root, "device_delay_ms", "top level", result.device_delay_ms, 0, INT32_MAX);
    // At least 1, so that a frame has some time to arrive before the server gives it up.
    read_int(root, "frame_timeout_ms", "top level", result.frame_timeout_ms, 1, INT32_MAX);

    if (json_object *replies = member(root, "replies")) {
        check_object(replies, "replies");
        json_object_object_foreach(replies, name, value) {
            std::string where = std::string("replies.") + name;
            if (!is_method(name) && !is_property(name))
                fail(where, "not a member of the daemon");
            // The rules keep the order of the file, and the server takes the first that matches;
            // one with a count can therefore stand before a general one.
            std::vector<reply_rule> &rules = result.replies[name];
            if (json_object_is_type(value, json_type_array)) {
                for (std::size_t i = 0; i < json_object_array_length(value); ++i)
                    rules.push_back(parse_rule(name, json_object_array_get_idx(value, i),
                                               where + "[" + std::to_string(i) + "]"));
            } else {
                rules.push_back(parse_rule(name, value, where));
            }
        }
    }
    if (json_object *status = member(root, "status")) {
        check_object(status, "status");
        json_object_object_foreach(status, key, value) {
            std::string where = std::string("status.") + key;
            // Checked before the entry is stored under the whole key, colon and type included,
            // which is how react looks it up.
            check_event(key, where);
            result.status[key] = parse_script(value, where);
        }
    }
    return result;
}

}  // namespace vorlix::test_daemon
