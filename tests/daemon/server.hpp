// SPDX-License-Identifier: LGPL-2.1-or-later
// The test daemon: one bus connection that owns the authentication daemon's
// and the accounts service's names, answers every member of their contract
// like a plausible daemon unless the scenario says otherwise, and appends
// every call it receives and every signal and reply it sends to the record.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bus/handles.hpp"
#include "common/unique_fd.hpp"
#include "tests/daemon/crypto.hpp"
#include "tests/daemon/scenario.hpp"

namespace vorlix::test_daemon {

inline constexpr const char *control_path = "/org/vorlix/tavu/Test";
inline constexpr const char *control_interface = "org.vorlix.tavu.Test1";

inline constexpr const char *error_unknown_user = "org.vorlix.tavu.Error.UnknownUser";
inline constexpr const char *error_invalid_token = "org.vorlix.tavu.Error.InvalidToken";
inline constexpr const char *error_invalid_key = "org.vorlix.tavu.Error.InvalidKey";
inline constexpr const char *error_failed = "org.vorlix.tavu.Error.Failed";

using event_ptr = handle<sd_event, sd_event_unref>;
using source_ptr = handle<sd_event_source, sd_event_source_disable_unref>;

class server {
public:
    server(scenario scene, const std::string &record_path);
    server(const server &) = delete;
    server &operator=(const server &) = delete;
    ~server();

    // Connects to the system bus, registers the objects and owns the names.
    // Throws std::runtime_error (scenario_error for a scenario the bus
    // cannot carry).
    void start();
    std::string unique_name() const;
    // Serves until SIGTERM or SIGINT or the bus goes away; the exit code.
    int run();

    enum class object_kind { manager, session, accounts, user, control };

    struct session_state {
        std::string user_name;          // what Username reports
        user *account = nullptr;        // whose secrets and factors apply
        std::optional<int32_t> scripted_result;
        int32_t result = -1;            // -1 undecided, 0 success, 1 failure
        bool ended = false;             // End(-1) came
        bool success_handed_out = false;  // GetResult has answered 0 once
        std::optional<uint64_t> expires_us;  // the latest Start's time-out, from now_us()
        std::set<int32_t> passed;       // factors verified so far
        std::optional<std::string> symmetric_key;
    };

    struct object_entry {
        server *owner = nullptr;
        object_kind kind;
        std::string path;
        user *account = nullptr;                 // of a user object
        std::unique_ptr<session_state> session;  // of a session object
        slot_ptr slot;
    };

    // Something to do some time after a reply: a signal, or a device that
    // reports its verification.
    struct planned {
        uint64_t delay_ms;
        std::string path;  // the session it belongs to
        int32_t type;      // for End(type), which cancels what is pending for it
        std::function<void()> run;
    };

    struct outcome {
        message_ptr reply;             // none: the call is never answered
        std::vector<planned> on_call;  // from the call's arrival, before the reply
        std::vector<planned> after;
    };

    struct frame_reader;

    // Entry points of the bus and event callbacks.
    int on_filter(sd_bus_message *message);
    int on_method(sd_bus_message *message, object_entry &object);
    int append_property(sd_bus_message *reply, const object_entry &object, const char *property);
    int on_frame_io(frame_reader &reader);
    int on_timer();

private:
    object_entry &add_object(object_kind kind, const std::string &path);
    object_entry *find_object(const std::string &path);
    object_entry &create_session(const std::string &path, const std::string &user_name);
    void check_value_replies();

    // The record.
    json_ptr begin_record(const char *kind, sd_bus_message *message);
    void write_record(json_object *line);
    [[noreturn]] void vanish();

    bool has_rule(const std::string &member, const std::string &path) const;
    std::optional<reply_rule> take_rule(const std::string &member, const std::string &path);
    outcome scripted_outcome(sd_bus_message *call, const reply_rule &rule, bool property);
    outcome normal_outcome(sd_bus_message *call, object_entry &object, const std::string &member, json_object *line);
    crypto_result decrypt_call(sd_bus_message *call, const object_entry &object, const std::string &member,
                               json_object *line, int32_t &type);
    outcome control_call(sd_bus_message *call, const std::string &member);
    void finish(const std::string &path, json_object *line, const std::optional<reply_rule> &rule, outcome result);
    void deliver(const std::string &path, outcome result, uint64_t delay_ms, int64_t call_seq, std::string member);

    // The daemon's own behaviour.
    std::vector<planned> react(const std::string &path, const char *event, int32_t type,
                               std::vector<planned> defaults);
    planned status_signal(const std::string &path, int32_t type, int32_t code, std::string message);
    planned scripted_status(const std::string &path, const scripted_signal &signal);
    void send_copies(const std::shared_ptr<const scripted_signal> &signal, const std::string &path, int64_t sent,
                     uint64_t first_us);
    void run_or_schedule(std::vector<planned> plans);
    std::vector<planned> start_reaction(object_entry &object, int32_t type);
    std::vector<planned> token_ok(object_entry &object, int32_t type);
    std::vector<planned> token_bad(object_entry &object, int32_t type);
    std::vector<planned> check_token(object_entry &object, int32_t type, const std::string &token);
    int32_t hand_out_result(session_state &session, json_object *line);
    std::string limits_json(const user &account) const;
    void emit_status(const std::string &path, int32_t type, int32_t code, const std::string &message,
                     bool recorded = true);
    void record_signal(const std::string &path, int32_t type, int32_t code, const std::string &message);

    void read_frame(sd_bus_message *call, object_entry &object, json_ptr line, std::optional<reply_rule> rule);
    void finish_frame(frame_reader &reader, const std::string &error);

    // Deferred work, in time order; equal times keep the order of planning.
    struct task {
        std::string path;  // the session it belongs to; empty for replies
        int32_t type;
        std::function<void()> run;
    };
    void schedule(uint64_t delay_ms, task work);
    void schedule_at(uint64_t due_us, task work);
    void cancel(const std::string &path, std::optional<int32_t> type);
    void arm_timer();

    scenario scene_;
    user fallback_user_;
    unique_fd record_;
    uint64_t started_us_;
    int64_t next_seq_ = 1;
    event_ptr event_;
    bus_ptr bus_;
    slot_ptr filter_;
    source_ptr sigterm_, sigint_, timer_;
    std::map<std::string, std::unique_ptr<object_entry>> objects_;
    unsigned next_session_ = 1;
    std::multimap<uint64_t, task> tasks_;
    std::list<std::unique_ptr<frame_reader>> frames_;
    pkey_ptr key_;
    std::string public_pem_;
};

}  // namespace vorlix::test_daemon
