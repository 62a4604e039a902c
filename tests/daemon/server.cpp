// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/daemon/server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "bus/names.hpp"
#include "tests/daemon/marshal.hpp"

namespace vorlix::test_daemon {
namespace {

// on_filter compares incoming calls with this name, because property reads are addressed to this
// standard interface and not to the one that declares the property.
constexpr const char *properties_interface = "org.freedesktop.DBus.Properties";
// The uid is appended directly, so uid 1000 gives a path ending in User1000. start() registers the
// user objects under this prefix and FindUserByName builds the same string for its answer, so both
// must keep using it.
constexpr const char *user_path_prefix = "/org/vorlix/tavu/Accounts1/User";
// The largest length a frame header may announce: 64 shifted left by 20 bits is 67108864 bytes.
// The four header bytes are not counted in it.
constexpr std::size_t max_frame = 64u << 20;

// Microseconds on the monotonic clock, for example 2 s and 500000 ns give 2000500. The deferred
// tasks' due times are handed to a CLOCK_MONOTONIC timer source, so both have to stay on the same
// clock, which setting the wall clock does not move.
uint64_t now_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// Uses the wall clock, unlike now_us, since the result is a date shown to clients. A four-digit
// year gives 20 characters, which fit the buffer with the terminator.
std::string utc_after(int64_t seconds)
{
    time_t when = time(nullptr) + static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    strftime(text, sizeof text, "%FT%TZ", &parts);
    return text;
}

// Passes the length explicitly, so text with a zero byte inside, as a decrypted token may have, is
// not cut short.
json_object *json_text(const std::string &text)
{
    return json_object_new_string_len(text.data(), static_cast<int>(text.size()));
}

// json-c takes over the caller's reference to value, so the caller must not release it afterwards.
// Setting a key that exists replaces its value, which on_filter uses to rename a property read's
// interface and member.
void set(json_object *object, const char *key, json_object *value)
{
    json_object_object_add(object, key, value);
}

// Takes both conventions in use here: negative codes as sd-bus and sd-event return them, and plain
// positive errno values.
std::string error_text(int status)
{
    return std::strerror(status < 0 ? -status : status);
}

// Inside a bus or loop callback the exception ends in guarded, which stops the process with status
// 3. Thrown from the constructor or directly from start(), it reaches their caller instead.
[[noreturn]] void fail(const std::string &what, int status)
{
    throw std::runtime_error(what + ": " + error_text(status));
}

// Runs a callback of the bus or the loop. An exception must not cross the C
// libraries' frames; it can only mean a fault of the daemon or a scenario
// it cannot carry out, so the daemon says so and stops.
template <class Body>
int guarded(Body &&body) noexcept
{
    try {
        return body();
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "vorlix-test-daemon: %s\n", failure.what());
        // _exit runs no destructors and no exit handlers, so nothing touches the bus or loop again
        // while one of its callbacks is still on the stack.
        _exit(3);
    }
}

// Every vtable hands its calls to the server through these.
int method_handler(sd_bus_message *message, void *userdata, sd_bus_error *)
{
    // userdata is the object_entry that add_object passed at registration. It is heap-allocated,
    // so the pointer stays good while the entry is in objects_.
    auto *object = static_cast<server::object_entry *>(userdata);
    return guarded([&] { return object->owner->on_method(message, *object); });
}

int property_getter(sd_bus *, const char *, const char *, const char *property, sd_bus_message *reply,
                    void *userdata, sd_bus_error *)
{
    // Serves the reads that on_filter leaves to the bus library, such as GetAll. A plain Get of a
    // known property is answered in on_filter through the same append_property.
    auto *object = static_cast<server::object_entry *>(userdata);
    return guarded([&] { return object->owner->append_property(reply, *object, property); });
}

// Without this flag sd-bus lets only privileged callers use a method on the system bus, and tests
// run as ordinary users would be refused.
constexpr uint64_t method_flags = SD_BUS_VTABLE_UNPRIVILEGED;

// Every method row names the same handler, and normal_outcome picks the behaviour by member name.
// A new method therefore needs a row here and a branch there; with the row alone, callers get the
// "not served" error.
const sd_bus_vtable manager_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_ARGS("Authenticate", SD_BUS_ARGS("s", user, "i", type_flags, "i", app_kind),
                            SD_BUS_RESULT("s", session_path), method_handler, method_flags),
    SD_BUS_METHOD_WITH_ARGS("PreOneKeyLogin", SD_BUS_ARGS("i", kind), SD_BUS_RESULT("s", id), method_handler,
                            method_flags),
    SD_BUS_METHOD_WITH_ARGS("GetLimits", SD_BUS_ARGS("s", user), SD_BUS_RESULT("s", json), method_handler,
                            method_flags),
    SD_BUS_PROPERTY("SupportedFlags", "i", property_getter, 0, 0),
    SD_BUS_VTABLE_END,
};

// The input signatures do double duty: the bus library checks calls against them, and on_filter
// uses them to decide whether a call will reach on_method. The Status row describes the signal,
// while emit_status spells out its name and its "iis" signature itself, so the two must be changed
// together.
const sd_bus_vtable session_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_ARGS("Start", SD_BUS_ARGS("i", type, "i", timeout), SD_BUS_RESULT("i", result),
                            method_handler, method_flags),
    SD_BUS_METHOD_WITH_ARGS("End", SD_BUS_ARGS("i", type), SD_BUS_NO_RESULT, method_handler, method_flags),
    SD_BUS_METHOD_WITH_ARGS("GetResult", SD_BUS_NO_ARGS, SD_BUS_RESULT("i", result), method_handler, method_flags),
    SD_BUS_METHOD_WITH_ARGS("SetTokenByFD", SD_BUS_ARGS("i", type, "h", fd), SD_BUS_NO_RESULT, method_handler,
                            method_flags),
    SD_BUS_METHOD_WITH_ARGS("SetToken", SD_BUS_ARGS("i", type, "ay", ciphertext), SD_BUS_NO_RESULT,
                            method_handler, method_flags),
    SD_BUS_METHOD_WITH_ARGS("EncryptKey", SD_BUS_ARGS("i", alg_type, "ay", bytes),
                            SD_BUS_RESULT("i", alg_type, "ai", flags, "s", public_key_pem), method_handler,
                            method_flags),
    SD_BUS_METHOD_WITH_ARGS("SetSymmetricKey", SD_BUS_ARGS("ay", cipher), SD_BUS_NO_RESULT, method_handler,
                            method_flags),
    SD_BUS_SIGNAL_WITH_ARGS("Status", SD_BUS_ARGS("i", auth_type, "i", code, "s", message), 0),
    SD_BUS_PROPERTY("IsMFA", "b", property_getter, 0, 0),
    SD_BUS_PROPERTY("FactorsInfo", "a(iiib)", property_getter, 0, 0),
    SD_BUS_PROPERTY("Prompt", "s", property_getter, 0, 0),
    SD_BUS_PROPERTY("Username", "s", property_getter, 0, 0),
    SD_BUS_VTABLE_END,
};

// Registered whether or not the scenario wants the accounts service; start() decides by claiming
// or not claiming the bus name.
const sd_bus_vtable accounts_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_ARGS("FindUserByName", SD_BUS_ARGS("s", user), SD_BUS_RESULT("s", user_object_path),
                            method_handler, method_flags),
    SD_BUS_VTABLE_END,
};

// One object per scenario user carries this table, and the handler finds the user through
// object_entry::account.
const sd_bus_vtable user_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_ARGS("PasswordExpiredInfo", SD_BUS_NO_ARGS,
                            SD_BUS_RESULT("i", expired_status, "x", left_days), method_handler, method_flags),
    SD_BUS_VTABLE_END,
};

// The test's own lever on the daemon. Calls to it are recorded as "control" and skip the reply
// rules, so a scenario cannot override them.
const sd_bus_vtable control_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_ARGS("Emit", SD_BUS_ARGS("s", path, "i", type, "i", code, "s", message), SD_BUS_NO_RESULT,
                            method_handler, method_flags),
    SD_BUS_METHOD_WITH_ARGS("Vanish", SD_BUS_NO_ARGS, SD_BUS_NO_RESULT, method_handler, method_flags),
    SD_BUS_VTABLE_END,
};

struct interface_table {
    const char *name;
    const sd_bus_vtable *vtable;
};

