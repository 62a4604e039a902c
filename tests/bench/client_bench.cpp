// SPDX-License-Identifier: LGPL-2.1-or-later
// The module against the floor (floor_module.c: the same calls, each
// waited for, and nothing else), on a private bus with the test daemon,
// printed as medians of the ratios of paired runs, the two taken in turn
// (this kind of machine is noisy):
//  - one attempt per process: pamtester, as login, su or an authorization
//    agent's helper would run it;
//  - many attempts in one process: a small C program, as a screen locker,
//    the module's attempts and the floor's in turn, each on a new handle;
//    once against the floor that libpam unloads at every pam_end, once
//    against the same floor linked to stay loaded, as the module is;
//  - what the daemon sees of one attempt per process: the time from one of
//    its calls to the next, and the rest of the process;
//  - the messages each sends in one attempt, seen by a bus monitor;
//  - the load cost: a process that only loads the library, as libpam does.
//
//     client_bench [--module PATH] [--floor PATH --floor-kept PATH] [--runs N] [--processes N]
//                  [--attempts N] [--loads N]
//
// --module names another build of the module (one that reads its data
// files from vorlix-data/ in the working folder, as the test copy does);
// --floor and --floor-kept name kept copies of the two floors, so that
// builds measured at different times are held against the same floor.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/pam_client.hpp"
#include "tests/harness/pamtester.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_daemon.hpp"

extern char **environ;

using namespace vorlix::test;
namespace fs = std::filesystem;

namespace {

struct settings {
    std::string module = module_path();
    std::string floor = VORLIX_FLOOR_MODULE;
    std::string floor_kept = VORLIX_FLOOR_MODULE_KEPT;
    int runs = 200;      // pamtester runs of each
    int processes = 5;   // processes that make the attempts of both in turn
    int attempts = 100;  // attempts of each in one process
    int loads = 1000;    // loading processes of each
};

double now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct command {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // NAME=VALUE, replacing this process's own
    std::string cwd;
    std::string stdin_file = "/dev/null";
    std::string stdout_file = "/dev/null";
};

pid_t spawn(const command &cmd)
{
    std::vector<std::string> env_text(cmd.env);
    auto replaced = [&](const char *entry) {
        return std::any_of(cmd.env.begin(), cmd.env.end(), [&](const std::string &set) {
            return std::strncmp(entry, set.c_str(), set.find('=') + 1) == 0;
        });
    };
    for (char **e = environ; *e; ++e)
        if (!replaced(*e))
            env_text.emplace_back(*e);
    std::vector<char *> argv, envp;
    for (const auto &a : cmd.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto &e : env_text)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, cmd.stdin_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, cmd.stdout_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!cmd.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd.c_str());
    pid_t pid = -1;
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " + cmd.argv[0] + ": " + std::strerror(error));
    return pid;
}

// Runs cmd to its end; its exit code.
int run_command(const command &cmd)
{
    int status = 0;
    waitpid(spawn(cmd), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Milliseconds for count runs of cmd, all of which must succeed.
double time_runs(const command &cmd, int count)
{
    const double start = now_ms();
    for (int i = 0; i < count; ++i)
        if (int code = run_command(cmd); code != 0)
            throw std::runtime_error(cmd.argv[0] + " " + (cmd.argv.size() > 1 ? cmd.argv[1] : "") +
                                     " ended with " + std::to_string(code) + "; see " + cmd.stdout_file);
    return now_ms() - start;
}

struct pair_figures {
    double subject_ms;  // median
    double floor_ms;
    double ratio;       // median of the paired ratios
    double ratio_q1, ratio_q3;
};

double quantile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

pair_figures summarize(const std::vector<double> &subject, const std::vector<double> &floor)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < subject.size(); ++i)
        ratios.push_back(subject[i] / floor[i]);
    return {median(subject), median(floor), median(ratios), quantile(ratios, 0.25), quantile(ratios, 0.75)};
}

// Runs of the subject and the floor, one of each in turn (which goes first
// alternates), paired.
pair_figures paired_runs(const command &subject, const command &floor, int pairs)
{
    time_runs(subject, 1);  // warm: page cache, the daemon's first calls
    time_runs(floor, 1);
    std::vector<double> a, b;
    for (int p = 0; p < pairs; ++p) {
        if (p % 2 == 0) {
            a.push_back(time_runs(subject, 1));
            b.push_back(time_runs(floor, 1));
        } else {
            b.push_back(time_runs(floor, 1));
            a.push_back(time_runs(subject, 1));
        }
    }
    return summarize(a, b);
}

// Attempts in one process, the subject's and the floor's in turn, as the
// program prints them.
pair_figures interleaved_attempts(command driver, int processes)
{
    std::vector<double> a, b;
    const std::string pairs_file = driver.stdout_file;
    for (int p = 0; p < processes; ++p) {
        std::filesystem::remove(pairs_file);
        time_runs(driver, 1);
        std::ifstream in(pairs_file);
        for (double x, y; in >> x >> y;) {
            a.push_back(x / 1e3);
            b.push_back(y / 1e3);
        }
    }
    return summarize(a, b);
}

