// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/harness/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/unique_fd.hpp"

namespace vorlix::test {
namespace {

// The policies of Debian's system bus (/usr/share/dbus-1/system.conf), with
// a socket of the test's own and the service names the test daemon owns.
std::string bus_config(const std::string &socket, const std::string &limits)
{
    // dbus-daemon lets the last matching rule win, so the broad rules stand first and the later
    // ones narrow or widen them: owning a name is denied to everyone, then allowed to root for two
    // names. The limits go in last, just before the closing tag.
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=)" + socket + R"(</listen>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="UpdateActivationEnvironment"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Debug.Stats"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.systemd1.Activator"/>
  </policy>
  <policy user="root">
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Monitoring"/>
  </policy>
  <!-- The authentication daemon and the accounts service, as their own
       policy files would grant: root owns the names, everyone may call. -->
  <policy user="root">
    <allow own="org.vorlix.tavu.Authenticate1"/>
    <allow own="org.vorlix.tavu.Accounts1"/>
  </policy>
  <policy context="default">
    <allow send_destination="org.vorlix.tavu.Authenticate1"/>
    <allow send_destination="org.vorlix.tavu.Accounts1"/>
  </policy>
)" + limits + R"(</busconfig>
)";
}

// Collects bytes until one read ends in a newline, since a pipe may deliver the address in pieces.
// Throws when the time runs out or the writer goes away.
std::string read_line(int fd, std::chrono::milliseconds timeout)
{
    std::string line;
    // Fixed once for the whole line, so a daemon that writes piece by piece can't stretch the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.empty() || line.back() != '\n') {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        // The check for time left comes first because poll takes a negative timeout as waiting
        // forever.
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            throw std::runtime_error("dbus-daemon did not print its address in time");
        char buffer[512];
        ssize_t got = read(fd, buffer, sizeof buffer);
        // Zero means that every write end is closed, which is how an early exit of the daemon
        // shows.
        if (got <= 0)
            throw std::runtime_error("dbus-daemon ended before printing its address");
        line.append(buffer, static_cast<std::size_t>(got));
    }
    line.pop_back();
    return line;
}

}  // namespace

private_bus::private_bus()
{
    // Unprivileged peers of some tests must reach the socket.
    (void)!chmod(dir_.path().c_str(), 0755);
    // The daemon reads this file as it starts, so it must exist before the process is created.
    write_config();

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    // Both ends get an owner at once, so a throw further down closes them.
    unique_fd read_end(ends[0]), write_end(ends[1]);
    // Descriptor 3 in the child is the pipe's write end, matching --print-address=3. With --nofork
    // the daemon stays the direct child, so its pid is the one to signal and wait for.
    daemon_ = std::make_unique<process>(process_options{
        .argv = {"dbus-daemon", "--config-file=" + dir_.file("bus.conf"), "--nofork", "--nopidfile",
                 "--print-address=3"},
        .fds = {{3, write_end.get()}},
    });
    // As long as this process held a write end, read_line would never see the end of the pipe, and
    // a daemon that failed to start would cost the full ten seconds.
    write_end.reset();
    address_ = read_line(read_end.get(), std::chrono::seconds(10));

    // The environment is touched only once the daemon has given its address; a constructor that
    // throws earlier leaves the variable as it was, which matters because no destructor runs then.
    if (const char *previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        previous_address_ = previous;
        had_previous_ = true;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

void private_bus::write_config() const
{
    // The socket path is the same each time, so a rewrite changes nothing but the limits.
    write_file(dir_.file("bus.conf"), bus_config(dir_.file("system_bus_socket"), limits_));
}

bus_ptr private_bus::connect(bool monitor) const
{
    sd_bus *raw = nullptr;
    int status = sd_bus_new(&raw);
    bus_ptr bus(raw);
    // Each step runs only if the ones before it succeeded, so status keeps the first error, a
    // negative errno value. Address, client mode and monitor mode have to be set before
    // sd_bus_start.
    if (status >= 0)
        status = sd_bus_set_address(raw, address_.c_str());
    // Makes sd-bus introduce itself with Hello, without which a message bus doesn't accept other
    // calls.
    if (status >= 0)
        status = sd_bus_set_bus_client(raw, 1);
    if (status >= 0)
        status = sd_bus_set_monitor(raw, monitor);
    if (status >= 0)
        status = sd_bus_start(raw);
    if (status < 0)
        throw std::runtime_error(std::string("cannot connect to the test's bus: ") + std::strerror(-status));
    return bus;
}

void private_bus::set_limit(const std::string &name, int value)
{
    // Limits add up over calls: setting a second one keeps the first in the file, and a name set
    // twice appears twice, in call order.
    limits_ += "  <limit name=\"" + name + "\">" + std::to_string(value) + "</limit>\n";
    write_config();
    bus_error error;
    // The call waits for the daemon's reply, so the reload is over when it returns. The connection
    // is a temporary that lasts just for this call.
    if (sd_bus_call_method(connect().get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ReloadConfig", error.get(), nullptr, "") < 0)
        throw std::runtime_error(std::string("dbus-daemon did not reload its configuration: ") + error.message());
}

private_bus::~private_bus()
{
    // An unset variable and an empty one are different states, hence the separate flag.
    if (had_previous_)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_address_.c_str(), 1);
    else
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Asks the daemon to end and gives it five seconds before killing it. daemon_ is declared
    // after dir_, so it is destroyed first and the folder outlives the process.
    daemon_->signal(SIGTERM);
    if (!daemon_->wait(std::chrono::seconds(5)))
        daemon_->signal(SIGKILL);
}

}  // namespace vorlix::test