// The single mapping from an object's kind to its interface. add_object registers with it and
// on_filter matches calls with it, so a call is judged by the same table the bus library
// dispatches from.
interface_table interface_of(server::object_kind kind)
{
    switch (kind) {
    case server::object_kind::manager: return {manager_interface, manager_vtable};
    case server::object_kind::session: return {session_interface, session_vtable};
    case server::object_kind::accounts: return {accounts_interface, accounts_vtable};
    case server::object_kind::user: return {accounts_user_interface, user_vtable};
    case server::object_kind::control: return {control_interface, control_vtable};
    }
    return {"", nullptr};
}

// The vtable entry of member, or null; the vtables are the one list of the
// contract's members and signatures.
const sd_bus_vtable *find_member(const sd_bus_vtable *vtable, int type, const char *member)
{
    // The start row matches neither type searched for and is passed over; the end row stops the
    // search, so each table must finish with SD_BUS_VTABLE_END.
    for (const sd_bus_vtable *entry = vtable; entry->type != _SD_BUS_VTABLE_END; ++entry) {
        if (entry->type != type)
            continue;
        // x is a union, and the row's type tells which part is valid. Whatever is not a method is
        // read as a property here, so type must be one of these two.
        const char *name = type == _SD_BUS_VTABLE_METHOD ? entry->x.method.member : entry->x.property.member;
        if (std::strcmp(name, member) == 0)
            return entry;
    }
    return nullptr;
}

// These words go into the record's "reply" field, so tests that read the record depend on the
// spelling.
const char *reply_kind_name(reply_kind kind)
{
    switch (kind) {
    case reply_kind::normal: return "normal";
    case reply_kind::error: return "error";
    case reply_kind::value: return "value";
    case reply_kind::no_reply: return "no_reply";
    case reply_kind::vanish: return "vanish";
    }
    return "";
}

// A call without a rule is noted as "normal", the same as one with a normal rule. The delay is
// written only when it is not zero, so a missing "delay_ms" means the reply was not held back.
void note_rule(json_object *line, const std::optional<reply_rule> &rule)
{
    set(line, "reply", json_object_new_string(rule ? reply_kind_name(rule->kind) : "normal"));
    if (rule && rule->delay_ms)
        set(line, "delay_ms", json_object_new_int64(static_cast<int64_t>(rule->delay_ms)));
}

message_ptr error_reply(sd_bus_message *call, const char *name, const std::string &text)
{
    sd_bus_message *raw = nullptr;
    // The text goes through "%s" and is not used as the format itself, so a percent sign in a
    // scenario's error message or a user name is kept as it is.
    int status = sd_bus_message_new_method_errorf(call, &raw, name, "%s", text.c_str());
    if (status < 0)
        fail(std::string("cannot build the error ") + name, status);
    return message_ptr(raw);
}

// The empty reply. Callers that need a variant or an array append to it themselves; the overload
// below covers plain values.
message_ptr method_return(sd_bus_message *call)
{
    sd_bus_message *raw = nullptr;
    int status = sd_bus_message_new_method_return(call, &raw);
    if (status < 0)
        fail("cannot build a reply", status);
    return message_ptr(raw);
}

// The arguments go on to a C variadic function, which cannot check them against types. Each must
// have exactly the type its letter asks for: int32_t for "i", int64_t for "x", and a C string, not
// a std::string, for "s".
template <class... Args>
message_ptr method_return(sd_bus_message *call, const char *types, Args... args)
{
    message_ptr reply = method_return(call);
    int status = sd_bus_message_append(reply.get(), types, args...);
    if (status < 0)
        fail("cannot build a reply", status);
    return reply;
}

}  // namespace

// The state of one SetTokenByFD call between its arrival and its reply. The event sources hold a
// bare pointer to it, so it must stay at one address; frames_ owns it through a unique_ptr until
// finish_frame removes it.
struct server::frame_reader {
    server *owner;
    // A reference of its own, because the reply is built from the call long after the bus callback
    // that delivered it has returned.
    message_ptr call;
    object_entry *object;
    // Begun when the call arrives but written by finish_frame, so that it can carry the frame's
    // bytes and its token or error.
    json_ptr line;
    // Taken when the call arrives, so its count is spent in the order of the calls and not in the
    // order the frames are completed.
    std::optional<reply_rule> rule;
    int32_t type = 0;
    unique_fd fd;
    // The bytes read so far, header included: "token" is everything from offset 4.
    std::string data;
    source_ptr io;
    source_ptr timer;
};

// Only opens the record; the bus is not touched until start(). The start time is taken here, so
// "time_us" in the record counts from construction.
server::server(scenario scene, const std::string &record_path)
    : scene_(std::move(scene)), started_us_(now_us())
{
    // The account behind prepared sessions whose user the scenario does not define. It has one
    // required password factor but no password is set for it, so check_token rejects whatever
    // token it gets.
    fallback_user_.factors.push_back({password_type, 1, 1, true});
    fallback_user_.limits.try_emplace(password_type);
    // O_APPEND keeps what the file already holds and puts each line at its end. The descriptor is
    // closed on exec.
    record_.reset(open(record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!record_)
        fail("cannot open the record " + record_path, errno);
}

server::~server()
{
    // The readers and tasks hold messages and sources of the bus and loop.
    frames_.clear();
    // Tasks go before the objects, since their closures point at object entries. The slots in
    // objects_ and filter_ go before the bus reference they were registered on.
    tasks_.clear();
    timer_.reset();
    objects_.clear();
    filter_.reset();
    bus_.reset();
}

// Empty while there is no bus connection or when the bus gives no name, so callers can use it
// without a check.
std::string server::unique_name() const
{
    const char *name = nullptr;
    return bus_ && sd_bus_get_unique_name(bus_.get(), &name) >= 0 ? name : "";
}

// ---- set-up --------------------------------------------------------------

server::object_entry &server::add_object(object_kind kind, const std::string &path)
{
    // Two users with the same uid end here as well, because their objects would share a path. As
    // uid defaults to 0, a scenario with several users has to give them different ones.
    if (objects_.count(path))
        throw scenario_error("scenario: two objects at " + path);
    auto object = std::make_unique<object_entry>();
    object->owner = this;
    object->kind = kind;
    object->path = path;
    interface_table table = interface_of(kind);
    sd_bus_slot *slot = nullptr;
    // The bare entry pointer becomes userdata for the handlers. Moving the unique_ptr into the map
    // below does not move the entry itself, so the pointer stays valid.
    int status = sd_bus_add_object_vtable(bus_.get(), &slot, path.c_str(), table.name, table.vtable, object.get());
    if (status < 0)
        fail("cannot register " + path, status);
    // The slot keeps the registration alive; dropping the entry also withdraws the object from the
    // bus.
    object->slot.reset(slot);
    return *objects_.emplace(path, std::move(object)).first->second;
}

// Null when nothing is registered at path. on_filter relies on that to record calls to unknown
// objects, which the bus library then answers.
server::object_entry *server::find_object(const std::string &path)
{
    auto found = objects_.find(path);
    return found == objects_.end() ? nullptr : found->second.get();
}

server::object_entry &server::create_session(const std::string &path, const std::string &user_name)
{
    // add_object throws for a path already in use, so an existing session is not overwritten.
    // Authenticate looks for a free path first.
    object_entry &object = add_object(object_kind::session, path);
    object.session = std::make_unique<session_state>();
    object.session->user_name = user_name;
    auto account = scene_.users.find(user_name);
    // A pointer and not a copy: sessions of the same user share its failure counters. Elements of
    // a std::map keep their address, so it holds as long as the user is not removed from the
    // scenario.
    object.session->account = account == scene_.users.end() ? &fallback_user_ : &account->second;
    return object;
}

// Builds each scripted value once on a message that is thrown away, so that a value not matching
// its signature is reported at start, with the member's name, and not in the middle of a test.
void server::check_value_replies()
{
    for (auto &[member, rules] : scene_.replies) {
        for (const reply_rule &rule : rules) {
            if (rule.kind != reply_kind::value)
                continue;
            sd_bus_message *raw = nullptr;
            // Any message will do as a scratch pad, but creating one needs the bus, which is why
            // this runs after the connection is made.
            int status = sd_bus_message_new_signal(bus_.get(), &raw, control_path, control_interface, "Check");
            message_ptr scratch(raw);
            std::string error;
            if (status >= 0)
                status = append_values(scratch.get(), rule.signature, rule.values, error);
            if (status < 0)
                throw scenario_error("scenario: replies." + member + ": cannot send this value: " +
                                     (error.empty() ? error_text(status) : error));
        }
    }
}

// Order matters: the loop and the bus first, then the checks, the timer and the filter, then the
// objects, and the bus names after them. The "ready" line comes last, so whoever waits for it
// finds everything in place.
void server::start()
{
    sd_event *event = nullptr;
    int status = sd_event_new(&event);
    if (status < 0)
        fail("cannot create the event loop", status);
    event_.reset(event);

    sd_bus *bus = nullptr;
    if ((status = sd_bus_open_system(&bus)) < 0)
        fail("cannot connect to the system bus", status);
    bus_.reset(bus);
    if ((status = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL)) < 0)
        fail("cannot attach the bus to the loop", status);
    sd_bus_set_exit_on_disconnect(bus, 1);
    // Before the names are claimed, so a scenario with a bad value stops the daemon before a
    // client can find it.
    check_value_replies();

    sd_event_source *source = nullptr;
    // Both signals end the loop with code 0, which run() passes on. sd-event accepts a signal only
    // if it is already blocked, so the process must have blocked SIGTERM and SIGINT before
    // start().
    auto stop = [](sd_event_source *s, const struct signalfd_siginfo *, void *) {
        return sd_event_exit(sd_event_source_get_event(s), 0);
    };
    if ((status = sd_event_add_signal(event, &source, SIGTERM, stop, nullptr)) < 0)
        fail("cannot watch SIGTERM", status);
    sigterm_.reset(source);
    if ((status = sd_event_add_signal(event, &source, SIGINT, stop, nullptr)) < 0)
        fail("cannot watch SIGINT", status);
    sigint_.reset(source);
    // One timer source serves all deferred tasks; arm_timer sets it to the earliest due time.
    auto fire = [](sd_event_source *, uint64_t, void *userdata) {
        return guarded([&] { return static_cast<server *>(userdata)->on_timer(); });
    };
    // The accuracy of 1 µs is deliberate: 0 would select sd-event's default of 250 ms, far too
    // coarse for delays such as the 50 ms of a device.
    if ((status = sd_event_add_time(event, &source, CLOCK_MONOTONIC, 0, 1, fire, this)) < 0)
        fail("cannot create the timer", status);
    timer_.reset(source);
    // Off until schedule_at has something to wait for; with its time of 0 it would otherwise fire
    // at once.
    sd_event_source_set_enabled(source, SD_EVENT_OFF);

    sd_bus_slot *slot = nullptr;
    // A filter sees incoming messages before the vtables do. That is what lets on_filter record
    // calls and take some of them over.
    auto filter = [](sd_bus_message *m, void *userdata, sd_bus_error *) {
        return guarded([&] { return static_cast<server *>(userdata)->on_filter(m); });
    };
    if ((status = sd_bus_add_filter(bus, &slot, filter, this)) < 0)
        fail("cannot add the filter", status);
    filter_.reset(slot);

    // The objects exist before the names are claimed, so a client that waits for a name does not
    // meet an unknown object.
    add_object(object_kind::manager, manager_path);
    add_object(object_kind::accounts, accounts_path);
    add_object(object_kind::control, control_path);
    for (auto &[name, account] : scene_.users)
        add_object(object_kind::user, user_path_prefix + std::to_string(account.uid)).account = &account;
    // An unset result leaves the session to work normally. A set one takes precedence over what
    // the tokens lead to when hand_out_result is asked.
    for (const prepared_session &prepared : scene_.sessions)
        create_session(prepared.path, prepared.user).session->scripted_result = prepared.result;

    // Flags of 0 mean no queueing and no replacing: if another process owns the name, this fails
    // and the daemon does not start.
    if ((status = sd_bus_request_name(bus, daemon_name, 0)) < 0)
        fail(std::string("cannot own ") + daemon_name, status);
    // With accounts false the user objects are still registered, but nobody owns the accounts
    // name, so a client that calls it by that name meets a missing service.
    if (scene_.accounts && (status = sd_bus_request_name(bus, accounts_name, 0)) < 0)
        fail(std::string("cannot own ") + accounts_name, status);

    json_ptr line(json_object_new_object());
    set(line.get(), "kind", json_object_new_string("ready"));
    set(line.get(), "unique_name", json_text(unique_name()));
    set(line.get(), "pid", json_object_new_int(getpid()));
    write_record(line.get());
}