void print_pair(const char *what, const pair_figures &f)
{
    std::printf("%-40s module %7.3f ms  floor %7.3f ms  ratio %.3f (quartiles %.3f, %.3f)\n", what, f.subject_ms,
                f.floor_ms, f.ratio, f.ratio_q1, f.ratio_q3);
}

// One line of dbus-monitor --profile: type, time, serial, sender,
// destination, path, interface, member.
struct monitored {
    std::string type, sender, destination, member;
};

std::vector<monitored> read_monitor(const std::string &file)
{
    std::vector<monitored> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; std::getline(fields, field, '\t');)
            f.push_back(field);
        if (f.size() < 5)
            continue;
        lines.push_back({f[0], f[3], f[4], f.size() > 7 ? f[7] : ""});
    }
    return lines;
}

// The messages that one attempt of cmd sends: method calls and signals of
// every sender but the daemon and the bus.
std::vector<std::string> messages_of(const command &cmd, const private_bus &bus, const test_daemon &daemon,
                                     const std::string &folder)
{
    const std::string file = folder + "/monitor.txt";
    fs::remove(file);
    const std::string socket = bus.address().substr(bus.address().find("path=") + 5);
    command monitor{{"/usr/bin/dbus-monitor", "--address", "unix:path=" + socket.substr(0, socket.find(',')),
                     "--profile"},
                    {},
                    "",
                    "/dev/null",
                    file};
    const pid_t pid = spawn(monitor);
    // The monitor prints its header once it is a monitor; its own calls
    // come before.
    for (int i = 0; i < 200 && read_file(file).find('\n') == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    time_runs(cmd, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);

    std::vector<std::string> sent;
    for (const auto &m : read_monitor(file)) {
        if ((m.type != "mc" && m.type != "sig") || m.sender == daemon.unique_name() ||
            m.sender == "org.freedesktop.DBus")
            continue;
        sent.push_back(m.member);
    }
    return sent;
}

// What the daemon sees of an attempt, on its own clock: the time between
// the calls that mark the stages of a password attempt, and the rest of the
// process; medians over runs of cmd one after the other.
struct daemon_view {
    double process_ms, reads_ms, start_ms, token_ms, end_ms;
};

daemon_view daemon_view_of(const command &cmd, const test_daemon &daemon, int runs)
{
    std::vector<double> process, reads, start, token, end;
    for (int i = 0; i < runs; ++i) {
        const std::size_t before = daemon.calls().size();
        process.push_back(time_runs(cmd, 1));
        const auto calls = daemon.calls();
        std::map<std::string, int64_t> at;
        for (std::size_t c = before; c < calls.size(); ++c)
            at.emplace(calls[c].member, calls[c].time_us);
        for (const char *member : {"PreOneKeyLogin", "GetLimits", "Start", "SetTokenByFD", "End"})
            if (!at.count(member))
                throw std::runtime_error(std::string("no ") + member + " in an attempt of " + cmd.argv[0]);
        auto ms = [&](const char *from, const char *to) { return (at[to] - at[from]) / 1e3; };
        reads.push_back(ms("PreOneKeyLogin", "GetLimits"));
        start.push_back(ms("GetLimits", "Start"));
        token.push_back(ms("Start", "SetTokenByFD"));
        end.push_back(ms("SetTokenByFD", "End"));
    }
    return {median(process), median(reads), median(start), median(token), median(end)};
}

void print_daemon_view(const char *who, const daemon_view &v)
{
    const double inside = v.reads_ms + v.start_ms + v.token_ms + v.end_ms;
    std::printf("  %-6s PreOneKeyLogin %.3f GetLimits %.3f Start %.3f SetTokenByFD %.3f End;"
                " the rest of the process %.3f\n",
                who, v.reads_ms, v.start_ms, v.token_ms, v.end_ms, v.process_ms - inside);
}

std::string joined(const std::vector<std::string> &words)
{
    std::string text;
    for (const auto &w : words)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

settings parse(int argc, char **argv)
{
    settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--module")
            s.module = argv[i + 1];
        else if (key == "--floor")
            s.floor = argv[i + 1];
        else if (key == "--floor-kept")
            s.floor_kept = argv[i + 1];
        else if (key == "--processes")
            s.processes = std::atoi(argv[i + 1]);
        else if (key == "--runs")
            s.runs = std::atoi(argv[i + 1]);
        else if (key == "--attempts")
            s.attempts = std::atoi(argv[i + 1]);
        else if (key == "--loads")
            s.loads = std::atoi(argv[i + 1]);
        else
            throw std::runtime_error("unknown option " + key);
    }
    return s;
}

}  // namespace

