// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/harness/test_daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "bus/handles.hpp"
#include "bus/names.hpp"
#include "common/unique_fd.hpp"

namespace vorlix::test {
namespace {

// Runs the daemon as a child process and follows what it does through a file of JSON lines. The
// constructor writes the scenario, starts the child and blocks on a pipe until the ready line
// brings its bus name, which emit later uses as the destination. Queries go through records(),
// which parses the lines added since the last look into a cache under a mutex and hands out a
// copy. The flag stopped_ tells the destructor that the end of the daemon has already been dealt
// with.
json_object *field(json_object *object, const char *key)
{
    json_object *value = nullptr;
    return object && json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

std::string text_of(json_object *value)
{
    if (!value)
        return {};
    // The explicit length keeps NUL bytes inside a string. Other types come back as compact JSON,
    // so the number 42 gives "42".
    if (json_object_is_type(value, json_type_string))
        return std::string(json_object_get_string(value), static_cast<std::size_t>(json_object_get_string_len(value)));
    return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

daemon_record parse_record(const std::string &line)
{
    json_object *parsed = json_tokener_parse(line.c_str());
    if (!parsed)
        throw std::runtime_error("the test daemon wrote a record line that is not JSON: " + line);
    daemon_record record;
    // Copies of a record share this one tree, and the last of them releases it. Pointers from
    // args() are borrowed from it and must not outlive the record.
    record.json.reset(parsed, json_object_put);
    // A missing member reads as 0 here, because json-c gives 0 for a null object.
    record.seq = json_object_get_int64(field(parsed, "seq"));
    record.time_us = json_object_get_int64(field(parsed, "time_us"));
    record.kind = text_of(field(parsed, "kind"));
    record.sender = text_of(field(parsed, "sender"));
    record.path = text_of(field(parsed, "path"));
    record.interface = text_of(field(parsed, "interface"));
    record.member = text_of(field(parsed, "member"));
    return record;
}

bool is_call(const daemon_record &record)
{
    return record.kind == "method" || record.kind == "property" || record.kind == "other";
}

// The ready line: "ready <unique name>\n", or an empty text when the daemon
// closed the pipe first or time ran out.
std::string read_ready_line(int fd, std::chrono::milliseconds timeout, std::string &why)
{
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.empty() || line.back() != '\n') {
        // The time left is worked out anew on each pass, so a line that comes in pieces still has
        // to be complete within the one timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) == 0) {
            why = "no ready line within " + std::to_string(timeout.count()) + " ms";
            return {};
        }
        char buffer[256];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes means that no write end is open any more.
        if (got <= 0) {
            why = "it ended before it was ready";
            return {};
        }
        line.append(buffer, static_cast<std::size_t>(got));
    }
    line.pop_back();
    return line;
}

}  // namespace

std::string daemon_session_path(int n)
{
    return std::string(manager_path) + "/Session" + std::to_string(n);
}

std::string daemon_user_path(int n)
{
    // User 1 gets the path ending in /User1000, user 2 the one ending in /User1001.
    return std::string(accounts_path) + "/User" + std::to_string(999 + n);
}

json_object *daemon_record::args() const
{
    json_object *value = field(json.get(), "args");
    // A member of another type counts as no arguments, so the accessors below can rely on an array
    // or null.
    return json_object_is_type(value, json_type_array) ? value : nullptr;
}

std::size_t daemon_record::arg_count() const
{
    json_object *array = args();
    return array ? json_object_array_length(array) : 0;
}

int64_t daemon_record::int_arg(std::size_t index) const
{
    json_object *array = args();
    return array && index < json_object_array_length(array)
               ? json_object_get_int64(json_object_array_get_idx(array, index))
               : 0;
}

std::string daemon_record::string_arg(std::size_t index) const
{
    json_object *array = args();
    return array && index < json_object_array_length(array) ? text_of(json_object_array_get_idx(array, index)) : "";
}

bool daemon_record::has(const char *key) const
{
    // A member that holds JSON null counts as absent, since json-c represents that value as a null
    // pointer.
    return field(json.get(), key) != nullptr;
}

std::string daemon_record::text(const char *key) const
{
    return text_of(field(json.get(), key));
}

int64_t daemon_record::number(const char *key) const
{
    return json_object_get_int64(field(json.get(), key));
}

std::string daemon_record::line() const
{
    return text_of(json.get());
}

test_daemon::test_daemon(const std::string &scenario, std::chrono::milliseconds ready_timeout)
{
    const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address || !*address)
        throw std::runtime_error("test_daemon: DBUS_SYSTEM_BUS_ADDRESS is not set; create a private_bus first");
    std::string scenario_file = dir_.file("scenario.json");
    write_file(scenario_file, scenario);
    // The file exists before the daemon starts, so a look at the record finds an empty one rather
    // than none.
    write_file(record_file(), "");

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("test_daemon: pipe2 failed");
    unique_fd read_end(ends[0]), write_end(ends[1]);
    // The child sees the write end of the pipe as descriptor 3, the number passed with --ready-fd;
    // the two must agree.
    process_ = std::make_unique<process>(process_options{
        .argv = {VORLIX_TEST_DAEMON, "--scenario", scenario_file, "--record", record_file(), "--ready-fd", "3"},
        .cwd = dir_.path(),
        .fds = {{3, write_end.get()}},
    });
    // If the test kept its own write end, a daemon that died early would leave the read waiting
    // for the full timeout instead of ending it.
    write_end.reset();