// A failing loop becomes exit status 1; otherwise the code given to sd_event_exit is returned,
// which is 0 for the signals and for a lost bus.
int server::run()
{
    int status = sd_event_loop(event_.get());
    return status < 0 ? 1 : status;
}

// ---- the record ----------------------------------------------------------

json_ptr server::begin_record(const char *kind, sd_bus_message *message)
{
    // Fills in what the message itself tells. The caller adds its own fields and calls
    // write_record, so "seq" and the times are not in the line yet.
    json_ptr line(json_object_new_object());
    // A header the message does not have becomes a JSON null and not an empty string, so the key
    // is present either way.
    auto text = [](const char *value) { return value ? json_object_new_string(value) : nullptr; };
    set(line.get(), "kind", json_object_new_string(kind));
    set(line.get(), "sender", text(sd_bus_message_get_sender(message)));
    set(line.get(), "path", text(sd_bus_message_get_path(message)));
    set(line.get(), "interface", text(sd_bus_message_get_interface(message)));
    set(line.get(), "member", text(sd_bus_message_get_member(message)));
    set(line.get(), "signature", text(sd_bus_message_get_signature(message, true)));
    // Callers read the arguments again after this, so read_arguments has to leave the message at
    // its beginning. If it fails, the line is kept and gets "args_error".
    json_ptr args;
    int status = read_arguments(message, args);
    if (status < 0)
        set(line.get(), "args_error", json_text(error_text(status)));
    set(line.get(), "args", args.release());
    return line;
}