int main(int argc, char **argv)
try {
    const settings s = parse(argc, argv);
    const std::string module = fs::canonical(s.module);
    const std::string floor = fs::canonical(s.floor);
    const std::string floor_kept = fs::canonical(s.floor_kept);
    const std::string driver = fs::canonical(VORLIX_BENCH_ATTEMPTS);

    private_bus bus;
    test_daemon daemon(R"({"users": {"alice": {"password": "pw"}}})");
    temp_dir work;
    fs::create_directory(work.file("vorlix-data"));
    write_file(work.file("vorlix-data/allowlist"), pamtester + "\n" + driver + "\n");
    write_file(work.file("vorlix-data/app-type-list"), R"({"app-type": [{"app": ")" + pamtester +
                                                           R"(", "type": "login"}, {"app": ")" + driver +
                                                           R"(", "type": "lock"}]})");
    write_file(work.file("password"), "pw\n");
    const std::string log = work.file("clients.log");

    pam_stack module_stack, floor_login, floor_lock, floor_kept_lock;
    module_stack.write_lines({"auth required " + module});
    floor_login.write_lines({"auth required " + floor + " login"});
    floor_lock.write_lines({"auth required " + floor});
    floor_kept_lock.write_lines({"auth required " + floor_kept});

    // A sanitizer build's module needs the sanitizer's runtime first in
    // every process that loads it.
    const std::string sanitizer = VORLIX_SANITIZER_PRELOAD;
    const std::vector<std::string> sanitized =
        sanitizer.empty() ? std::vector<std::string>{}
                          : std::vector<std::string>{"LD_PRELOAD=" + sanitizer, "ASAN_OPTIONS=detect_leaks=0"};
    auto through_pamtester = [&](const pam_stack &stack) {
        return command{{pamtester, stack.service(), "alice", "authenticate"},
                       {"LD_PRELOAD=" + (sanitizer.empty() ? "" : sanitizer + ":") + VORLIX_PAM_WRAPPER,
                        "ASAN_OPTIONS=detect_leaks=0", "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + stack.confdir(),
                        "PAM_WRAPPER_USE_SYSLOG=1"},
                       work.path(),
                       work.file("password"),
                       log};
    };
    const std::string attempt_pairs = work.file("attempts.txt");
    auto in_one_process = [&](const pam_stack &floor_stack) {
        return command{{driver, "alice", "pw", std::to_string(s.attempts), module_stack.confdir(),
                        module_stack.service(), floor_stack.confdir(), floor_stack.service()},
                       sanitized,
                       work.path(),
                       "/dev/null",
                       attempt_pairs};
    };
    auto loading = [&](const std::string &library) {
        return command{{VORLIX_BENCH_LOAD, library}, sanitized, work.path(), "/dev/null", log};
    };

    std::printf("module: %s\nfloor:  %s\n        %s\n\n", module.c_str(), floor.c_str(), floor_kept.c_str());

    const auto module_sent = messages_of(through_pamtester(module_stack), bus, daemon, work.path());
    const auto floor_sent = messages_of(through_pamtester(floor_login), bus, daemon, work.path());
    std::printf("messages sent in one attempt (pamtester, a login program):\n");
    std::printf("  module %2zu: %s\n  floor  %2zu: %s\n\n", module_sent.size(), joined(module_sent).c_str(),
                floor_sent.size(), joined(floor_sent).c_str());

    print_pair("one attempt per process (pamtester)",
               paired_runs(through_pamtester(module_stack), through_pamtester(floor_login), s.runs));
    std::printf("  the daemon's view, ms from call to call (medians of runs one after the other):\n");
    print_daemon_view("module", daemon_view_of(through_pamtester(module_stack), daemon, s.runs / 4 + 1));
    print_daemon_view("floor", daemon_view_of(through_pamtester(floor_login), daemon, s.runs / 4 + 1));
    char what[64];
    std::snprintf(what, sizeof what, "one of %d attempts in one process", s.attempts);
    print_pair(what, interleaved_attempts(in_one_process(floor_lock), s.processes));
    print_pair("  the same, the floor kept loaded too",
               interleaved_attempts(in_one_process(floor_kept_lock), s.processes));
    const pair_figures load = paired_runs(loading(module), loading(floor), s.loads);
    print_pair("load cost: a process that loads it", load);
    const pair_figures bare = paired_runs(loading(module), command{{VORLIX_BENCH_LOAD}, sanitized, work.path(), "/dev/null", log},
                                          s.loads / 4);
    std::printf("%-40s %.3f ms; loading the module takes %.3f ms more than the floor\n",
                "  a process that loads nothing", bare.floor_ms, load.subject_ms - load.floor_ms);
    return 0;
} catch (const std::exception &e) {
    std::fprintf(stderr, "client_bench: %s\n", e.what());
    return 1;
}
