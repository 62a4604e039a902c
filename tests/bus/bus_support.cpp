/*
 * Gives bus tests a bare context with its own connection, a daemon per case, and text helpers for
 * both ends of a test. Scenarios are put together as JSON text, with quoted() escaping the values,
 * and passed to start(). The test then drives the connection itself: messages are handled only
 * inside process_until() and process_for(), or by the calls under test. What happened is read back
 * from the daemon's records, the log and the list of open descriptors.
 */
#include "tests/bus/bus_support.hpp"

#include <dirent.h>
#include <unistd.h>

#include <json-c/json.h>

#include <cstdlib>
#include <stdexcept>

namespace vorlix::test::bus {

client_context::client_context(pam_handle_t *pamh)
    : ctx_(static_cast<auth_ctx *>(dalloc(sizeof(auth_ctx))))
{
    ctx_->pamh = pamh;
    ctx_->result = -1;
    int status = sd_bus_open_system(&ctx_->bus);
    if (status < 0) {
        // The destructor does not run when the constructor throws, so the memory is released here.
        std::free(ctx_);
        throw std::runtime_error("cannot connect to the private bus");
    }
}

client_context::~client_context()
{
    // The bus goes first, while the context it belongs to still exists.
    close_bus();
    if (ctx_->factors) {
        std::free(ctx_->factors->order);
        std::free(ctx_->factors->items);
        std::free(ctx_->factors);
    }
    std::free(ctx_);
}

std::string client_context::unique_name() const
{
    const char *name = nullptr;
    return ctx_->bus && sd_bus_get_unique_name(ctx_->bus, &name) >= 0 ? name : "";
}

// Alternates between handling pending messages and short waits, testing done() before each step,
// so a condition that already holds returns without touching the bus.
bool client_context::process_until(const std::function<bool()> &done, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        int status = sd_bus_process(ctx_->bus, nullptr);
        // The connection has failed and nothing more will arrive, so one last look at the
        // condition decides.
        if (status < 0)
            return done();
        // A positive status means that something was handled and more may be queued, so neither
        // the deadline nor the wait comes in until the queue is empty.
        if (status > 0)
            continue;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // The wait is at most 20000 microseconds, so a condition that depends on time rather than
        // on messages is still tested about every 20 ms.
        sd_bus_wait(ctx_->bus, 20000);
    }
    return true;
}

void client_context::process_for(std::chrono::milliseconds time) const
{
    const auto deadline = std::chrono::steady_clock::now() + time;
    // The condition is the clock itself; the extra second keeps the timeout of process_until
    // behind it. A failed connection ends the wait early.
    process_until([&] { return std::chrono::steady_clock::now() >= deadline; }, time + 1s);
}

void client_context::close_bus() const
{
    // The call returns null, so a later close, such as the destructor's, finds no connection and
    // does nothing.
    ctx_->bus = sd_bus_flush_close_unref(ctx_->bus);
}

std::string quoted(const std::string &text)
{
    // Passing the length keeps zero bytes inside the text. The serialized string belongs to the
    // object and must be copied before json_object_put.
    json_object *value = json_object_new_string_len(text.data(), static_cast<int>(text.size()));
    std::string out = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(value);
    return out;
}

std::string args_text(const daemon_record &call)
{
    json_object *args = call.args();
    return args ? json_object_to_json_string_ext(args, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE) : "";
}

std::string scenario(const std::string &replies, const std::string &extra)
{
    // extra is one or more members without a leading comma, for example "supported_flags": 13; the
    // comma is added only when there is something to follow it.
    return std::string(R"({"users": {"alice": {"password": "pw"}}, "sessions": [{"path": )") + quoted(prepared_path) +
           R"(, "user": "alice"}], "replies": {)" + replies + "}" + (extra.empty() ? "" : ", " + extra) + "}";
}

std::string error_rule(const std::string &name, const std::string &message)
{
    return R"({"error": {"name": )" + quoted(name) + R"(, "message": )" + quoted(message) + "}}";
}

std::string text_value_rule(const std::string &text)
{
    return R"({"value": {"signature": "s", "args": [)" + quoted(text) + "]}}";
}

std::vector<std::string> texts_at(const log_capture &log, int level)
{
    std::vector<std::string> out;
    for (const log_line &line : log.lines())
        if (line.level == level)
            out.push_back(line.text);
    return out;
}

std::vector<std::string> texts_containing(const log_capture &log, const std::string &part)
{
    std::vector<std::string> out;
    for (const log_line &line : log.lines())
        if (line.text.find(part) != std::string::npos)
            out.push_back(line.text);
    return out;
}

std::map<int, std::string> open_descriptors()
{
    std::map<int, std::string> out;
    DIR *folder = opendir("/proc/self/fd");
    if (!folder)
        throw std::runtime_error("cannot list /proc/self/fd");
    // Listing the folder opens a descriptor of its own, which is left out so that two listings can
    // be compared.
    const int own = dirfd(folder);
    while (dirent *entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own)
            continue;
        char target[512];
        ssize_t length = readlinkat(own, entry->d_name, target, sizeof target - 1);
        // readlinkat does not end the text with a zero, so the length it returns bounds the copy;
        // a descriptor whose link cannot be read is still listed, as "?".
        out[fd] = length < 0 ? "?" : std::string(target, static_cast<std::size_t>(length));
    }
    closedir(folder);
    return out;
}

void bus_client_test::start(const std::string &scenario_text)
{
    stop();
    daemon = std::make_unique<test_daemon>(scenario_text);
    client = std::make_unique<client_context>(pamh.get());
    // Cleared after the connection is made, so the case sees only lines of its own calls.
    log.clear();
}

void bus_client_test::stop()
{
    client.reset();
    daemon.reset();
}

}  // namespace vorlix::test::bus