// The sequence number is given when the line is written, not when it is begun, so numbers follow
// the order in the file: a SetTokenByFD line begun first may get a higher number than a call that
// came later. Call it once per line, and read "seq" from the line only afterwards.
void server::write_record(json_object *line)
{
    set(line, "seq", json_object_new_int64(next_seq_++));
    // One reading serves both fields: "time_us" counts from the daemon's start, "monotonic_us" can
    // be compared with other processes' CLOCK_MONOTONIC on the same machine.
    const uint64_t now = now_us();
    set(line, "time_us", json_object_new_int64(static_cast<int64_t>(now - started_us_)));
    set(line, "monotonic_us", json_object_new_int64(static_cast<int64_t>(now)));
    // The plain form has no line breaks, which keeps one record to one line, and slashes are left
    // unescaped so that object paths stay readable.
    std::string text = json_object_to_json_string_ext(line, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    text.push_back('\n');
    // A line goes out in one write to the regular file, so a reader sees
    // whole lines only (and the runner waits for the newline anyway).
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(record_.get(), text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        done += static_cast<std::size_t>(wrote);
    }
}

// Flushing first lets messages already queued, such as signals of earlier calls, still go out. The
// process then ends with no reply to the current call, and the bus drops its names. Callers write
// their record line before this, since nothing runs after it.
void server::vanish()
{
    sd_bus_flush(bus_.get());
    _exit(0);
}

// ---- calls ---------------------------------------------------------------

bool server::has_rule(const std::string &member, const std::string &path) const
{
    // Looks without spending: the count goes down in take_rule, which on_method calls next. Both
    // must agree on which rules apply, or a call taken from the vtable would find no rule.
    auto found = scene_.replies.find(member);
    if (found == scene_.replies.end())
        return false;
    return std::any_of(found->second.begin(), found->second.end(), [&](const reply_rule &rule) {
        return (!rule.path || *rule.path == path) && (!rule.count || *rule.count > 0);
    });
}

// The first rule that fits wins and one use of it is spent. With an error rule of count 2 followed
// by a value rule without count, calls one and two get the error and later ones the value. A rule
// without path or count hides those after it.
std::optional<reply_rule> server::take_rule(const std::string &member, const std::string &path)
{
    auto found = scene_.replies.find(member);
    if (found == scene_.replies.end())
        return std::nullopt;
    for (reply_rule &rule : found->second) {
        if (rule.path && *rule.path != path)
            continue;
        if (rule.count) {
            if (*rule.count == 0)
                continue;
            --*rule.count;
        }
        // A copy, so a frame_reader can keep it until its reply while other calls go on spending
        // the scenario's rules.
        return rule;
    }
    return std::nullopt;
}

// Returning 0 passes the message on to the vtables and the bus library; returning 1 means it has
// been dealt with. A call must be answered in just one of the two ways, so the branches that reply
// here return 1.
int server::on_filter(sd_bus_message *message)
{
    if (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Local", "Disconnected")) {
        // The bus ended first (a test that stops its bus before the daemon):
        // not a fault of the daemon, so it ends as cleanly as on SIGTERM.
        json_ptr line(json_object_new_object());
        set(line.get(), "kind", json_object_new_string("disconnected"));
        write_record(line.get());
        sd_event_exit(event_.get(), 0);
        return 1;
    }
    // Signals and replies coming in are neither recorded nor held up.
    if (!sd_bus_message_is_method_call(message, nullptr, nullptr))
        return 0;
    const char *interface = sd_bus_message_get_interface(message);
    const char *member = sd_bus_message_get_member(message);
    const char *path = sd_bus_message_get_path(message);
    // Calls to a path without an object are still recorded, as "other", and then answered by the
    // bus library.
    object_entry *object = path ? find_object(path) : nullptr;
    // Calls the vtables will dispatch are recorded by on_method, with what
    // it learns from them.
    if (object && interface && member && std::strcmp(interface, interface_of(object->kind).name) == 0) {
        // A member that does not exist, or has the wrong signature, does not reach on_method. It
        // falls through to the recording below, as kind "method", and the bus library sends the
        // error.
        const sd_bus_vtable *entry = find_member(interface_of(object->kind).vtable, _SD_BUS_VTABLE_METHOD, member);
        if (entry && sd_bus_message_has_signature(message, entry->x.method.signature)) {
            // The bus library holds a reply to a vtable call to the
            // vtable's signature; a scripted reply may want another, so
            // scripted calls are taken here, before the vtable.
            return has_rule(member, object->path) ? on_method(message, *object) : 0;
        }
    }

    // Decides the record's kind: "property" for the standard properties interface, "method" for
    // the object's own interface, "other" for the rest, such as introspection or a call that names
    // no interface.
    bool properties = interface && std::strcmp(interface, properties_interface) == 0;
    bool contract = object && interface && std::strcmp(interface, interface_of(object->kind).name) == 0;
    json_ptr line = begin_record(properties ? "property" : contract ? "method" : "other", message);
    // Of the property calls only a well-formed Get is answered here. GetAll and Set are recorded
    // and passed on, so they do not meet the reply rules.
    if (!(properties && member && std::strcmp(member, "Get") == 0 && sd_bus_message_has_signature(message, "ss"))) {
        write_record(line.get());  // the bus library answers it
        return 0;
    }

    const char *wanted_interface = nullptr, *property = nullptr;
    // The message is rewound because the bus library parses it again when the read turns out not
    // to be for a known property.
    if (sd_bus_message_read(message, "ss", &wanted_interface, &property) < 0 ||
        sd_bus_message_rewind(message, true) < 0) {
        write_record(line.get());
        return 0;
    }
    // A property read is recorded under the property's name and interface.
    std::string property_name = property;
    set(line.get(), "interface", json_object_new_string(wanted_interface));
    set(line.get(), "member", json_text(property_name));
    set(line.get(), "call", json_object_new_string("Get"));
    // Stays null when the object, the interface or the property is unknown. From here on a set
    // entry also proves that object is not null.
    const sd_bus_vtable *entry = nullptr;
    if (object && std::strcmp(wanted_interface, interface_of(object->kind).name) == 0)
        entry = find_member(interface_of(object->kind).vtable, _SD_BUS_VTABLE_PROPERTY, property);
    if (!entry) {
        write_record(line.get());  // the bus library answers it
        return 0;
    }

    // The daemon answers every read of its own properties here rather than
    // through the vtables, so that a scenario can give any value of any
    // type; the vtables still describe the properties.
    std::optional<reply_rule> rule = take_rule(property_name, object->path);
    // The rule was taken only after the property was found, so a read of an unknown property does
    // not use up a count.
    note_rule(line.get(), rule);
    if (rule && rule->kind == reply_kind::vanish) {
        write_record(line.get());
        vanish();
    }
    // Only the reply is filled in for a property; a read sets off no signals, so on_call and after
    // stay empty.
    outcome result;
    if (!rule || rule->kind == reply_kind::normal) {
        // A Get reply holds one variant, so the value is wrapped in a 'v' container of the
        // vtable's signature. append_property adds the bare value and must match that signature.
        result.reply = method_return(message);
        const char *signature = entry->x.property.signature;
        int status = sd_bus_message_open_container(result.reply.get(), 'v', signature);
        if (status >= 0)
            status = append_property(result.reply.get(), *object, property_name.c_str());
        if (status >= 0)
            status = sd_bus_message_close_container(result.reply.get());
        if (status < 0)
            fail("cannot build the value of " + property_name, status);
    } else {
        result = scripted_outcome(message, *rule, true);
    }
    write_record(line.get());
    // Available only now, because write_record has just assigned it. The reply's line refers back
    // to the call by this number.
    int64_t seq = json_object_get_int64(json_object_object_get(line.get(), "seq"));
    deliver(object->path, std::move(result), rule ? rule->delay_ms : 0, seq, property_name);
    return 1;
}

// Reached in two ways: from on_filter for calls that have a rule, and from the vtable for the
// others. The rule is spent here and nowhere else on the method path, so each call uses up at most
// one.
int server::on_method(sd_bus_message *message, object_entry &object)
{
    std::string member = sd_bus_message_get_member(message);
    if (object.kind == object_kind::control) {
        // Written before the call is carried out: Vanish would leave no chance later, and Emit
        // writes a line for its signal, which should follow the call that caused it.
        json_ptr line = begin_record("control", message);
        write_record(line.get());
        outcome result = control_call(message, member);
        int64_t seq = json_object_get_int64(json_object_object_get(line.get(), "seq"));
        deliver(object.path, std::move(result), 0, seq, member);
        return 1;
    }

    json_ptr line = begin_record("method", message);
    std::optional<reply_rule> rule = take_rule(member, object.path);
    if (rule && rule->kind == reply_kind::vanish) {
        note_rule(line.get(), rule);
        write_record(line.get());
        vanish();
    }
    // The reply has to wait for the frame from the pipe. The line and the rule move into the
    // reader, finish_frame completes the call, and the loop goes on serving others meanwhile.
    if (member == "SetTokenByFD") {
        read_frame(message, object, std::move(line), std::move(rule));
        return 1;
    }
    outcome result;
    if (!rule || rule->kind == reply_kind::normal) {
        result = normal_outcome(message, object, member, line.get());
    } else {
        // The decryption is recorded whatever the reply; the session's state
        // only changes when the daemon answers normally.
        if (member == "SetToken" || member == "SetSymmetricKey") {
            int32_t unused = 0;
            // Called for what it writes into the line; the result is dropped, so neither a failure
            // is counted nor a key stored.
            decrypt_call(message, object, member, line.get(), unused);
        }
        result = scripted_outcome(message, *rule, false);
    }
    finish(object.path, line.get(), rule, std::move(result));
    return 1;
}

// The common end of a method call. The line is written first, so "seq" exists for the reply; then
// on_call runs, then the reply goes out, and the work in after follows it. Signals from on_call
// without delay therefore precede the reply.
void server::finish(const std::string &path, json_object *line, const std::optional<reply_rule> &rule,
                    outcome result)
{
    note_rule(line, rule);
    write_record(line);
    run_or_schedule(std::move(result.on_call));
    int64_t seq = json_object_get_int64(json_object_object_get(line, "seq"));
    const char *member = json_object_get_string(json_object_object_get(line, "member"));
    deliver(path, std::move(result), rule ? rule->delay_ms : 0, seq, member ? member : "");
}

// Turns an error or value rule into a message. on_call and after stay empty, so a scripted answer
// sets off none of the usual signals. Callers deal with normal and vanish before coming here.
server::outcome server::scripted_outcome(sd_bus_message *call, const reply_rule &rule, bool property)
{
    outcome result;
    if (rule.kind == reply_kind::error) {
        result.reply = error_reply(call, rule.error_name.c_str(), rule.error_message);
    } else if (rule.kind == reply_kind::value) {
        result.reply = method_return(call);
        // Filled by append_values when a value does not fit the signature. check_value_replies has
        // already tried the same values at start.
        std::string error;
        sd_bus_message *reply = result.reply.get();
        // A property's value goes into its variant.
        int status = property ? sd_bus_message_open_container(reply, 'v', rule.signature.c_str()) : 0;
        if (status >= 0)
            status = append_values(reply, rule.signature, rule.values, error);
        if (status >= 0 && property)
            status = sd_bus_message_close_container(reply);
        if (status < 0)
            fail("cannot build the scripted value: " + error, status);
    }
    return result;  // no_reply: no message
}

// Carries out a call as the real behaviour wants it. The outcome separates the reply from on_call,
// which is run or planned before it, and after, which is planned once it is sent. session is null
// for objects that are not sessions; the branches using it belong to the session interface.
server::outcome server::normal_outcome(sd_bus_message *call, object_entry &object, const std::string &member,
                                       json_object *line)
{
    outcome result;
    session_state *session = object.session.get();
    // Empties result into the return value, so its callers must return at once.
    auto read_failed = [&](int status) {
        result.reply = error_reply(call, error_failed, "cannot read the arguments: " + error_text(status));
        return std::move(result);
    };
    int status = 0;

    if (member == "Authenticate") {
        const char *name = nullptr;
        int32_t flags = 0, kind = 0;
        if ((status = sd_bus_message_read(call, "sii", &name, &flags, &kind)) < 0)
            return read_failed(status);
        // An unknown user gets an error and no session; the fallback account serves only prepared
        // sessions.
        if (!scene_.users.count(name)) {
            result.reply = error_reply(call, error_unknown_user, std::string("no user ") + name);
            return result;
        }
        // Skips paths that are taken. If the scenario has prepared a session at .../Session1 and
        // the counter stands at 1, the new session becomes Session2.
        std::string path;
        do
            path = std::string(manager_path) + "/Session" + std::to_string(next_session_++);
        while (objects_.count(path));
        create_session(path, name);
        result.reply = method_return(call, "s", path.c_str());
        // There is no reaction by default, so signals follow only if the scenario scripts
        // "authenticate".
        result.after = react(path, "authenticate", all_types, {});
    } else if (member == "PreOneKeyLogin") {
        result.reply = method_return(call, "s", scene_.pre_one_key_login.c_str());
    } else if (member == "GetLimits") {
        const char *name = nullptr;
        if ((status = sd_bus_message_read(call, "s", &name)) < 0)
            return read_failed(status);
        // Reads the live counters that token_bad changes, so the answer reflects the failures so
        // far across the user's sessions.
        auto account = scene_.users.find(name);
        if (account == scene_.users.end())
            result.reply = error_reply(call, error_unknown_user, std::string("no user ") + name);
        else
            result.reply = method_return(call, "s", limits_json(account->second).c_str());
    } else if (member == "Start") {
        int32_t type = 0, timeout = 0;
        if ((status = sd_bus_message_read(call, "ii", &type, &timeout)) < 0)
            return read_failed(status);
        // Placed before the check of the type, so a script for "start_received" runs even when the
        // type is refused with 0.
        result.on_call = react(object.path, "start_received", type, {});
        const auto &factors = session->account->factors;
        // all_types is accepted even for a user without factors; any other type must be among the
        // user's factors.
        bool known = type == all_types || std::any_of(factors.begin(), factors.end(),
                                                      [&](const factor &f) { return f.type == type; });
        result.reply = method_return(call, "i", known ? 1 : 0);
        if (known) {
            // Negative means no limit. 5000 ms expires 5000000 µs from now, and 0 expires at once,
            // since the comparison in hand_out_result includes the limit itself. The sign is
            // tested before the cast, which would turn -1 into a huge number. Each accepted Start
            // replaces the earlier deadline.
            session->expires_us = timeout < 0 ? std::nullopt
                                              : std::optional<uint64_t>(now_us() + uint64_t(timeout) * 1000);
            result.after = react(object.path, "start", type, start_reaction(object, type));
        }
    } else if (member == "End") {
        int32_t type = 0;
        if ((status = sd_bus_message_read(call, "i", &type)) < 0)
            return read_failed(status);
        // Drops the session's planned signals and device events. Ending one type leaves tasks
        // planned under all_types in place, because cancel compares the types exactly.
        cancel(object.path, type == all_types ? std::nullopt : std::optional<int32_t>(type));
        // The object stays on the bus and can still be called; the flag makes hand_out_result
        // refuse a success.
        if (type == all_types)
            session->ended = true;
        result.reply = method_return(call);
        result.after = react(object.path, "end", type, {});
    } else if (member == "GetResult") {
        result.reply = method_return(call, "i", hand_out_result(*session, line));
        result.after = react(object.path, "result", all_types, {});
    } else if (member == "SetToken") {
        int32_t type = 0;
        crypto_result token = decrypt_call(call, object, member, line, type);
        // A token that cannot be decrypted is answered with an error and goes no further:
        // check_token is not called, so it does not count as a failed try.
        if (!token.ok) {
            result.reply = error_reply(call, error_invalid_token, token.error);
            return result;
        }
        result.reply = method_return(call);
        // The token is judged now, so the session's result is already set when the caller has the
        // reply. The resulting signals wait until the reply has been sent.
        result.after = check_token(object, type, token.data);
    } else if (member == "EncryptKey") {
        // One key pair serves all sessions for the daemon's lifetime and is made on first use. If
        // generation fails, key_ stays empty and the next call tries again.
        if (!key_) {
            key_ = generate_sm2_key();
            public_pem_ = key_ ? public_key_pem(key_.get()) : "";
        }
        if (public_pem_.empty()) {
            result.reply = error_reply(call, error_failed, "cannot make an SM2 key");
            return result;
        }
        result.reply = method_return(call, "i", scene_.key_alg_type);
        // The flags vary in number, so they cannot go through the variadic helper. The size is in
        // bytes: two flags give 8. Together with the parts before and after, the reply has the
        // signature "iais".
        if ((status = sd_bus_message_append_array(result.reply.get(), 'i', scene_.key_flags.data(),
                                                  scene_.key_flags.size() * sizeof(int32_t))) < 0 ||
            (status = sd_bus_message_append(result.reply.get(), "s", public_pem_.c_str())) < 0)
            fail("cannot build the EncryptKey reply", status);
    } else if (member == "SetSymmetricKey") {
        int32_t unused = 0;
        crypto_result plain = decrypt_call(call, object, member, line, unused);
        if (!plain.ok) {
            result.reply = error_reply(call, error_invalid_key, plain.error);
            return result;
        }
        // Stored per session, and a later call replaces it. A failed call returns above and leaves
        // the earlier key in use.
        session->symmetric_key = plain.data;
        result.reply = method_return(call);
    } else if (member == "FindUserByName") {
        const char *name = nullptr;
        if ((status = sd_bus_message_read(call, "s", &name)) < 0)
            return read_failed(status);
        auto account = scene_.users.find(name);
        if (account == scene_.users.end()) {
            result.reply = error_reply(call, error_unknown_user, std::string("no user ") + name);
        } else {
            // Must match the path start() registered for this user.
            std::string path = user_path_prefix + std::to_string(account->second.uid);
            result.reply = method_return(call, "s", path.c_str());
        }
    } else if (member == "PasswordExpiredInfo") {
        // account is set in start() for user objects, the only ones whose vtable has this member.
        result.reply = method_return(call, "ix", object.account->expiry_status, object.account->expiry_days);
    } else {
        // Reached by a member that has a vtable row but no branch above. SetTokenByFD does not
        // come here, since on_method takes it earlier.
        result.reply = error_reply(call, error_failed, "not served: " + member);
    }
    return result;
}

// Decrypts a SetToken or SetSymmetricKey argument and notes the result in the line, without
// changing the session. That lets on_method call it for scripted replies too. type is written only
// for SetToken, whose arguments begin with it.
crypto_result server::decrypt_call(sd_bus_message *call, const object_entry &object, const std::string &member,
                                  json_object *line, int32_t &type)
{
    const session_state &session = *object.session;
    const void *bytes = nullptr;
    std::size_t size = 0;
    int status = member == "SetToken" ? sd_bus_message_read(call, "i", &type) : 0;
    if (status >= 0)
        status = sd_bus_message_read_array(call, 'y', &bytes, &size);
    // The bytes belong to the message, so they are copied before being worked on.
    std::string input = status >= 0 ? std::string(static_cast<const char *>(bytes), size) : std::string();
    sd_bus_message_rewind(call, true);
    if (status < 0)
        return {false, {}, "cannot read the arguments: " + error_text(status)};

    // The two members use different keys: a token is decrypted with the session's symmetric key,
    // and that key itself with the daemon's private key. Hence the order EncryptKey,
    // SetSymmetricKey, SetToken; a step left out gives the prepared error text.
    if (member == "SetToken") {
        set(line, "ciphertext_length", json_object_new_int64(static_cast<int64_t>(size)));
        crypto_result token{false, {}, "no symmetric key was set"};
        if (session.symmetric_key)
            token = sm4_ecb_decrypt(*session.symmetric_key, input);
        if (token.ok) {
            set(line, "token", json_text(token.data));
            set(line, "token_hex", json_text(to_hex(token.data.data(), token.data.size())));
        } else {
            set(line, "decrypt_error", json_text(token.error));
        }
        return token;
    }
    crypto_result plain{false, {}, "no key pair yet: EncryptKey was not called"};
    if (key_)
        plain = sm2_decrypt(key_.get(), input);
    // The text is kept although the result is now a failure. A key of 15 bytes is thus recorded in
    // full together with "the key has 15 bytes, not 16".
    if (plain.ok && plain.data.size() != 16)
        plain = {false, plain.data, "the key has " + std::to_string(plain.data.size()) + " bytes, not 16"};
    // Tests for data and not for ok, so that a key of the wrong length also shows up in the
    // record.
    if (!plain.data.empty()) {
        set(line, "plaintext", json_text(plain.data));
        set(line, "plaintext_hex", json_text(to_hex(plain.data.data(), plain.data.size())));
    }
    if (!plain.ok)
        set(line, "decrypt_error", json_text(plain.error));
    return plain;
}

server::outcome server::control_call(sd_bus_message *call, const std::string &member)
{
    outcome result;
    // Does not return: the process ends and the caller gets no reply.
    if (member == "Vanish")
        vanish();
    const char *path = nullptr, *message = nullptr;
    int32_t type = 0, code = 0;
    int status = sd_bus_message_read(call, "siis", &path, &type, &code, &message);
    // The session need not exist; any well-formed path will do, so a test can send signals for
    // paths unknown to the daemon. The negative code joins the error branch below.
    if (status >= 0 && !is_object_path(path))
        status = -EINVAL;
    if (status < 0) {
        result.reply = error_reply(call, error_failed, "Emit needs an object path, two numbers and a text");
        return result;
    }
    // The signal goes out before the reply: when Emit returns, it is sent.
    emit_status(path, type, code, message);
    result.reply = method_return(call);
    return result;
}

// Sends the reply, now or after delay_ms, and then plans what follows it. An outcome without a
// reply writes no "reply" line.
void server::deliver(const std::string &path, outcome result, uint64_t delay_ms, int64_t call_seq,
                     std::string member)
{
    // The closure may run long after this function has returned. Copies of it share this one
    // outcome, so the reply and the plans need not be copied.
    auto shared = std::make_shared<outcome>(std::move(result));
    auto send = [this, path, shared, call_seq, member]() {
        if (shared->reply) {
            // Recorded first: a test that has the reply finds it in the record.
            json_ptr line(json_object_new_object());
            set(line.get(), "kind", json_object_new_string("reply"));
            set(line.get(), "reply_to", json_object_new_int64(call_seq));
            set(line.get(), "path", json_text(path));
            set(line.get(), "member", json_text(member));
            // Null for an ordinary reply, so "error" appears in the line only for error replies.
            if (const sd_bus_error *error = sd_bus_message_get_error(shared->reply.get()))
                set(line.get(), "error", json_object_new_string(error->name));
            write_record(line.get());
            int status = sd_bus_send(bus_.get(), shared->reply.get(), nullptr);
            if (status < 0)
                std::fprintf(stderr, "vorlix-test-daemon: cannot send the reply of %s: %s\n", member.c_str(),
                             error_text(status).c_str());
        }
        // The delays count from the sending of the reply: with a normal rule of 200 ms and a
        // device delay of 50 ms, the device reacts 250 ms after the call. Items with no delay are
        // scheduled as well, so they run from the timer and not inside this call.
        for (planned &item : shared->after)
            schedule(item.delay_ms, {item.path, item.type, std::move(item.run)});
    };
    // A delayed reply is planned under an empty path, which cancel skips. An End for the session
    // therefore does not swallow a reply that is still due.
    if (delay_ms == 0)
        send();
    else
        schedule(delay_ms, {"", 0, send});
}

// ---- the daemon's behaviour ----------------------------------------------

server::planned server::status_signal(const std::string &path, int32_t type, int32_t code, std::string message)
{
    // The strings are captured by value because the plan runs after the caller's variables are
    // gone. Its delay is 0; type serves cancel as well as the signal.
    return {0, path, type, [this, path, type, code, message = std::move(message)] {
                emit_status(path, type, code, message);
            }};
}

// Chooses the signals for an event. The entry for the exact type is tried first, then the general
// one: a token of type 1 looks for "token_ok:1", then "token_ok". With all_types the first key
// ends in ":-1". Without an entry the defaults are returned unchanged.
std::vector<server::planned> server::react(const std::string &path, const char *event, int32_t type,
                                           std::vector<planned> defaults)
{
    auto found = scene_.status.find(std::string(event) + ":" + std::to_string(type));
    if (found == scene_.status.end())
        found = scene_.status.find(event);
    if (found == scene_.status.end())
        return defaults;
    // Leaving out the defaults only drops their signals. Changes the caller has made to the
    // session, such as the result set in token_ok, remain.
    std::vector<planned> out;
    if (found->second.keep_default)
        out = std::move(defaults);
    // Scripted signals come after the defaults in the list. One with its own path is planned under
    // that path, so an End of the event's session does not cancel it.
    for (const scripted_signal &signal : found->second.signals)
        out.push_back(scripted_status(signal.path.value_or(path), signal));
    return out;
}

server::planned server::scripted_status(const std::string &path, const scripted_signal &signal)
{
    auto shared = std::make_shared<const scripted_signal>(signal);
    // now_us() is evaluated when the task runs, so the copies are spaced from the first one's
    // actual sending and not from its planning.
    return {signal.delay_ms, path, signal.type, [this, shared, path] { send_copies(shared, path, 0, now_us()); }};
}

// Sends the copies of a scripted signal that are due now and plans the
// next one, interval_ms after the one before. Copies at the same time go
// out back to back, each once the bus has taken the one before: a flood
// costs the daemon no queue of its own, and goes out before anything else
// it does.
void server::send_copies(const std::shared_ptr<const scripted_signal> &signal, const std::string &path, int64_t sent,
                         uint64_t first_us)
{
    // The first copy goes out whatever repeat says. With repeat 3 and interval 0 the loop sends
    // all three; with interval 10 it sends one and leaves.
    do {
        emit_status(path, signal->type, signal->code, signal->message, signal->recorded);
        if (signal->repeat > 1 && signal->interval_ms == 0)
            sd_bus_flush(bus_.get());
    } while (++sent < signal->repeat && signal->interval_ms == 0);
    // Due times are counted from the first copy, for example 10000 and 20000 µs after it for an
    // interval of 10, so a late copy does not push back those after it.
    if (sent < signal->repeat)
        schedule_at(first_us + static_cast<uint64_t>(sent) * signal->interval_ms * 1000,
                    {path, signal->type, [this, signal, path, sent, first_us] {
                         send_copies(signal, path, sent, first_us);
                     }});
}

// Plans made when a call arrives: those due at once run now, before the
// call's reply.
void server::run_or_schedule(std::vector<planned> plans)
{
    // Unlike deliver, this runs items without delay directly, which puts their signals on the bus
    // ahead of the reply.
    for (planned &item : plans) {
        if (item.delay_ms == 0)
            item.run();
        else
            schedule(item.delay_ms, {item.path, item.type, std::move(item.run)});
    }
}

// What the daemon does by default once a factor is started: for typed secrets it sends the user's
// prompt with code 7; for devices it plans a successful reading device_delay_ms later, without the
// test doing anything.
std::vector<server::planned> server::start_reaction(object_entry &object, int32_t type)
{
    const user &account = *object.session->account;
    std::vector<planned> out;
    auto device = [&](int32_t device_type) {
        // The closure keeps a bare pointer. Objects are dropped only in the destructor, which
        // clears the tasks first.
        object_entry *target = &object;
        // token_ok is called when the task runs, not now, because it changes the session's result.
        // An End that comes earlier cancels the task, and the session is left as it was.
        out.push_back({scene_.device_delay_ms, object.path, device_type, [this, target, device_type] {
                           // The finger was placed: the daemon reacts as to a correct token.
                           for (planned &item : token_ok(*target, device_type))
                               schedule(item.delay_ms, {item.path, item.type, std::move(item.run)});
                       }});
    };
    if (type != all_types) {
        if (is_input_type(type))
            out.push_back(status_signal(object.path, type, 7, account.prompt));
        else
            device(type);
        return out;
    }
    // With all_types one reaction stands for all factors: a single prompt if the user has a typed
    // factor, otherwise the first device in the list. A user without factors gets no reaction.
    auto input = std::find_if(account.factors.begin(), account.factors.end(),
                              [](const factor &f) { return is_input_type(f.type); });
    if (input != account.factors.end())
        out.push_back(status_signal(object.path, all_types, 7, account.prompt));
    else if (!account.factors.empty())
        device(account.factors.front().type);
    return out;
}

// Records a passed factor and returns the signals for it. It changes the session right away, so it
// must be called once per success.
std::vector<server::planned> server::token_ok(object_entry &object, int32_t type)
{
    session_state &session = *object.session;
    // A token given for all types counts as the password, both in the signal and in the set of
    // passed factors.
    int32_t counted = type == all_types ? password_type : type;
    std::vector<planned> defaults{status_signal(object.path, counted, 0, "")};
    if (!session.account->mfa) {
        session.result = 0;
        defaults.push_back(status_signal(object.path, all_types, 0, ""));
    } else {
        // Each factor reports its own success, but the overall one waits until the required
        // factors are passed. With types 1 and 4 required, a token for 1 gives only its own
        // signal; the one for 4 gives its own and the overall signal.
        session.passed.insert(counted);
        const auto &factors = session.account->factors;
        // Optional factors do not hold up success, so a user with no required factor is complete
        // after the first one passed.
        bool complete = std::all_of(factors.begin(), factors.end(),
                                    [&](const factor &f) { return !f.required || session.passed.count(f.type); });
        if (complete) {
            session.result = 0;
            defaults.push_back(status_signal(object.path, all_types, 0, ""));
        }
    }
    // Uses the type as given and not counted, so a script for a token sent with -1 is found under
    // "token_ok:-1" and not under "token_ok:1".
    return react(object.path, "token_ok", type, std::move(defaults));
}

std::vector<server::planned> server::token_bad(object_entry &object, int32_t type)
{
    session_state &session = *object.session;
    int32_t counted = type == all_types ? password_type : type;
    // The counter belongs to the user, not the session, so failures add up across sessions. A type
    // without an entry gets one here with the defaults, five tries and not locked.
    limit &counter = session.account->limits[counted];
    ++counter.num_failures;
    // With max_tries 5 the fifth failure locks and fixes the unlock time. A sixth raises the count
    // to 6 but leaves the time alone, because the lock is already set.
    if (counter.num_failures >= counter.max_tries && !counter.locked) {
        counter.locked = true;
        counter.unlock_time = utc_after(session.account->lock_seconds);
    }
    // Also overwrites an earlier success that has not been handed out yet.
    session.result = 1;
    std::vector<planned> defaults{status_signal(object.path, counted, 1, "")};
    // With several factors a failed one is reported for itself only; the overall failure signal is
    // left out.
    if (!session.account->mfa)
        defaults.push_back(status_signal(object.path, all_types, 1, ""));
    return react(object.path, "token_bad", type, std::move(defaults));
}

// Decides a token for both SetToken and SetTokenByFD by comparing it with the user's secret for
// that type, byte for byte.
std::vector<server::planned> server::check_token(object_entry &object, int32_t type, const std::string &token)
{
    const user &account = *object.session->account;
    const std::string *secret = nullptr;
    if (type == all_types || type == password_type) {
        // A user without a password has no secret, so even an empty token fails. A password set to
        // the empty string, in contrast, accepts one.
        if (account.password)
            secret = &*account.password;
    } else if (auto found = account.secrets.find(type); found != account.secrets.end()) {
        secret = &found->second;
    }
    return secret && *secret == token ? token_ok(object, type) : token_bad(object, type);
}

// The replay rule: a session's success is handed out once, and never after
// the session ended or its time-out passed, so that an old session's path
// cannot decide another attempt.
int32_t server::hand_out_result(session_state &session, json_object *line)
{
    // A scripted result, if present, decides alone; what the tokens led to is then not looked at.
    const bool succeeded = session.scripted_result ? *session.scripted_result == 0 : session.result == 0;
    // Failures are not used up: each call returns the same code until a success arrives. A
    // scripted code is passed through, anything else becomes 1.
    if (!succeeded)
        return session.scripted_result ? *session.scripted_result : 1;
    // The first reason that holds is recorded, so a session that has both ended and expired is
    // noted as "ended". The caller just gets 1, and the reason is in the record alone.
    const char *refused = session.ended                                          ? "ended"
                          : session.success_handed_out                           ? "handed out"
                          : session.expires_us && now_us() >= *session.expires_us ? "timed out"
                                                                                  : nullptr;
    if (refused) {
        set(line, "refused", json_object_new_string(refused));
        return 1;
    }
    // Set only when the success really goes out; a refused call returns before this.
    session.success_handed_out = true;
    return 0;
}

// The map orders the entries by type. "unlockTime" is an empty string until token_bad locks the
// counter.
std::string server::limits_json(const user &account) const
{
    json_ptr array(json_object_new_array());
    for (const auto &[type, counter] : account.limits) {
        json_object *item = json_object_new_object();
        set(item, "flag", json_object_new_int(type));
        set(item, "maxTries", json_object_new_int(counter.max_tries));
        set(item, "numFailures", json_object_new_int(counter.num_failures));
        set(item, "locked", json_object_new_boolean(counter.locked));
        set(item, "unlockTime", json_text(counter.unlock_time));
        // The array takes over the item, so releasing the array at the end of the function frees
        // everything.
        json_object_array_add(array.get(), item);
    }
    return json_object_to_json_string_ext(array.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// The one place where Status signals are sent, for the default reactions, the scripts and Emit
// alike. With recorded false nothing is written, which keeps a flood of copies out of the record.
void server::emit_status(const std::string &path, int32_t type, int32_t code, const std::string &message,
                         bool recorded)
{
    if (recorded)
        record_signal(path, type, code, message);
    int status = sd_bus_emit_signal(bus_.get(), path.c_str(), session_interface, "Status", "iis", type, code,
                                    message.c_str());
    if (status < 0)
        std::fprintf(stderr, "vorlix-test-daemon: cannot emit Status on %s: %s\n", path.c_str(),
                     error_text(status).c_str());
}

// Recorded before it is sent: a test that has the signal finds it in the
// record.
void server::record_signal(const std::string &path, int32_t type, int32_t code, const std::string &message)
{
    // Uses the same keys as begin_record, with the daemon's own bus name as sender, so a reader
    // can handle signals and calls alike.
    json_ptr line(json_object_new_object());
    set(line.get(), "kind", json_object_new_string("signal"));
    set(line.get(), "sender", json_text(unique_name()));
    set(line.get(), "path", json_text(path));
    set(line.get(), "interface", json_object_new_string(session_interface));
    set(line.get(), "member", json_object_new_string("Status"));
    json_object *args = json_object_new_array();
    json_object_array_add(args, json_object_new_int(type));
    json_object_array_add(args, json_object_new_int(code));
    json_object_array_add(args, json_text(message));
    set(line.get(), "args", args);
    write_record(line.get());
}

// Adds the bare value; the variant around it is the caller's business. Its two callers are
// on_filter for Get and property_getter for the bus library's own reads. A property the object
// does not have gives -ENOENT.
int server::append_property(sd_bus_message *reply, const object_entry &object, const char *property)
{
    std::string name = property;
    if (name == "SupportedFlags")
        return sd_bus_message_append(reply, "i", scene_.supported_flags);
    // Comes after SupportedFlags because that one belongs to the manager, which has no session.
    const session_state *session = object.session.get();
    if (!session)
        return -ENOENT;
    const user &account = *session->account;
    if (name == "IsMFA")
        return sd_bus_message_append(reply, "b", account.mfa);
    if (name == "Prompt")
        return sd_bus_message_append(reply, "s", account.prompt.c_str());
    if (name == "Username")
        return sd_bus_message_append(reply, "s", session->user_name.c_str());
    if (name != "FactorsInfo")
        return -ENOENT;
    int status = sd_bus_message_open_container(reply, 'a', "(iiib)");
    // After the first failure nothing more is appended, and that status is returned. required is
    // cast because "b" is read as an int from the variadic arguments.
    for (const factor &item : account.factors)
        if (status >= 0)
            status = sd_bus_message_append(reply, "(iiib)", item.type, item.priority, item.input_type,
                                           static_cast<int>(item.required));
    // A user without factors gets an empty array, not an error.
    return status < 0 ? status : sd_bus_message_close_container(reply);
}

// ---- SetTokenByFD: the frame in the pipe ---------------------------------

void server::read_frame(sd_bus_message *call, object_entry &object, json_ptr line, std::optional<reply_rule> rule)
{
    // The reader goes into frames_ before anything can fail, since finish_frame removes it from
    // there. After a call to finish_frame r no longer exists, so each failure below returns
    // immediately.
    auto reader = std::make_unique<frame_reader>();
    frame_reader &r = *reader;
    r.owner = this;
    // Takes a reference, as the bus library drops its own once the handler returns.
    r.call.reset(sd_bus_message_ref(call));
    r.object = &object;
    r.line = std::move(line);
    r.rule = std::move(rule);
    frames_.push_back(std::move(reader));

    int fd = -1;
    // The descriptor read here still belongs to the message and must not be closed; only the copy
    // made below is the reader's.
    int status = sd_bus_message_read(call, "ih", &r.type, &fd);
    if (status < 0)
        return finish_frame(r, "cannot read the arguments: " + error_text(status));
    // The message owns its descriptor; the reader keeps a copy of its own.
    r.fd.reset(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!r.fd)
        return finish_frame(r, "cannot duplicate the descriptor: " + error_text(errno));

    sd_event_source *source = nullptr;
    // finish_frame may destroy the reader during the call. The lambda therefore does not touch
    // self after on_frame_io returns.
    auto readable = [](sd_event_source *, int, uint32_t, void *userdata) {
        auto *self = static_cast<frame_reader *>(userdata);
        return guarded([&] { return self->owner->on_frame_io(*self); });
    };
    if ((status = sd_event_add_io(event_.get(), &source, r.fd.get(), EPOLLIN, readable, &r)) < 0)
        return finish_frame(r, "cannot watch the descriptor: " + error_text(status));
    r.io.reset(source);
    // Runs when the frame is not complete in time. The message text is built before finish_frame
    // starts, so it does not depend on the reader still being there.
    auto late = [](sd_event_source *, uint64_t, void *userdata) {
        auto *self = static_cast<frame_reader *>(userdata);
        return guarded([&] {
            self->owner->finish_frame(*self, "no complete frame within " +
                                                 std::to_string(self->owner->scene_.frame_timeout_ms) + " ms");
            return 0;
        });
    };
    // One deadline for the whole frame, converted to microseconds: 2000 ms become 2000000. Bytes
    // that arrive do not extend it, so a writer sending one byte at a time runs into it as well.
    if ((status = sd_event_add_time_relative(event_.get(), &source, CLOCK_MONOTONIC, scene_.frame_timeout_ms * 1000,
                                             1, late, &r)) < 0)
        return finish_frame(r, "cannot arm the frame timer: " + error_text(status));
    r.timer.reset(source);
}

// Takes in the frame piece by piece, with one read for each time the descriptor is readable: first
// the 4-byte length, most significant byte first, then that many bytes of token. If more data is
// waiting, the loop calls again.
int server::on_frame_io(frame_reader &reader)
{
    std::string &data = reader.data;
    std::size_t want = 4;
    if (data.size() >= 4) {
        auto *header = reinterpret_cast<const unsigned char *>(data.data());
        uint64_t length = (uint64_t{header[0]} << 24) | (uint64_t{header[1]} << 16) | (uint64_t{header[2]} << 8) |
                          uint64_t{header[3]};
        // A header of 00 00 00 05 makes want 9. With 6 bytes already there, the read below asks
        // for at most 3.
        want = 4 + length;
    }
    char buffer[65536];
    // Read no further than the frame: the writer's end stays open, so the
    // frame's end is known only from its length.
    ssize_t got = read(reader.fd.get(), buffer, std::min(sizeof buffer, want - data.size()));
    if (got < 0) {
        // Neither is an end of the frame; the source stays active and the loop calls again.
        if (errno == EINTR || errno == EAGAIN)
            return 0;
        finish_frame(reader, "read failed: " + error_text(errno));
        return 0;
    }
    if (got == 0) {
        // The writer closed its end before the frame was complete. Complete frames are finished
        // below, without waiting for another read.
        finish_frame(reader, "end of file after " + std::to_string(data.size()) + " bytes");
        return 0;
    }
    data.append(buffer, static_cast<std::size_t>(got));
    // Exactly 4 bytes means the header has just been completed, since no read goes past it before
    // the length is known.
    if (data.size() == 4) {
        auto *header = reinterpret_cast<const unsigned char *>(data.data());
        uint64_t length = (uint64_t{header[0]} << 24) | (uint64_t{header[1]} << 16) | (uint64_t{header[2]} << 8) |
                          uint64_t{header[3]};
        // Checked before any of the token is read, so an absurd length does not make the buffer
        // grow.
        if (length > max_frame) {
            finish_frame(reader, "frame length " + std::to_string(length) + " is too large");
            return 0;
        }
        // An empty token is complete here. Waiting for another event would ask read for 0 bytes,
        // and the 0 it returns would be taken for the end of file.
        if (length == 0)
            finish_frame(reader, "");
        return 0;
    }
    if (data.size() == want)
        finish_frame(reader, "");
    return 0;
}

// The one way out for a frame, whether complete, broken or late; an empty error means complete. It
// answers the call and destroys the reader, so callers must not use the reader afterwards.
void server::finish_frame(frame_reader &reader, const std::string &error)
{
    // Both sources go first, so neither can fire again for a finished reader. The watch is
    // released before its descriptor is closed.
    reader.io.reset();
    reader.timer.reset();
    reader.fd.reset();
    json_object *line = reader.line.get();
    set(line, "frame_hex", json_text(to_hex(reader.data.data(), reader.data.size())));
    std::string token;
    if (error.empty()) {
        // Safe to cut at 4, because an empty error is passed only once the whole header has been
        // read.
        token = reader.data.substr(4);
        set(line, "token", json_text(token));
        set(line, "token_hex", json_text(to_hex(token.data(), token.size())));
    } else {
        set(line, "frame_error", json_text(error));
    }

    sd_bus_message *call = reader.call.get();
    outcome result;
    // A scripted answer goes before a frame error, but the frame was still read and recorded, so a
    // test can check what the client wrote. The token is not judged in this case.
    if (reader.rule && reader.rule->kind != reply_kind::normal) {
        result = scripted_outcome(call, *reader.rule, false);
    } else if (!error.empty()) {
        result.reply = error_reply(call, error_invalid_token, error);
    } else {
        result.reply = method_return(call);
        result.after = check_token(*reader.object, reader.type, token);
    }
    finish(reader.object->path, line, reader.rule, std::move(result));
    // Frees the reader, along with the call, the line and the rule that were used above, so this
    // has to stay the last statement.
    frames_.remove_if([&](const std::unique_ptr<frame_reader> &item) { return item.get() == &reader; });
}

// ---- deferred work -------------------------------------------------------

void server::schedule(uint64_t delay_ms, task work)
{
    // The delay is counted from this moment and converted from milliseconds to microseconds.
    schedule_at(now_us() + delay_ms * 1000, std::move(work));
}

void server::schedule_at(uint64_t due_us, task work)
{
    // tasks_ is ordered by due time, so its first entry is the next one to run; arm_timer and
    // on_timer build on that.
    tasks_.emplace(due_us, std::move(work));
    // The new task may be earlier than the one the timer is set to.
    arm_timer();
}

// Forgets planned work of one session, either all of it or that of one type. Cancelling type 1
// keeps tasks for type 4 and those for -1.
void server::cancel(const std::string &path, std::optional<int32_t> type)
{
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        // Tasks with an empty path are delayed replies and are left alone.
        bool match = !it->second.path.empty() && it->second.path == path && (!type || it->second.type == *type);
        it = match ? tasks_.erase(it) : std::next(it);
    }
    arm_timer();
}

void server::arm_timer()
{
    // There is no timer before start() has created it, nor after the destructor has dropped it.
    if (!timer_)
        return;
    if (tasks_.empty()) {
        sd_event_source_set_enabled(timer_.get(), SD_EVENT_OFF);
        return;
    }
    // A due time already past is fine: the source then fires in the next round of the loop.
    // One-shot sources switch themselves off after firing, so it is enabled anew each time.
    sd_event_source_set_time(timer_.get(), tasks_.begin()->first);
    sd_event_source_set_enabled(timer_.get(), SD_EVENT_ONESHOT);
}

int server::on_timer()
{
    // The clock is read again for each task, so work that falls due while others run is done in
    // the same round.
    while (!tasks_.empty() && tasks_.begin()->first <= now_us()) {
        // Taken out of the map before it runs, because a task may itself schedule or cancel others
        // and so change tasks_.
        auto node = tasks_.extract(tasks_.begin());
        node.mapped().run();
    }
    // Needed even when the tasks planned nothing new: the source has switched itself off, and
    // later tasks may still be waiting.
    arm_timer();
    return 0;
}

}  // namespace vorlix::test_daemon