    std::string why;
    std::string line = read_ready_line(read_end.get(), ready_timeout, why);
    if (line.rfind("ready ", 0) != 0) {
        // A daemon that is failing gets up to 500 ms to end by itself, so that its error output is
        // complete before it is read; then it is killed and reaped.
        process_->wait(std::chrono::milliseconds(500));
        std::string err = process_->err();
        process_->signal(SIGKILL);
        process_->wait();
        stopped_ = true;
        throw std::runtime_error("the test daemon did not become ready: " + (line.empty() ? why : "\"" + line + "\"") +
                                 (err.empty() ? std::string() : "; it said: " + err));
    }
    // Skips the six characters of "ready ": the line "ready :1.5" gives ":1.5".
    unique_name_ = line.substr(6);
}

test_daemon::~test_daemon()
{
    // Set by kill() and by a wait_exit() that got a code: an end the test brought about or
    // observed is not reported here.
    if (stopped_)
        return;
    process_->signal(SIGTERM);
    std::optional<int> code = process_->wait(std::chrono::seconds(5));
    // Failures are added to the test result rather than thrown, as this is a destructor.
    if (!code) {
        process_->signal(SIGKILL);
        process_->wait();
        ADD_FAILURE() << "the test daemon did not end within 5 s of SIGTERM; it said: " << process_->err();
    } else if (*code != 0) {
        ADD_FAILURE() << "the test daemon ended with " << *code << "; it said: " << process_->err();
    }
}

void test_daemon::refresh() const
{
    std::ifstream in(record_file(), std::ios::binary);
    // offset_ counts the bytes of the complete lines already in the cache. The caller must hold
    // mutex_, since both are changed here.
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0, end;
    // Only whole lines: the daemon may be writing the next one.
    while ((end = rest.find('\n', start)) != std::string::npos) {
        cache_.push_back(parse_record(rest.substr(start, end - start)));
        start = end + 1;
    }
    // An unfinished line is left for the next call: of 100 new bytes with the last newline at
    // index 79, 80 are consumed and 20 are read again.
    offset_ += start;
}

std::vector<daemon_record> test_daemon::records() const
{
    std::lock_guard lock(mutex_);
    refresh();
    return cache_;
}

std::vector<daemon_record> test_daemon::calls(const std::string &member_name) const
{
    std::vector<daemon_record> out;
    // records() returned a copy, so moving entries out of it leaves the cache intact.
    for (daemon_record &record : records())
        if (is_call(record) && (member_name.empty() || record.member == member_name))
            out.push_back(std::move(record));
    return out;
}

std::vector<daemon_record> test_daemon::signals() const
{
    std::vector<daemon_record> out;
    for (daemon_record &record : records())
        if (record.kind == "signal")
            out.push_back(std::move(record));
    return out;
}

daemon_record test_daemon::wait_for(const std::string &member_name, std::size_t nth,
                                    std::chrono::milliseconds timeout) const
{
    std::size_t seen = 0;
    return wait_for(
        [&](const daemon_record &record) {
            return is_call(record) && record.member == member_name && ++seen == nth;
        },
        timeout, "call " + std::to_string(nth) + " of " + member_name);
}

daemon_record test_daemon::wait_for(const std::function<bool(const daemon_record &)> &match,
                                    std::chrono::milliseconds timeout, const std::string &what) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The search covers the whole record, so an entry written before the call matches too. The
        // deadline is checked after it, so even a zero timeout looks once.
        for (const daemon_record &record : records())
            if (match(record))
                return record;
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("the test daemon did not record " + what + " within " +
                                     std::to_string(timeout.count()) + " ms; its record:\n" + dump());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string test_daemon::dump() const
{
    std::string out;
    for (const daemon_record &record : records()) {
        std::string line = record.line();
        // A line of 1000 characters is cut to its first 400, followed by "... (1000 characters)".
        if (line.size() > 400)
            line = line.substr(0, 400) + "... (" + std::to_string(line.size()) + " characters)";
        out += line + "\n";
    }
    return out;
}

void test_daemon::emit(const std::string &path, int type, int code, const std::string &message) const
{
    // Each call opens a connection of its own and blocks until the daemon has answered. The
    // letters "siis" must match the four arguments in type and order.
    sd_bus *raw = nullptr;
    if (sd_bus_open_system(&raw) < 0)
        throw std::runtime_error("test_daemon::emit: cannot connect to the bus");
    bus_ptr bus(raw);
    bus_error error;
    int status = sd_bus_call_method(bus.get(), unique_name_.c_str(), "/org/vorlix/tavu/Test", "org.vorlix.tavu.Test1",
                                    "Emit", error.get(), nullptr, "siis", path.c_str(), type, code, message.c_str());
    if (status < 0)
        throw std::runtime_error(std::string("test_daemon::emit failed: ") + error.name() + ": " + error.message());
}

void test_daemon::kill()
{
    process_->signal(SIGKILL);
    // Reaps the child; with stopped_ set, the destructor does not report the forced end as a
    // failure.
    process_->wait();
    stopped_ = true;
}

bool test_daemon::running()
{
    return process_->running();
}

std::optional<int> test_daemon::wait_exit(std::chrono::milliseconds timeout)
{
    std::optional<int> code = process_->wait(timeout);
    // A timeout leaves the flag as it was, so the destructor still stops a daemon that is running.
    stopped_ = stopped_ || code.has_value();
    return code;
}

}  // namespace vorlix::test
