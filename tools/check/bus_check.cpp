// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon and the accounts service on the system bus, the
// authentication types the daemon offers, and what it says of the user,
// read as the module reads them.
#include <systemd/sd-bus.h>

#include <cstring>
#include <string>

#include <vorlix/bus.h>
#include <vorlix/flow.h>

#include "bus/names.hpp"
#include "common/handle.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "tools/check/report.hpp"

namespace vorlix::check {
namespace {

using bus_ptr = handle<sd_bus, sd_bus_flush_close_unref>;

// The one text that a method answers, or nothing with the reason: the
// error's name and message as the bus or the peer gave them, quoted.
bool call_for_text(sd_bus *bus, const char *destination, const char *path, const char *interface,
                   const char *member, const char *argument, std::string &text, std::string &reason)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    int status = sd_bus_call_method(bus, destination, path, interface, member, &error, &reply, "s", argument);
    const char *answer = nullptr;
    const bool answered = status >= 0 && sd_bus_message_read(reply, "s", &answer) >= 0 && answer;
    if (answered)
        text = answer;
    else if (error.name)
        reason = quoted(error.name) + ": " + quoted(error.message ? error.message : "");
    else
        reason = std::strerror(-status);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return answered;
}

// The unique name that owns name, or an empty text with the bus's reason.
std::string owner_of(sd_bus *bus, const char *name, std::string &reason)
{
    std::string owner;
    call_for_text(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner", name,
                  owner, reason);
    return owner;
}

// "3 (password, Fingerprint)": the bits by the names the module shows.
std::string flag_names(int flags)
{
    std::string names;
    for (int bit = 0; bit < 31; ++bit) {
        const int flag = 1 << bit;
        if (!(flags & flag))
            continue;
        names += names.empty() ? "" : ", ";
        names += flag == 1 ? "password" : std::string(type_to_tr(flag)) + " (" + std::to_string(flag) + ")";
    }
    return std::to_string(flags) + (names.empty() ? "" : " (" + names + ")");
}

enum class absence { problem, warning };

bool check_name(report &out, sd_bus *bus, const char *name, absence weight, const std::string &absent_means)
{
    std::string reason;
    const std::string owner = owner_of(bus, name, reason);
    if (owner.empty()) {
        out.line(name, "not on the bus: " + reason);
        const std::string text = std::string(name) + " is not on the system bus: " + absent_means;
        weight == absence::problem ? out.problem(text) : out.warning(text);
        return false;
    }
    out.line(name, "owned by " + quoted(owner));
    return true;
}

// A member of the daemon's JSON as it stands there: a number as itself,
// anything else quoted.
std::string member_text(json_object *element, const char *name)
{
    json_object *value = json_member(element, name);
    if (!value)
        return "none";
    if (json_object_is_type(value, json_type_int))
        return std::to_string(json_object_get_int64(value));
    const auto text = json_member_bytes(element, name);
    return text ? quoted(std::string(*text)) : "none";
}

// One element of GetLimits: "password (1): 0 of 5 failures", and the lock.
std::string describe_limit(json_object *element)
{
    const int type = json_object_get_int(json_member(element, "flag"));
    std::string text = (type == 1 ? std::string("password") : std::string(type_to_tr(type))) + " (" +
                       member_text(element, "flag") + "): " + member_text(element, "numFailures") + " of " +
                       member_text(element, "maxTries") + " failures";
    if (json_object_get_boolean(json_member(element, "locked")))
        text += ", locked until " + member_text(element, "unlockTime");
    return text;
}

// What the daemon says of the user: GetLimits answers for the users it
// knows, with one element per authentication type it offers them. The
// lock is judged by the module's own code, as the module judges it before
// every attempt.
void check_user_at_daemon(report &out, sd_bus *bus, pam_handle_t *pamh, const std::string &user)
{
    std::string limits, reason;
    if (!call_for_text(bus, daemon_name, manager_path, manager_interface, "GetLimits", user.c_str(), limits, reason)) {
        out.line("user " + quoted(user), "unknown to the daemon: GetLimits answers " + reason);
        out.problem("the daemon does not know the user " + quoted(user) + " (GetLimits answers " + reason +
                    "): it opens no session for them");
        return;
    }
    json_parse_result parsed = parse_json(limits.c_str());
    if (!parsed.ok || !json_object_is_type(parsed.value.get(), json_type_array)) {
        out.line("user " + quoted(user), "known; GetLimits answers no JSON array: " + quoted(limits));
        out.warning("the daemon's limits for " + quoted(user) + " are not a JSON array: the module sees no lock");
        return;
    }
    const std::size_t count = json_object_array_length(parsed.value.get());
    out.line("user " + quoted(user), count ? "known; the daemon offers " + std::to_string(count) +
                                                  " authentication type" + (count == 1 ? "" : "s")
                                            : "known; the daemon offers no authentication type");
    for (std::size_t i = 0; i < count; ++i)
        out.detail(describe_limit(json_object_array_get_idx(parsed.value.get(), i)));
    if (!count)
        out.warning("the daemon offers " + quoted(user) + " no authentication type");

    auth_ctx ctx{};
    ctx.pamh = pamh;
    ctx.bus = bus;
    copy_cut(ctx.username, user.c_str());
    get_limits_info(&ctx);
    char prompt[VORLIX_TEXT_SIZE] = "";
    if (get_limit_prompt(prompt, &ctx.limits[0]) == PAM_MAXTRIES)
        out.problem("the password of " + quoted(user) +
                    " is locked: the module refuses at once with PAM_MAXTRIES and shows " + quoted(prompt));
}

}  // namespace

void check_bus(report &out, pam_handle_t *pamh, const std::string &user, const stack_facts &stack)
{
    out.section("system bus");
    // What a login then meets: the stack's answer to PAM_ABORT.
    std::string aborts = "the module returns PAM_ABORT for every admitted program";
    if (!stack.on_abort.empty())
        aborts += ", and the stack of " + quoted(stack.service) + " then " + stack.on_abort;
    sd_bus *opened = nullptr;
    int status = sd_bus_open_system(&opened);
    bus_ptr bus(opened);
    if (status < 0) {
        out.line("connection", std::string("cannot connect: ") + std::strerror(-status));
        out.problem("no system bus: " + aborts);
        return;
    }
    const bool daemon = check_name(out, bus.get(), daemon_name, absence::problem, aborts);
    check_name(out, bus.get(), accounts_name, absence::warning,
               "logins go on, but login programs get no password-expiry notice");
    if (!daemon)
        return;
    auth_ctx ctx{};
    ctx.pamh = pamh;
    ctx.bus = bus.get();
    int flags = 0;
    if (dbus_get_prop_int(&ctx, daemon_name, manager_path, manager_interface, "SupportedFlags", &flags) < 0) {
        out.line("SupportedFlags", "cannot be read; the module then asks for " + flag_names(3));
        out.problem("the daemon does not answer SupportedFlags");
    } else {
        out.line("SupportedFlags", flag_names(flags));
    }
    check_user_at_daemon(out, bus.get(), pamh, user);
}

}  // namespace vorlix::check
