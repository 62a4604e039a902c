// SPDX-License-Identifier: LGPL-2.1-or-later
// vorlix-test-daemon --scenario FILE --record FILE [--ready-fd N]
//
// Serves the authentication daemon's contract on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS) as the scenario says, appending to the record
// file. Once it owns its names it writes "ready <unique name>\n" to
// descriptor N and closes it. SIGTERM or SIGINT end it with 0; a scenario it
// cannot read ends it with 2 before it is ready, other failures with 1.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/unique_fd.hpp"
#include "tests/daemon/server.hpp"

namespace {

int usage()
{
    std::fprintf(stderr, "usage: vorlix-test-daemon --scenario FILE --record FILE [--ready-fd N]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string scenario_path, record_path;
    int ready_fd = -1;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc)
            return usage();
        std::string value = argv[++i];
        if (option == "--scenario")
            scenario_path = value;
        else if (option == "--record")
            record_path = value;
        else if (option == "--ready-fd")
            ready_fd = std::atoi(value.c_str());
        else
            return usage();
    }
    if (scenario_path.empty() || record_path.empty())
        return usage();
    vorlix::unique_fd ready(ready_fd);

    // The loop takes these signals through a signalfd.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);

    std::ifstream in(scenario_path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "vorlix-test-daemon: cannot read %s\n", scenario_path.c_str());
        return 2;
    }
    std::ostringstream text;
    text << in.rdbuf();

    try {
        vorlix::test_daemon::server daemon(vorlix::test_daemon::parse_scenario(text.str()), record_path);
        daemon.start();
        if (ready) {
            std::string line = "ready " + daemon.unique_name() + "\n";
            if (write(ready.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                std::fprintf(stderr, "vorlix-test-daemon: cannot write the ready line: %s\n", std::strerror(errno));
            ready.reset();
        }
        return daemon.run();
    } catch (const vorlix::test_daemon::scenario_error &failure) {
        std::fprintf(stderr, "vorlix-test-daemon: %s\n", failure.what());
        return 2;
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "vorlix-test-daemon: %s\n", failure.what());
        return 1;
    }
}
