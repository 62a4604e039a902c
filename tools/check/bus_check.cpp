// The daemon and the accounts service on the system bus, and the
// authentication types the daemon offers, read as the module reads them.
#include <systemd/sd-bus.h>

#include <cstring>
#include <string>

#include <vorlix/bus.h>
#include <vorlix/flow.h>

#include "bus/names.hpp"
#include "common/handle.hpp"
#include "tools/check/report.hpp"

namespace vorlix::check {
namespace {

using bus_ptr = handle<sd_bus, sd_bus_flush_close_unref>;

// The unique name that owns name, or an empty text with the bus's reason.
std::string owner_of(sd_bus *bus, const char *name, std::string &reason)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    int status = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetNameOwner", &error, &reply, "s", name);
    std::string owner;
    const char *text = nullptr;
    if (status >= 0 && sd_bus_message_read(reply, "s", &text) >= 0 && text)
        owner = text;
    else
        reason = error.message ? error.message : std::strerror(-status);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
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

bool check_name(report &out, sd_bus *bus, const char *name, const std::string &absent_means)
{
    std::string reason;
    const std::string owner = owner_of(bus, name, reason);
    if (owner.empty()) {
        out.line(name, "not on the bus: " + reason);
        out.problem(std::string(name) + " is not on the system bus: " + absent_means);
        return false;
    }
    out.line(name, "owned by " + owner);
    return true;
}

}  // namespace

void check_bus(report &out, pam_handle_t *pamh)
{
    out.section("system bus");
    sd_bus *opened = nullptr;
    int status = sd_bus_open_system(&opened);
    bus_ptr bus(opened);
    if (status < 0) {
        out.line("connection", std::string("cannot connect: ") + std::strerror(-status));
        out.problem("no system bus: the module returns PAM_ABORT for every admitted program");
        return;
    }
    const bool daemon = check_name(out, bus.get(), daemon_name,
                                   "the module returns PAM_ABORT for every admitted program");
    check_name(out, bus.get(), accounts_name, "login programs get no password-expiry notice");
    if (!daemon)
        return;
    auth_ctx ctx{};
    ctx.pamh = pamh;
    ctx.bus = bus.get();
    int flags = 0;
    if (dbus_get_prop_int(&ctx, daemon_name, manager_path, manager_interface, "SupportedFlags", &flags) < 0) {
        out.line("SupportedFlags", "cannot be read; the module then asks for " + flag_names(3));
        out.problem("the daemon does not answer SupportedFlags");
        return;
    }
    out.line("SupportedFlags", flag_names(flags));
}

}  // namespace vorlix::check
