// SPDX-License-Identifier: LGPL-2.1-or-later
// The test daemon against a private bus, through a plain sd-bus client: its
// objects against the shipped interface files, its default behaviour, and
// each form of scripting.
#include <expat.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bus/handles.hpp"
#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "tests/daemon/crypto.hpp"
#include "tests/daemon/marshal.hpp"
#include "tests/daemon/scenario.hpp"
#include "tests/harness/bus_names.hpp"
#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_daemon.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using namespace vorlix::test;
using vorlix::message_ptr;
using vorlix::unique_fd;
using vorlix::test::daemon_record;
using vorlix::test::test_daemon;

// ---- a client of the test's own ------------------------------------------

struct status_signal {
    // -1 stands for the session as a whole, other values for a single factor. A wrong password in
    // a single-factor session therefore brings two signals, {1, 1, ""} and {-1, 1, ""}, and the
    // expected lists have to name both.
    int32_t type;
    int32_t code;
    std::string message;
    // Lets EXPECT_EQ compare whole lists, so type, code, text, number and order of the signals
    // must all agree.
    bool operator==(const status_signal &) const = default;
};

// Found by GoogleTest through the argument's namespace, so a failed comparison prints Status(-1,
// 7, "Password") instead of raw bytes.
std::ostream &operator<<(std::ostream &out, const status_signal &signal)
{
    return out << "Status(" << signal.type << ", " << signal.code << ", \"" << signal.message << "\")";
}

using statuses = std::vector<status_signal>;

// What one call came to. After a failure the message is null and the error strings tell why, so
// ok() has to be checked before the message is read.
struct reply {
    message_ptr message;
    int status = 0;
    std::string error_name;
    std::string error_message;
    // sd_bus_call returns a negative errno value for error replies and for time-outs alike, so the
    // sign is enough to decide.
    bool ok() const { return status >= 0; }
};

// Assertions stream the reply after the condition, which puts the D-Bus error name and text into
// the failure output.
std::ostream &operator<<(std::ostream &out, const reply &answer)
{
    return answer.ok() ? out << "a reply" : out << "error " << answer.error_name << ": " << answer.error_message;
}

// The arguments of a reply as JSON text, e.g. ["alice",1].
std::string args_of(const reply &answer)
{
    // A failure becomes plain text that cannot equal a JSON array, so one EXPECT_EQ checks success
    // and contents together and shows the error name when it fails.
    if (!answer.ok())
        return "error " + answer.error_name;
    vorlix::json_ptr args;
    if (vorlix::test_daemon::read_arguments(answer.message.get(), args) < 0)
        return "unreadable";
    // The text belongs to args and is copied into the returned string before args is released. The
    // flags drop spaces and keep "/" unescaped, so the expected literals can be compared character
    // by character.
    return json_object_to_json_string_ext(args.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// Gives an empty string both for an error reply and for a reply whose first argument is not a
// string. A test that must tell an empty answer from a failure has to look at ok() or use args_of.
std::string first_string(const reply &answer)
{
    const char *text = nullptr;
    if (!answer.ok() || sd_bus_message_read(answer.message.get(), "s", &text) < 0)
        return {};
    // Puts the read position back to the start, so the same reply can be read again by this
    // function or by args_of. The text lies in the message, which the reply still holds.
    sd_bus_message_rewind(answer.message.get(), true);
    return text;
}

// Builds what SetTokenByFD expects in the pipe: the length as four bytes, most significant first,
// then the token. "pw" becomes 00 00 00 02 70 77, and an empty token is just four zero bytes.
std::string frame(const std::string &token)
{
    uint32_t n = static_cast<uint32_t>(token.size());
    // The braces select the list-of-characters constructor, which keeps zero bytes; a C string
    // would end at the first one. Each cast keeps the lowest eight bits of the shifted length.
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + token;
}

// A blocking client on a connection of its own, without an event loop. Signals that arrive while a
// call waits for its reply stay queued in sd-bus and reach pending_ when take_status processes the
// connection.
class client {
public:
    // Opens a fresh connection rather than a shared one, so two clients have different unique
    // names. sd-bus takes the address from DBUS_SYSTEM_BUS_ADDRESS, so the private bus has to be
    // up before a client is made.
    client()
    {
        sd_bus *raw = nullptr;
        if (sd_bus_open_system(&raw) < 0)
            throw std::runtime_error("cannot connect to the private bus");
        bus_.reset(raw);
    }

    sd_bus *bus() { return bus_.get(); }
    std::string unique_name()
    {
        const char *name = nullptr;
        return sd_bus_get_unique_name(bus_.get(), &name) >= 0 ? name : "";
    }

    // Throws instead of returning null, so callers can append arguments without a check. The
    // reference that sd-bus hands out passes to the returned message_ptr.
    message_ptr new_call(const char *destination, const std::string &path, const char *interface, const char *member)
    {
        sd_bus_message *raw = nullptr;
        if (sd_bus_message_new_method_call(bus_.get(), &raw, destination, path.c_str(), interface, member) < 0)
            throw std::runtime_error("cannot build a call");
        return message_ptr(raw);
    }

    // A time-out of zero leaves the choice to sd-bus's default. Tests of calls that are never
    // answered pass a short one, such as 300 ms, to get Error.Timeout quickly.
    reply send(const message_ptr &call, std::chrono::microseconds timeout = 0us)
    {
        reply answer;
        vorlix::bus_error error;
        sd_bus_message *raw = nullptr;
        answer.status = sd_bus_call(bus_.get(), call.get(), static_cast<uint64_t>(timeout.count()), error.get(), &raw);
        answer.message.reset(raw);
        // The strings are copied because error is released when this function returns.
        answer.error_name = error.name();
        answer.error_message = error.message();
        return answer;
    }

    // The arguments go through C variadics, so the compiler does not check them against types: "i"
    // needs an int32_t and "s" a const char *, never a std::string. A null types sends a call
    // without arguments.
    template <class... Args>
    reply call(const char *destination, const std::string &path, const char *interface, const char *member,
               const char *types = nullptr, Args... args)
    {
        message_ptr message = new_call(destination, path, interface, member);
        if (types && sd_bus_message_append(message.get(), types, args...) < 0)
            throw std::runtime_error("cannot append the arguments");
        return send(message);
    }

    template <class... Args>
    reply manager(const char *member, const char *types = nullptr, Args... args)
    {
        return call(daemon_name, manager_path, manager_interface, member, types, args...);
    }

    template <class... Args>
    reply session(const std::string &path, const char *member, const char *types = nullptr, Args... args)
    {
        return call(daemon_name, path, session_interface, member, types, args...);
    }

    // A session member with an optional int and a byte array: SetToken,
    // EncryptKey, SetSymmetricKey.
    reply with_bytes(const std::string &path, const char *member, std::optional<int32_t> type, const std::string &bytes)
    {
        message_ptr message = new_call(daemon_name, path, session_interface, member);
        // Arguments must be appended in signature order, so the int precedes the bytes: "iay" with
        // a type, "ay" without one, as SetSymmetricKey takes it.
        if (type)
            sd_bus_message_append(message.get(), "i", *type);
        // The size is passed explicitly, so ciphertext with zero bytes goes through whole, and an
        // empty string makes an empty array, as the EncryptKey calls use it.
        sd_bus_message_append_array(message.get(), 'y', bytes.data(), bytes.size());
        return send(message);
    }

    // Properties are read through the standard interface, whose reply is a variant. args_of
    // therefore shows an object with signature and value, e.g. [{"signature":"i","value":3}].
    reply get(const std::string &path, const char *interface, const char *property)
    {
        return call(daemon_name, path, "org.freedesktop.DBus.Properties", "Get", "ss", interface, property);
    }

    // SetTokenByFD with a pipe holding bytes; the writing end stays open
    // until the reply unless close_writer. The reading end is returned in
    // reader (when given) to look at what the daemon left in the pipe.
    reply send_frame(const std::string &path, int32_t type, const std::string &bytes, bool close_writer = false,
                     unique_fd *reader = nullptr)
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        // Both ends get an owner at once, so they are closed on every way out, including the
        // exceptions thrown below.
        unique_fd read_end(ends[0]), write_end(ends[1]);
        // More than the pipe holds goes in from a thread while the daemon reads.
        std::thread writer([&] {
            // write may take fewer bytes than offered, so done counts what has gone in and the
            // loop offers the rest. An error ends the loop and leaves the frame short.
            std::size_t done = 0;
            while (done < bytes.size()) {
                ssize_t wrote = write(write_end.get(), bytes.data() + done, bytes.size() - done);
                if (wrote <= 0)
                    break;
                done += static_cast<std::size_t>(wrote);
            }
            // Closing after the last byte makes the daemon see end of file right there, which the
            // "writer closed" cases of token_frames depend on.
            if (close_writer)
                write_end.reset();
        });
        // 65536 bytes is the usual capacity of a Linux pipe. A frame up to that size goes in whole
        // before the call is sent. A bigger one, such as the 1 MiB token with its 4 length bytes,
        // fills the pipe and blocks until the daemon reads, so waiting for the thread here would
        // never end.
        if (bytes.size() <= 65536)
            writer.join();
        message_ptr message = new_call(daemon_name, path, session_interface, "SetTokenByFD");
        // sd-bus puts a duplicate of the descriptor into the message, so read_end stays the
        // client's own and can be handed to the caller afterwards.
        sd_bus_message_append(message.get(), "ih", type, read_end.get());
        reply answer = send(message);
        // Still joinable only if the frame was larger than 65536 bytes. The join cannot be left
        // out: destroying a joinable std::thread terminates the program.
        if (writer.joinable()) {
            read_end.reset();  // a writer still blocked gets EPIPE
            writer.join();
        }
        if (reader)
            *reader = std::move(read_end);
        return answer;
    }

    reply send_token(const std::string &path, int32_t type, const std::string &token)
    {
        return send_frame(path, type, frame(token));
    }

    // Asks the bus itself, not the daemon, so it also works after the daemon has gone. A name
    // without an owner makes GetNameOwner fail, which is returned as an empty string.
    std::string owner_of(const char *name)
    {
        reply answer = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                            "s", name);
        return answer.ok() ? first_string(answer) : "";
    }

    // Status signals of path sent by sender.
    void listen(const std::string &sender, const std::string &path)
    {
        // The match is in place when this returns, so a test has to call it before the call whose
        // signals it awaits; earlier signals are not delivered. Here sender is the daemon's unique
        // name.
        sd_bus_slot *slot = nullptr;
        // Captures nothing, so that it converts to the C callback type; the client comes in
        // through userdata. The client must therefore keep its address while the match exists.
        auto on_status = [](sd_bus_message *message, void *userdata, sd_bus_error *) {
            status_signal received{};
            const char *text = nullptr;
            // A signal whose arguments are not two ints and a string is dropped here, so a test
            // sees it as missing. The text belongs to the message and is copied into the entry.
            if (sd_bus_message_read(message, "iis", &received.type, &received.code, &text) >= 0) {
                received.message = text;
                static_cast<client *>(userdata)->pending_.push_back(received);
            }
            return 0;
        };
        if (sd_bus_match_signal(bus_.get(), &slot, sender.c_str(), path.c_str(), session_interface, "Status",
                                on_status, this) < 0)
            throw std::runtime_error("cannot add the match");
        // The slot keeps the match alive; releasing it would end the subscription.
        matches_.emplace_back(slot);
    }

    // The Status signals that arrived, once at least count have (or the
    // time is up); a little more time lets extra ones show.
    statuses take_status(std::size_t count, std::chrono::milliseconds timeout = 3s)
    {
        // Processes the connection until enough signals are pending or the moment until has
        // passed, whichever comes first.
        auto settle = [&](std::chrono::steady_clock::time_point until, std::size_t enough) {
            for (;;) {
                // Has to run until nothing is left, because messages already queued by an earlier
                // sd_bus_call would not wake sd_bus_wait. The wait below lasts no longer than the
                // time that remains.
                while (sd_bus_process(bus_.get(), nullptr) > 0) {
                }
                auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
                if (pending_.size() >= enough || left.count() <= 0)
                    return;
                sd_bus_wait(bus_.get(), static_cast<uint64_t>(left.count()));
            }
        };
        settle(std::chrono::steady_clock::now() + timeout, count);
        // -1 converts to the largest size_t, a count that is never reached, so this round always
        // lasts its full 20 ms. A surplus signal in that time lengthens the list and fails the
        // comparison.
        settle(std::chrono::steady_clock::now() + 20ms, static_cast<std::size_t>(-1));
        // Leaves pending_ empty, so the next call counts its signals from zero.
        return std::exchange(pending_, {});
    }

private:
    // Declared before matches_ and so destroyed after it: the slots are released while the
    // connection still exists.
    vorlix::bus_ptr bus_;
    std::vector<vorlix::slot_ptr> matches_;
    statuses pending_;
};

// The record from seq on, one word per line: "method:Start",
// "reply:Start", "signal:-1,7,Password".
std::vector<std::string> trace(const test_daemon &daemon, int64_t from_seq = 0)
{
    std::vector<std::string> out;
    for (const daemon_record &record : daemon.records()) {
        // The "ready" line belongs to the daemon's start and not to a call, so a trace from 0
        // begins with the first thing the test caused.
        if (record.seq < from_seq || record.kind == "ready")
            continue;
        if (record.kind == "signal")
            out.push_back("signal:" + std::to_string(record.int_arg(0)) + "," + std::to_string(record.int_arg(1)) +
                          "," + record.string_arg(2));
        else
            out.push_back(record.kind + ":" + record.member);
    }
    return out;
}

// more is the text of further top-level members without braces. Passing "frame_timeout_ms": 300
// gives {"users": {...}, "frame_timeout_ms": 300}.
std::string alice_scenario(const std::string &more = "")
{
    return R"({"users": {"alice": {"password": "pw"}})" + (more.empty() ? "" : ", " + more) + "}";
}

class daemon_test : public testing::Test {
protected:
    // Built before the test body and destroyed after it, so the bus outlives the daemons and
    // clients that the body creates.
    vorlix::test::private_bus bus_;
};

// ---- the interface files -------------------------------------------------

// The members of each interface of an introspection document, one line per
// member, e.g. "method Start(in i type, in i timeout, out i result)". Any
// element or attribute outside the introspection format is an error.
struct introspection {
    std::map<std::string, std::vector<std::string>> interfaces;
    std::string error;
};

// Collects the members while expat walks the document. start() checks an element against its
// parent and notes its attributes. A method or signal is finished in end(), because its arguments
// are child elements that come after its own start.
struct xml_reader {
    introspection result;
    std::vector<std::string> open;  // the elements around the current one
    std::string interface;
    std::string member_line;
    std::vector<std::string> member_args;

    // Keeps the first fault and ignores later ones, so error names the place where the document
    // first left the format.
    void fault(const std::string &what)
    {
        if (result.error.empty())
            result.error = what;
    }

    void start(const std::string &name, const XML_Char **attributes)
    {
        std::map<std::string, std::string> attrs;
        // expat passes names and values alternately in one array that ends with a null pointer,
        // hence the step of two.
        for (int i = 0; attributes[i]; i += 2)
            attrs[attributes[i]] = attributes[i + 1];
        // Must be read before the element itself is pushed. It is empty for the root, which is how
        // a <node> at the top is told from one inside another.
        std::string parent = open.empty() ? "" : open.back();
        open.push_back(name);
        auto allow = [&](std::initializer_list<const char *> known) {
            for (auto &[key, value] : attrs)
                if (std::none_of(known.begin(), known.end(), [&](const char *k) { return key == k; }))
                    fault("unexpected attribute " + key + " of <" + name + ">");
        };
        if (name == "node" && (parent.empty() || parent == "node")) {
            allow({"name"});
        } else if (name == "interface" && parent == "node") {
            allow({"name"});
            interface = attrs["name"];
            // Indexing creates the entry, so an interface without members still appears in the
            // result.
            result.interfaces[interface];
        } else if ((name == "method" || name == "signal") && parent == "interface") {
            allow({"name"});
            member_line = name + " " + attrs["name"];
            // Drops the arguments of the member before, which would otherwise be added to this
            // one.
            member_args.clear();
        } else if (name == "property" && parent == "interface") {
            allow({"name", "type", "access"});
            // A property has everything in its attributes, so its line is complete here and does
            // not wait for end().
            result.interfaces[interface].push_back("property " + attrs["name"] + " " + attrs["type"] + " " +
                                                   attrs["access"]);
        } else if (name == "arg" && (parent == "method" || parent == "signal")) {
            allow({"name", "type", "direction"});
            // The introspection format lets a method argument leave out its direction, which then
            // means "in". Filling it in makes both spellings compare equal.
            std::string direction = attrs.count("direction") ? attrs["direction"] : "in";
            // Signal arguments can only go out. The direction is checked but left out of the line,
            // so it does not matter whether a file spells it out.
            if (parent == "signal" && attrs.count("direction") && direction != "out")
                fault("a signal argument with direction " + direction);
            member_args.push_back((parent == "method" ? direction + " " : "") + attrs["type"] + " " + attrs["name"]);
        } else if (name == "annotation" && parent != "node" && !parent.empty()) {
            // Annotations are checked for form but not collected, so a difference in them does not
            // affect the comparison.
            allow({"name", "value"});
        } else {
            fault("unexpected <" + name + "> in <" + parent + ">");
        }
    }

    void end()
    {
        // There is always an element to take: expat reports an end only for an element it has
        // reported as started, and unbalanced tags stop the parse with an error.
        std::string name = open.back();
        open.pop_back();
        if (name == "method" || name == "signal") {
            std::string line = member_line + "(";
            for (std::size_t i = 0; i < member_args.size(); ++i)
                line += (i ? ", " : "") + member_args[i];
            result.interfaces[interface].push_back(line + ")");
        }
    }
};

introspection parse_introspection(const std::string &xml)
{
    vorlix::handle<XML_ParserStruct, XML_ParserFree> parser(XML_ParserCreate(nullptr));
    xml_reader reader;
    // The handlers get this pointer as their first argument. reader lives on the stack, which is
    // enough because XML_Parse makes its callbacks before it returns.
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(
        parser.get(),
        [](void *data, const XML_Char *name, const XML_Char **attributes) {
            static_cast<xml_reader *>(data)->start(name, attributes);
        },
        [](void *data, const XML_Char *) { static_cast<xml_reader *>(data)->end(); });
    // The final 1 says that no more text follows, so a document cut off in the middle is reported
    // as an error instead of being taken for unfinished input.
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_OK)
        reader.fault(std::string("not XML: ") + XML_ErrorString(XML_GetErrorCode(parser.get())));
    // Sorting makes the comparison independent of the order in which a file or the daemon lists
    // its members.
    for (auto &[name, members] : reader.result.interfaces)
        std::sort(members.begin(), members.end());
    return reader.result;
}

// Reads the shipped files and the daemon's own introspection with the same parser and compares the
// lines, so a change to a member has to be made in both places.
TEST_F(daemon_test, objects_match_the_interface_files)
{
    std::map<std::string, std::vector<std::string>> shipped;
    for (const char *file : {"org.vorlix.tavu.Authenticate1.xml", "org.vorlix.tavu.Accounts1.xml"}) {
        introspection parsed = parse_introspection(vorlix::test::read_file(std::string(VORLIX_DATA_SOURCE_DIR "/") + file));
        ASSERT_EQ(parsed.error, "") << file;
        // merge leaves out names that are already present. An interface defined in both files
        // would therefore be lost quietly, and the count of four below would fail.
        shipped.merge(parsed.interfaces);
    }
    ASSERT_EQ(shipped.size(), 4u);

    test_daemon daemon(alice_scenario(R"("sessions": [{"path": "/org/vorlix/tavu/Authenticate1/Prepared"}])"));
    client c;
    std::string session = first_string(c.manager("Authenticate", "sii", "alice", 1, 0));
    struct object {
        std::string path;
        const char *interface;
    } objects[] = {
        {manager_path, manager_interface},
        {session, session_interface},
        {prepared_path, session_interface},
        {accounts_path, accounts_interface},
        {first_string(c.call(accounts_name, accounts_path, accounts_interface, "FindUserByName", "s", "alice")),
         accounts_user_interface},
    };
    for (const object &o : objects) {
        SCOPED_TRACE(o.path);
        // The accounts objects are asked under daemon_name as well, which works because a single
        // connection owns both names and serves every object.
        reply xml = c.call(daemon_name, o.path, "org.freedesktop.DBus.Introspectable", "Introspect");
        ASSERT_TRUE(xml.ok()) << xml;
        introspection served = parse_introspection(first_string(xml));
        ASSERT_EQ(served.error, "");
        std::vector<std::string> own;
        // rfind with position 0 is a test for a prefix. It sets aside the standard interfaces that
        // sd-bus adds to objects, which the shipped files do not describe.
        for (auto &[name, members] : served.interfaces)
            if (name.rfind("org.freedesktop.DBus.", 0) != 0)
                own.push_back(name);
        EXPECT_EQ(own, std::vector<std::string>{o.interface});
        // If an interface is missing on one side, indexing yields an empty list, and the
        // comparison shows its members as the difference.
        EXPECT_EQ(served.interfaces[o.interface], shipped[o.interface]);
    }
}

// ---- the default behaviour -----------------------------------------------

TEST_F(daemon_test, single_factor_attempt)
{
    test_daemon daemon(alice_scenario());
    client c;
    EXPECT_EQ(c.owner_of(daemon_name), daemon.unique_name());
    EXPECT_EQ(c.owner_of(accounts_name), daemon.unique_name());

    EXPECT_EQ(args_of(c.manager("PreOneKeyLogin", "i", 3)), R"([""])");
    EXPECT_EQ(args_of(c.get(manager_path, manager_interface, "SupportedFlags")), R"([{"signature":"i","value":3}])");
    reply created = c.manager("Authenticate", "sii", "alice", 1, 0);
    ASSERT_TRUE(created.ok()) << created;
    std::string path = first_string(created);
    EXPECT_EQ(path, "/org/vorlix/tavu/Authenticate1/Session1");
    // Each value is shown with its signature because Get returns a variant. The FactorsInfo
    // literal needs the delimiter j: its signature contains a parenthesis followed by a quote,
    // which would end a plain raw string.
    struct {
        const char *property;
        const char *value;
    } properties[] = {
        {"IsMFA", R"([{"signature":"b","value":false}])"},
        {"FactorsInfo", R"j([{"signature":"a(iiib)","value":[[1,1,1,true]]}])j"},
        {"Prompt", R"([{"signature":"s","value":"Password"}])"},
        {"Username", R"([{"signature":"s","value":"alice"}])"},
    };
    for (auto &p : properties)
        EXPECT_EQ(args_of(c.get(path, session_interface, p.property)), p.value) << p.property;
    EXPECT_EQ(first_string(c.manager("GetLimits", "s", "alice")),
              R"([{"flag":1,"maxTries":5,"numFailures":0,"locked":false,"unlockTime":""}])");

    // The record numbers its lines from 1 without gaps, so with nothing outstanding the next line
    // gets the present count plus one. The trace below thus starts at Start and leaves out the
    // calls made so far.
    int64_t start_seq = static_cast<int64_t>(daemon.records().size()) + 1;
    c.listen(daemon.unique_name(), path);
    EXPECT_EQ(args_of(c.session(path, "Start", "ii", -1, 30000)), "[1]");
    EXPECT_EQ(c.take_status(1), (statuses{{-1, 7, "Password"}}));

    EXPECT_TRUE(c.send_token(path, -1, "wrong").ok());
    // The factor reports first and the session second. In a single-factor session the one wrong
    // token decides both.
    EXPECT_EQ(c.take_status(2), (statuses{{1, 1, ""}, {-1, 1, ""}}));
    EXPECT_EQ(first_string(c.manager("GetLimits", "s", "alice")),
              R"([{"flag":1,"maxTries":5,"numFailures":1,"locked":false,"unlockTime":""}])");
    EXPECT_EQ(args_of(c.session(path, "GetResult")), "[1]");

    EXPECT_TRUE(c.send_token(path, -1, "pw").ok());
    EXPECT_EQ(c.take_status(2), (statuses{{1, 0, ""}, {-1, 0, ""}}));
    EXPECT_EQ(args_of(c.session(path, "GetResult")), "[0]");
    EXPECT_TRUE(c.session(path, "End", "i", -1).ok());

    // Each call is recorded before its reply, and its signals follow the reply.
    EXPECT_EQ(trace(daemon, start_seq),
              (std::vector<std::string>{"method:Start", "reply:Start", "signal:-1,7,Password",
                                        "method:SetTokenByFD", "reply:SetTokenByFD", "signal:1,1,",
                                        "signal:-1,1,", "method:GetLimits", "reply:GetLimits", "method:GetResult",
                                        "reply:GetResult", "method:SetTokenByFD", "reply:SetTokenByFD",
                                        "signal:1,0,", "signal:-1,0,", "method:GetResult", "reply:GetResult",
                                        "method:End", "reply:End"}));
    std::vector<daemon_record> tokens = daemon.calls("SetTokenByFD");
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].text("token"), "wrong");
    EXPECT_EQ(tokens[1].text("token"), "pw");
    // Four bytes of length, 00 00 00 02, then 70 77, the letters of "pw".
    EXPECT_EQ(tokens[1].text("frame_hex"), "000000027077");
    EXPECT_EQ(tokens[1].int_arg(0), -1);
    EXPECT_EQ(tokens[1].sender, c.unique_name());
    for (const daemon_record &sent : daemon.signals())
        EXPECT_EQ(sent.sender, daemon.unique_name());
    // A property read is recorded under the property's name and its own interface, not as a call
    // of Get.
    daemon_record property_read = daemon.calls("IsMFA").at(0);
    EXPECT_EQ(property_read.kind, "property");
    EXPECT_EQ(property_read.interface, session_interface);
    EXPECT_EQ(property_read.path, path);

    // Calls outside the contract are recorded too; the bus library answers them.
    EXPECT_EQ(c.manager("Bogus").error_name, "org.freedesktop.DBus.Error.UnknownMethod");
    // Start takes "ii". With the signature "s" the bus library refuses the call before a handler
    // runs, yet the record still holds it along with the signature it came with.
    EXPECT_EQ(c.session(path, "Start", "s", "-1").error_name, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(daemon.calls("Bogus").size(), 1u);
    EXPECT_EQ(daemon.calls("Start").back().text("signature"), "s");
}

// With maxTries at 2 the first wrong token only raises numFailures, and the second reaches the
// limit and sets the lock. The entry for flag 16 starts at its scripted 4 failures and is not
// touched by wrong passwords.
TEST_F(daemon_test, wrong_tokens_count_up_to_a_lock)
{
    test_daemon daemon(R"({"users": {"alice": {"password": "pw", "lock_seconds": 60,
                                                "limits": {"1": {"maxTries": 2}, "16": {"numFailures": 4}}}}})");
    client c;
    std::string path = first_string(c.manager("Authenticate", "sii", "alice", 1, 0));
    auto limits = [&] {
        vorlix::json_parse_result parsed = vorlix::parse_json(first_string(c.manager("GetLimits", "s", "alice")).c_str());
        // GoogleTest's fatal assertions need a function that returns void, so this lambda throws
        // instead; the exception fails the test just as well.
        if (!parsed.value)
            throw std::runtime_error("GetLimits is not JSON");
        return parsed;
    };
    // Returns a pointer into the parsed document, valid as long as the parse result (once or
    // twice) that owns it.
    auto slot = [](json_object *array, std::size_t index, const char *key) {
        return json_object_object_get(json_object_array_get_idx(array, index), key);
    };

    c.send_token(path, -1, "wrong");
    vorlix::json_parse_result once = limits();
    ASSERT_EQ(json_object_array_length(once.value.get()), 2u);  // the password's and the PIN's
    EXPECT_EQ(json_object_get_int(slot(once.value.get(), 0, "numFailures")), 1);
    EXPECT_FALSE(json_object_get_boolean(slot(once.value.get(), 0, "locked")));
    EXPECT_EQ(json_object_get_int(slot(once.value.get(), 1, "flag")), 16);
    EXPECT_EQ(json_object_get_int(slot(once.value.get(), 1, "numFailures")), 4);

    c.send_token(path, -1, "wrong");
    vorlix::json_parse_result twice = limits();
    EXPECT_EQ(json_object_get_int(slot(twice.value.get(), 0, "numFailures")), 2);
    EXPECT_TRUE(json_object_get_boolean(slot(twice.value.get(), 0, "locked")));
    std::string unlock = json_object_get_string(slot(twice.value.get(), 0, "unlockTime"));
    tm parts{};
    ASSERT_NE(strptime(unlock.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts), nullptr) << unlock;
    // The Z marks the time as UTC, so timegm converts it; mktime would shift it by the local time
    // zone. The lock should end lock_seconds, here 60, after the second wrong token, and 5 seconds
    // are allowed for the test's own running time.
    EXPECT_NEAR(static_cast<double>(timegm(&parts) - time(nullptr)), 60.0, 5.0) << unlock;
}

// The session succeeds only after both factors have passed. Until then a verified or refused
// factor reports for itself and no signal with type -1 appears.
TEST_F(daemon_test, multi_factor_attempt)
{
    test_daemon daemon(R"({"device_delay_ms": 30, "users": {"carol": {"password": "pw", "mfa": true,
        "factors": [{"type": 1, "priority": 1}, {"type": 2, "priority": 2}]}}})");
    client c;
    std::string path = first_string(c.manager("Authenticate", "sii", "carol", 3, 0));
    EXPECT_EQ(args_of(c.get(path, session_interface, "IsMFA")), R"([{"signature":"b","value":true}])");
    EXPECT_EQ(args_of(c.get(path, session_interface, "FactorsInfo")),
              R"j([{"signature":"a(iiib)","value":[[1,1,1,true],[2,2,0,true]]}])j");
    c.listen(daemon.unique_name(), path);

    // The fingerprint reports on its own after the device delay.
    EXPECT_EQ(args_of(c.session(path, "Start", "ii", 2, -1)), "[1]");
    // No {-1, 0} yet, since the password is still outstanding.
    EXPECT_EQ(c.take_status(1), (statuses{{2, 0, ""}}));
    daemon_record started = daemon.wait_for([](const daemon_record &r) { return r.kind == "reply" && r.member == "Start"; });
    // The records count in microseconds, so the device delay of 30 ms is 30000. It is measured
    // from the reply to Start, not from the call.
    EXPECT_GE(daemon.signals().at(0).time_us - started.time_us, 30000);

    EXPECT_TRUE(c.session(path, "End", "i", 2).ok());
    EXPECT_EQ(args_of(c.session(path, "Start", "ii", 1, -1)), "[1]");
    EXPECT_EQ(c.take_status(1), (statuses{{1, 7, "Password"}}));
    c.send_token(path, 1, "wrong");
    // Unlike in the single-factor test, a wrong password brings no {-1, 1}: the session stays open
    // for another try.
    EXPECT_EQ(c.take_status(1), (statuses{{1, 1, ""}}));
    c.send_token(path, 1, "pw");
    // The fingerprint passed earlier and still counts although End(2) came in between, so the
    // password completes the session and {-1, 0} follows.
    EXPECT_EQ(c.take_status(2), (statuses{{1, 0, ""}, {-1, 0, ""}}));
    EXPECT_EQ(args_of(c.session(path, "GetResult")), "[0]");
    // A type that is not one of the factors cannot be opened.
    EXPECT_EQ(args_of(c.session(path, "Start", "ii", 4, -1)), "[0]");
    // With a count of 0 this only waits the extra 20 ms, to see that a refused Start sends no
    // prompt.
    EXPECT_EQ(c.take_status(0), statuses{});
}

TEST_F(daemon_test, token_frames)
{
    // Without this, writing to a pipe that nobody reads any more would kill the test program; now
    // write returns EPIPE and the loop in send_frame ends. The setting holds for the whole
    // process.
    signal(SIGPIPE, SIG_IGN);
    const std::string mib(1 << 20, 'a');
    // Announces 10 bytes but brings 3, which makes 7 with the length, as the "end of file after 7
    // bytes" case expects. The explicit 4 keeps the zero bytes. "abc" is added separately because
    // a, b and c would be read as more digits of the escape \x0a.
    const std::string seven_of_ten = std::string("\0\0\0\x0a", 4) + "abc";
    struct case_ {
        const char *name;
        std::string bytes;
        bool close_writer;
        std::optional<std::string> token;  // none: the frame is refused
        std::string error_part;
        std::string left_in_pipe;
    } cases[] = {
        {"a frame with more bytes behind it", frame("pw") + "XYZ", false, "pw", "", "XYZ"},
        {"an empty token", frame(""), false, "", "", ""},
        {"a token of 1 MiB", frame(mib), false, mib, "", ""},
        {"a short frame, writer open", seven_of_ten, false, std::nullopt, "no complete frame within 300 ms", ""},
        {"a short frame, writer closed", seven_of_ten, true, std::nullopt, "end of file after 7 bytes", ""},
        {"half a length, writer closed", std::string("\0\0", 2), true, std::nullopt, "end of file after 2 bytes", ""},
        {"a length beyond any token", "\xff\xff\xff\xff", false, std::nullopt, "too large", ""},
    };
    // A short frame whose writer stays open shows no end of file, so only this limit ends the
    // wait. 300 ms keeps that case quick.
    test_daemon daemon(alice_scenario(R"("frame_timeout_ms": 300)"));
    client c;
    std::string path = first_string(c.manager("Authenticate", "sii", "alice", 1, 0));
    std::size_t n = 0;
    for (const case_ &t : cases) {
        SCOPED_TRACE(t.name);
        unique_fd reader;
        reply answer = c.send_frame(path, -1, t.bytes, t.close_writer, &reader);
        // n counts the calls made so far, so each case waits for its own record and not for that
        // of an earlier one.
        daemon_record call = daemon.wait_for("SetTokenByFD", ++n);
        if (t.token) {
            EXPECT_TRUE(answer.ok()) << answer;
            EXPECT_EQ(call.text("token").size(), t.token->size());
            // Compared inside EXPECT_TRUE so that a mismatch does not print two tokens of 1 MiB;
            // the sizes above give the first hint.
            EXPECT_TRUE(call.text("token") == *t.token);
            EXPECT_FALSE(call.has("frame_error"));
        } else {
            EXPECT_EQ(answer.error_name, "org.vorlix.tavu.Error.InvalidToken");
            EXPECT_THAT(call.text("frame_error"), HasSubstr(t.error_part));
            // The record holds the bytes that were read before the refusal, which for these cases
            // is everything written.
            EXPECT_EQ(call.text("frame_hex"), vorlix::test_daemon::to_hex(t.bytes.data(), t.bytes.size()));
        }
        char rest[16] = {};
        pollfd ready{reader.get(), POLLIN, 0};
        // poll with a time-out of 0 comes first, so the read cannot block on an empty pipe.
        // Finding "XYZ" here shows that the daemon took the 6 bytes of its frame and nothing
        // beyond.
        ssize_t got = poll(&ready, 1, 0) > 0 ? read(reader.get(), rest, sizeof rest) : 0;
        // A failed read gives -1, which would turn into an enormous length when cast, so it is
        // raised to 0 first.
        EXPECT_EQ(std::string(rest, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), t.left_in_pipe);
    }
}

// The steps build on each other: EncryptKey offers the SM2 public key, SetSymmetricKey brings the
// SM4 key encrypted with it, and SetToken brings the token encrypted with that SM4 key. The first
// two calls try the later steps too early and must be refused.
TEST_F(daemon_test, key_exchange)
{
    test_daemon daemon(alice_scenario());
    client c;
    std::string path = first_string(c.manager("Authenticate", "sii", "alice", 1, 0));
    c.listen(daemon.unique_name(), path);

    // Before EncryptKey there is no key pair; without a symmetric key no token.
    EXPECT_EQ(c.with_bytes(path, "SetSymmetricKey", std::nullopt, "x").error_name, "org.vorlix.tavu.Error.InvalidKey");
    EXPECT_EQ(c.with_bytes(path, "SetToken", -1, std::string(16, 'x')).error_name,
              "org.vorlix.tavu.Error.InvalidToken");

    reply offered = c.with_bytes(path, "EncryptKey", 1, "");
    ASSERT_TRUE(offered.ok()) << offered;
    int32_t alg_type = 0;
    const void *flags = nullptr;
    std::size_t flags_size = 0;
    const char *pem = nullptr;
    ASSERT_GE(sd_bus_message_read(offered.message.get(), "i", &alg_type), 0);
    ASSERT_GE(sd_bus_message_read_array(offered.message.get(), 'i', &flags, &flags_size), 0);
    ASSERT_GE(sd_bus_message_read(offered.message.get(), "s", &pem), 0);
    EXPECT_EQ(alg_type, 1);
    // sd_bus_message_read_array gives the size in bytes, so one int32_t means the array has
    // exactly one element.
    ASSERT_EQ(flags_size, sizeof(int32_t));
    EXPECT_EQ(*static_cast<const int32_t *>(flags), 1);
    // pem points into the reply, so offered has to stay alive until the key has been read.
    vorlix::test_daemon::pkey_ptr key = vorlix::test_daemon::read_public_key(pem);
    ASSERT_TRUE(key) << pem;
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "SM2"));

    // A ciphertext that cannot be decrypted is refused without spoiling the key pair: the properly
    // wrapped key sent next is accepted.
    EXPECT_EQ(c.with_bytes(path, "SetSymmetricKey", std::nullopt, "not SM2").error_name,
              "org.vorlix.tavu.Error.InvalidKey");
    EXPECT_THAT(daemon.calls("SetSymmetricKey").back().text("decrypt_error"), HasSubstr("SM2 decryption failed"));

    // 16 characters, because an SM4 key has 128 bits.
    const std::string symmetric = "1234567890123456";
    vorlix::test_daemon::crypto_result wrapped = vorlix::test_daemon::sm2_encrypt(key.get(), symmetric);
    ASSERT_TRUE(wrapped.ok) << wrapped.error;
    EXPECT_TRUE(c.with_bytes(path, "SetSymmetricKey", std::nullopt, wrapped.data).ok());
    EXPECT_EQ(daemon.calls("SetSymmetricKey").back().text("plaintext"), symmetric);

    vorlix::test_daemon::crypto_result token = vorlix::test_daemon::sm4_ecb_encrypt(symmetric, "pw");
    ASSERT_TRUE(token.ok) << token.error;
    EXPECT_TRUE(c.with_bytes(path, "SetToken", -1, token.data).ok());
    EXPECT_EQ(c.take_status(2), (statuses{{1, 0, ""}, {-1, 0, ""}}));
    daemon_record set = daemon.calls("SetToken").back();
    EXPECT_EQ(set.text("token"), "pw");
    // "pw" is padded to one full SM4 block, so the ciphertext has 16 bytes although the token has
    // 2.
    EXPECT_EQ(set.number("ciphertext_length"), 16);
}

TEST_F(daemon_test, prepared_sessions_and_accounts)
{
    {
        // The inner block ends this daemon before the second one starts, since both want the same
        // names on the same bus. bob and eve appear only under "sessions" and not under "users",
        // and their sessions exist all the same.
        test_daemon daemon(R"({"users": {"alice": {"password": "pw", "expiry": {"status": 1, "days": 3}}},
            "pre_one_key_login": "/org/vorlix/tavu/Authenticate1/Prepared",
            "sessions": [{"path": "/org/vorlix/tavu/Authenticate1/Prepared", "user": "bob", "result": 0},
                         {"path": "/org/vorlix/tavu/Authenticate1/Refused", "user": "eve", "result": 3}]})");
        client c;
        EXPECT_EQ(first_string(c.manager("PreOneKeyLogin", "i", 3)), prepared_path);
        EXPECT_EQ(args_of(c.get(prepared_path, session_interface, "Username")), R"([{"signature":"s","value":"bob"}])");
        EXPECT_EQ(args_of(c.session(prepared_path, "GetResult")), "[0]");
        // A scripted result other than success comes back as it is, here 3.
        EXPECT_EQ(args_of(c.session("/org/vorlix/tavu/Authenticate1/Refused", "GetResult")), "[3]");

        EXPECT_EQ(first_string(c.call(accounts_name, accounts_path, accounts_interface, "FindUserByName", "s", "alice")),
                  daemon_user_path());
        EXPECT_EQ(args_of(c.call(accounts_name, daemon_user_path(), accounts_user_interface, "PasswordExpiredInfo")),
                  "[1,3]");

        reply unknown[] = {
            c.manager("Authenticate", "sii", "mallory", 1, 0),
            c.manager("GetLimits", "s", "mallory"),
            c.call(accounts_name, accounts_path, accounts_interface, "FindUserByName", "s", "mallory"),
        };
        for (const reply &answer : unknown)
            EXPECT_EQ(answer.error_name, "org.vorlix.tavu.Error.UnknownUser");
    }
    test_daemon daemon(R"({"accounts": false})");
    client c;
    EXPECT_EQ(c.owner_of(daemon_name), daemon.unique_name());
    // With accounts switched off the daemon leaves the accounts name unowned but still takes its
    // own.
    EXPECT_EQ(c.owner_of(accounts_name), "");
}

// The contract's replay rule: a success is handed out by GetResult once,
// and never after the session ended or timed out.
TEST_F(daemon_test, get_result_hands_out_a_success_once)
{
    struct replay_case {
        const char *name;
        int32_t timeout;                              // of Start
        std::function<void(client &, const std::string &)> between;  // after the success, before GetResult
        std::vector<std::string> answers;             // of the GetResult calls that follow
        std::vector<std::string> refused;             // their "refused" records
    } cases[] = {
        {"asked twice", -1, nullptr, {"[0]", "[1]", "[1]"}, {"", "handed out", "handed out"}},
        {"after End(-1)", -1, [](client &c, const std::string &path) { c.session(path, "End", "i", -1); },
         {"[1]"}, {"ended"}},
        {"End of one type does not end the session", -1,
         [](client &c, const std::string &path) { c.session(path, "End", "i", 2); }, {"[0]", "[1]"},
         {"", "handed out"}},
        {"after its time-out", 100, [](client &, const std::string &) { std::this_thread::sleep_for(200ms); },
         {"[1]"}, {"timed out"}},
        {"within its time-out", 60000, nullptr, {"[0]"}, {""}},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        // A daemon for each case, so that the GetResult calls counted below belong to this case
        // alone.
        test_daemon daemon(alice_scenario());
        client c;
        std::string path = first_string(c.manager("Authenticate", "sii", "alice", 1, 0));
        c.listen(daemon.unique_name(), path);
        c.session(path, "Start", "ii", -1, t.timeout);
        c.send_token(path, -1, "pw");
        // Waiting for {-1, 0} makes sure the success is in place before anything happens in
        // between. Otherwise a refused GetResult might only mean that the token had not been
        // checked yet.
        ASSERT_EQ(c.take_status(3), (statuses{{-1, 7, "Password"}, {1, 0, ""}, {-1, 0, ""}}));
        if (t.between)
            t.between(c, path);
        for (const std::string &answer : t.answers)
            EXPECT_EQ(args_of(c.session(path, "GetResult")), answer);
        std::vector<daemon_record> asked = daemon.calls("GetResult");
        // Fatal on purpose: the loop below indexes t.refused by the number of recorded calls.
        ASSERT_EQ(asked.size(), t.refused.size());
        for (std::size_t i = 0; i < asked.size(); ++i)
            EXPECT_EQ(asked[i].text("refused"), t.refused[i]) << i;
    }

    // A prepared success too; failures stay what they are.
    test_daemon daemon(alice_scenario(R"("sessions": [{"path": "/org/vorlix/tavu/Authenticate1/Prepared", "result": 0},
        {"path": "/org/vorlix/tavu/Authenticate1/Refused", "result": 3}])"));
    client c;
    for (const char *answer : {"[0]", "[1]"})
        EXPECT_EQ(args_of(c.session(prepared_path, "GetResult")), answer);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(args_of(c.session("/org/vorlix/tavu/Authenticate1/Refused", "GetResult")), "[3]");
    std::string path = first_string(c.manager("Authenticate", "sii", "alice", 1, 0));
    // This session has not been decided. It answers 1 each time, like a failure, and does not show
    // the -1 that the daemon keeps for an undecided result.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(args_of(c.session(path, "GetResult")), "[1]");
}

// The result event, and a signal sent on another session than the event's.
TEST_F(daemon_test, status_after_get_result_on_another_session)
{
    // The scripted path can name Session1 before it exists because sessions are numbered from 1.
    // The signal gives no type and goes out with -1.
    test_daemon daemon(alice_scenario(R"("sessions": [{"path": "/org/vorlix/tavu/Authenticate1/Prepared", "result": 0}],
        "status": {"result": [{"code": 1, "path": "/org/vorlix/tavu/Authenticate1/Session1"}]})"));
    client c;
    std::string path = first_string(c.manager("Authenticate", "sii", "alice", 1, 0));
    c.listen(daemon.unique_name(), path);
    EXPECT_EQ(args_of(c.session(prepared_path, "GetResult")), "[0]");
    EXPECT_EQ(c.take_status(1), (statuses{{-1, 1, ""}}));
    EXPECT_EQ(trace(daemon, daemon.calls("GetResult").at(0).seq),
              (std::vector<std::string>{"method:GetResult", "reply:GetResult", "signal:-1,1,"}));
    EXPECT_EQ(daemon.signals().at(0).path, path);
}

// ---- scripted replies ----------------------------------------------------

TEST_F(daemon_test, scripted_errors_and_values)
{
    // Exactly 300 characters: the manager's path, a slash, and x for the rest.
    const std::string long_path = std::string(manager_path) + "/" + std::string(300 - std::strlen(manager_path) - 1, 'x');
    const std::string long_text(1024, 'j');
    // The rule's text is used twice: it goes into the scenario, and the loop below parses it again
    // to work out the expected reply. Rule and expectation cannot drift apart.
    struct case_ {
        const char *member;
        std::string rule;
    } cases[] = {
        {"Authenticate", R"({"value": {"signature": "s", "args": [")" + long_path + R"("]}})"},
        {"PreOneKeyLogin", R"({"value": {"signature": "i", "args": [7]}})"},
        {"GetLimits", R"({"value": {"signature": "s", "args": [")" + long_text + R"("]}})"},
        {"SupportedFlags", R"({"value": {"signature": "s", "args": ["3"]}})"},
        {"Start", R"({"error": {"name": "org.vorlix.tavu.Error.Busy", "message": "busy"}})"},
        {"End", R"({"error": {"name": "org.vorlix.tavu.Error.Busy"}})"},
        {"GetResult", R"({"value": {"signature": "s", "args": ["0"]}})"},
        {"SetTokenByFD", R"({"error": {"name": "org.freedesktop.DBus.Error.AccessDenied", "message": "no"}})"},
        {"SetToken", R"({"value": {"signature": "i", "args": [1]}})"},
        {"EncryptKey", R"({"value": {"signature": "iais", "args": [2, [1, 2],
            "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n-----END PUBLIC KEY-----\n"]}})"},
        {"SetSymmetricKey", R"({"error": {"name": "org.vorlix.tavu.Error.Failed", "message": "later"}})"},
        {"IsMFA", R"({"value": {"signature": "i", "args": [1]}})"},
        {"FactorsInfo", R"j({"value": {"signature": "a(ii)", "args": [[[1, 1], [2, 2]]]}})j"},
        {"Prompt", R"({"error": {"name": "org.freedesktop.DBus.Error.AccessDenied", "message": "hidden"}})"},
        {"Username", R"({"value": {"signature": "v", "args": [{"signature": "s", "value": "nested"}]}})"},
        {"FindUserByName", R"({"value": {"signature": "o", "args": ["/elsewhere"]}})"},
        {"PasswordExpiredInfo", R"({"value": {"signature": "i", "args": [1]}})"},
    };
    std::string replies;
    for (const case_ &t : cases)
        replies += std::string(replies.empty() ? "" : ", ") + "\"" + t.member + "\": " + t.rule;
    // The session calls use the prepared session because the scripted Authenticate answers with a
    // path at which no session exists.
    test_daemon daemon(alice_scenario(R"("sessions": [{"path": "/org/vorlix/tavu/Authenticate1/Prepared", "user": "alice"}],
                                         "replies": {)" + replies + "}"));
    client c;

    auto call = [&](const std::string &member) {
        if (member == "Authenticate")
            return c.manager("Authenticate", "sii", "alice", 1, 0);
        if (member == "PreOneKeyLogin")
            return c.manager("PreOneKeyLogin", "i", 3);
        if (member == "GetLimits")
            return c.manager("GetLimits", "s", "alice");
        if (member == "SupportedFlags")
            return c.get(manager_path, manager_interface, "SupportedFlags");
        if (member == "Start")
            return c.session(prepared_path, "Start", "ii", -1, 30);
        if (member == "End")
            return c.session(prepared_path, "End", "i", -1);
        if (member == "GetResult")
            return c.session(prepared_path, "GetResult");
        if (member == "SetTokenByFD")
            return c.send_token(prepared_path, -1, "pw");
        if (member == "SetToken")
            return c.with_bytes(prepared_path, "SetToken", -1, std::string(16, 'c'));
        if (member == "EncryptKey")
            return c.with_bytes(prepared_path, "EncryptKey", 1, "");
        if (member == "SetSymmetricKey")
            return c.with_bytes(prepared_path, "SetSymmetricKey", std::nullopt, "k");
        if (member == "FindUserByName")
            return c.call(accounts_name, accounts_path, accounts_interface, "FindUserByName", "s", "alice");
        if (member == "PasswordExpiredInfo")
            return c.call(accounts_name, daemon_user_path(), accounts_user_interface, "PasswordExpiredInfo");
        // What remains are the session's properties: IsMFA, FactorsInfo, Prompt and Username.
        return c.get(prepared_path, session_interface, member.c_str());
    };

    for (const case_ &t : cases) {
        SCOPED_TRACE(t.member);
        reply answer = call(t.member);
        vorlix::json_parse_result rule = vorlix::parse_json(t.rule.c_str());
        json_object *error = json_object_object_get(rule.value.get(), "error");
        daemon_record record = daemon.wait_for(t.member);
        if (error) {
            EXPECT_EQ(answer.error_name, vorlix::json_member_text(error, "name"));
            const char *message = vorlix::json_member_text(error, "message");
            // A rule without a message must give an error with empty text, as the one for End
            // does.
            EXPECT_EQ(answer.error_message, message ? message : "");
            EXPECT_EQ(record.text("reply"), "error");
            continue;
        }
        ASSERT_TRUE(answer.ok()) << answer;
        json_object *value = json_object_object_get(rule.value.get(), "value");
        json_object *args = json_object_object_get(value, "args");
        std::string expected = json_object_to_json_string_ext(args, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
        // A property arrives in a variant, so the expectation is wrapped the same way. For IsMFA
        // the args [1] lose their brackets and become [{"signature":"i","value":1}], which works
        // because a property's rule has exactly one argument.
        if (vorlix::test_daemon::is_property(t.member))
            expected = R"([{"signature":")" + std::string(vorlix::json_member_text(value, "signature")) +
                       R"(","value":)" + expected.substr(1, expected.size() - 2) + "}]";
        vorlix::json_parse_result wanted = vorlix::parse_json(expected.c_str());
        vorlix::json_parse_result got = vorlix::parse_json(args_of(answer).c_str());
        ASSERT_TRUE(got.value) << args_of(answer);
        // Compares the parsed values, so the order of keys and the spacing of the texts play no
        // part.
        EXPECT_TRUE(json_object_equal(wanted.value.get(), got.value.get())) << expected << " != " << args_of(answer);
        EXPECT_EQ(record.text("reply"), "value");
    }
}

TEST_F(daemon_test, scripted_delay_keeps_the_daemon_serving)
{
    test_daemon daemon(alice_scenario(R"("replies": {"Start": {"delay_ms": 300}})"));
    client c;
    std::string path = first_string(c.manager("Authenticate", "sii", "alice", 1, 0));
    c.listen(daemon.unique_name(), path);

    bool started = false;
    sd_bus_slot *raw = nullptr;
    // Sent asynchronously because a blocking Start would hold the client for 300 ms, leaving no
    // chance to see whether other calls are served meanwhile.
    ASSERT_GE(sd_bus_call_method_async(
                  c.bus(), &raw, daemon_name, path.c_str(), session_interface, "Start",
                  [](sd_bus_message *, void *userdata, sd_bus_error *) {
                      *static_cast<bool *>(userdata) = true;
                      return 0;
                  },
                  &started, "ii", -1, 30),
              0);
    // Owns the slot until the end of the test; releasing it earlier would cancel the call and its
    // callback.
    vorlix::slot_ptr pending(raw);
    EXPECT_EQ(args_of(c.session(path, "GetResult")), "[1]");  // answered meanwhile
    EXPECT_FALSE(started);
    // take_status processes the connection, so the callback for Start's reply also runs in here
    // and sets started.
    EXPECT_EQ(c.take_status(1), (statuses{{-1, 7, "Password"}}));  // after the late reply
    EXPECT_TRUE(started);

    daemon_record call = daemon.wait_for("Start");
    EXPECT_EQ(call.number("delay_ms"), 300);
    std::vector<daemon_record> all = daemon.records();
    // A reply's line names the call it answers in reply_to, so the right one is found even though
    // the reply to GetResult was recorded first.
    auto reply_of = std::find_if(all.begin(), all.end(), [&](const daemon_record &r) {
        return r.kind == "reply" && r.number("reply_to") == call.seq;
    });
    ASSERT_NE(reply_of, all.end());
    EXPECT_GE(reply_of->time_us - call.time_us, 300000);
    EXPECT_EQ(trace(daemon, call.seq),
              (std::vector<std::string>{"method:Start", "method:GetResult", "reply:GetResult", "reply:Start",
                                        "signal:-1,7,Password"}));
}

// A rule with a count applies that many times and then gives way to the next rule for the member,
// or to the default behaviour when none is left. A rule with a path leaves other sessions alone.
TEST_F(daemon_test, scripted_no_reply_and_count)
{
    test_daemon daemon(alice_scenario(R"("replies": {
        "GetResult": {"no_reply": true, "count": 1},
        "PreOneKeyLogin": [{"value": {"signature": "s", "args": ["/first"]}, "count": 1},
                           {"error": {"name": "org.vorlix.tavu.Error.Busy"}, "count": 1}],
        "Prompt": {"path": "/org/vorlix/tavu/Authenticate1/Session2", "value": {"signature": "s", "args": ["Second"]}}})"));
    client c;
    std::string first = first_string(c.manager("Authenticate", "sii", "alice", 1, 0));
    // The second attempt gets the path Session2, which the scripted Prompt is tied to, so the
    // order of these two calls matters.
    std::string second = first_string(c.manager("Authenticate", "sii", "alice", 1, 0));

    message_ptr call = c.new_call(daemon_name, first, session_interface, "GetResult");
    EXPECT_EQ(c.send(call, 300ms).error_name, "org.freedesktop.DBus.Error.Timeout");
    EXPECT_EQ(args_of(c.session(first, "GetResult")), "[1]");
    EXPECT_EQ(daemon.calls("GetResult").at(0).text("reply"), "no_reply");

    EXPECT_EQ(args_of(c.manager("PreOneKeyLogin", "i", 3)), R"(["/first"])");
    EXPECT_EQ(c.manager("PreOneKeyLogin", "i", 3).error_name, "org.vorlix.tavu.Error.Busy");
    // Both rules are used up, so the default answer, an empty string, returns.
    EXPECT_EQ(args_of(c.manager("PreOneKeyLogin", "i", 3)), R"([""])");

    EXPECT_EQ(args_of(c.get(first, session_interface, "Prompt")), R"([{"signature":"s","value":"Password"}])");
    EXPECT_EQ(args_of(c.get(second, session_interface, "Prompt")), R"([{"signature":"s","value":"Second"}])");
}

TEST_F(daemon_test, vanishing)
{
    struct case_ {
        const char *name;
        std::string scenario;
        std::function<reply(client &, test_daemon &, const std::string &)> act;
    } cases[] = {
        {"a scripted vanish", alice_scenario(R"("replies": {"End": {"vanish": true}})"),
         [](client &c, test_daemon &, const std::string &path) { return c.session(path, "End", "i", -1); }},
        {"the control interface", alice_scenario(),
         [](client &c, test_daemon &d, const std::string &) {
             return c.call(d.unique_name().c_str(), "/org/vorlix/tavu/Test", "org.vorlix.tavu.Test1", "Vanish");
         }},
        {"SIGKILL", alice_scenario(),
         [](client &c, test_daemon &d, const std::string &path) {
             d.kill();
             return c.session(path, "GetResult");
         }},
    };
    for (const case_ &t : cases) {
        SCOPED_TRACE(t.name);
        test_daemon daemon(t.scenario);
        client c;
        std::string path = first_string(c.manager("Authenticate", "sii", "alice", 1, 0));
        reply answer = t.act(c, daemon, path);
        EXPECT_FALSE(answer.ok());
        // The bus gives up a connection's names when it closes, so an empty owner shows that the
        // daemon has really left the bus.
        EXPECT_EQ(c.owner_of(daemon_name), "");
        // A daemon that vanishes by script or by request exits with 0. One ended by SIGKILL has no
        // exit code of its own, so that case is left out.
        if (std::string(t.name) != "SIGKILL") {
            EXPECT_EQ(daemon.wait_exit(), std::optional<int>(0));
        }
    }
}

// ---- status scripts ------------------------------------------------------

TEST_F(daemon_test, status_scripts)
{
    // "extend" adds to the default signals, while "replace" or a bare list takes their place. The
    // suffix ":-1" limits an event to calls made with that type.
    test_daemon daemon(alice_scenario(R"("status": {
        "start": {"extend": [{"type": 2, "code": 5, "msg": {"flag": 2, "code": 3, "msg": "{\"subcode\": 2}"},
                              "delay_ms": 20, "repeat": 3, "interval_ms": 40}]},
        "token_bad:-1": [{"code": 2, "msg": "a"}, {"code": 3, "msg": "b"}, {"code": 1, "msg": "c"}],
        "token_ok": {"replace": [{"type": 1, "code": 0, "delay_ms": 50}]}})"));
    client c;
    std::string path = first_string(c.manager("Authenticate", "sii", "alice", 1, 0));
    c.listen(daemon.unique_name(), path);

    // Tips scroll while the prompt is open, each at its time after the reply.
    c.session(path, "Start", "ii", -1, 30);
    // The scripted msg is an object and is sent as compact JSON text; the string nested in it is
    // kept exactly, including its space.
    const status_signal tip{2, 5, R"({"flag":2,"code":3,"msg":"{\"subcode\": 2}"})"};
    EXPECT_EQ(c.take_status(4), (statuses{{-1, 7, "Password"}, tip, tip, tip}));
    daemon_record replied = daemon.wait_for([](const daemon_record &r) { return r.kind == "reply" && r.member == "Start"; });
    std::vector<daemon_record> sent = daemon.signals();
    ASSERT_EQ(sent.size(), 4u);
    // The tips are due 20, 60 and 100 ms after the reply. Only the lower bound is checked, since a
    // busy machine may send them later.
    for (std::size_t k = 1; k < 4; ++k)
        EXPECT_GE(sent[k].time_us - replied.time_us, static_cast<int64_t>(20000 + 40000 * (k - 1))) << k;

    // A burst replaces the default reaction, its signals back to back.
    c.send_token(path, -1, "wrong");
    EXPECT_EQ(c.take_status(3), (statuses{{-1, 2, "a"}, {-1, 3, "b"}, {-1, 1, "c"}}));
    sent = daemon.signals();
    ASSERT_EQ(sent.size(), 7u);
    // Sequence numbers 2 apart for the first and third signal mean that nothing was recorded
    // between them except the second.
    EXPECT_EQ(sent[6].seq - sent[4].seq, 2);

    c.send_token(path, -1, "pw");
    // The replacement names only type 1, so the usual {-1, 0} of a success does not appear.
    EXPECT_EQ(c.take_status(1), (statuses{{1, 0, ""}}));
}

// Signals planned for Start's arrival go out before its reply, also a late
// one; copies that are not recorded are sent all the same, back to back and
// in order, before what follows them.
TEST_F(daemon_test, signals_when_start_arrives)
{
    test_daemon daemon(alice_scenario(R"("replies": {"Start": {"delay_ms": 100}},
        "status": {"start_received": [{"type": 2, "code": 5, "msg": "tip", "repeat": 2000, "recorded": false},
                                      {"type": 2, "code": 5, "msg": "last"}]})"));
    client c;
    std::string path = first_string(c.manager("Authenticate", "sii", "alice", 1, 0));
    c.listen(daemon.unique_name(), path);
    // Nothing is outstanding here, so the next line of the record, that of Start, gets this
    // number.
    const int64_t from = daemon.records().back().seq + 1;
    c.session(path, "Start", "ii", -1, 30);
    statuses expected(2000, {2, 5, "tip"});
    expected.push_back({2, 5, "last"});
    expected.push_back({-1, 7, "Password"});
    EXPECT_EQ(c.take_status(expected.size()), expected);
    // The 2000 unrecorded copies reached the client above but leave no line here; only "last"
    // stands between the call and its reply.
    EXPECT_EQ(trace(daemon, from),
              (std::vector<std::string>{"method:Start", "signal:2,5,last", "reply:Start", "signal:-1,7,Password"}));
}

// End(-1) cancels what is pending for the whole session, including a signal of type 2, and then
// brings its own scripted reaction.
TEST_F(daemon_test, end_cancels_pending_signals)
{
    test_daemon daemon(alice_scenario(R"("status": {
        "start": {"extend": [{"type": 2, "code": 5, "msg": "late", "delay_ms": 200}]},
        "end:-1": [{"type": -1, "code": 6, "msg": "ended"}]})"));
    client c;
    std::string path = first_string(c.manager("Authenticate", "sii", "alice", 1, 0));
    c.listen(daemon.unique_name(), path);
    c.session(path, "Start", "ii", -1, 30);
    EXPECT_EQ(c.take_status(1), (statuses{{-1, 7, "Password"}}));
    c.session(path, "End", "i", -1);
    // Asks for one signal more than expected, so that the wait lasts the full 400 ms and goes past
    // the moment at which the cancelled signal was due, 200 ms after Start.
    EXPECT_EQ(c.take_status(2, 400ms), (statuses{{-1, 6, "ended"}}));
    EXPECT_EQ(daemon.signals().size(), 2u);
}

TEST_F(daemon_test, control_interface_emits_from_the_daemon)
{
    test_daemon daemon(alice_scenario());
    client c;
    // No such session was created: the control interface sends from whatever path it is given.
    const std::string path = "/org/vorlix/tavu/Authenticate1/Session9";
    c.listen(daemon.unique_name(), path);
    daemon.emit(path, 2, 5, "tip");
    EXPECT_EQ(c.take_status(1), (statuses{{2, 5, "tip"}}));
    EXPECT_EQ(trace(daemon), (std::vector<std::string>{"control:Emit", "signal:2,5,tip", "reply:Emit"}));
    // Control calls have a kind of their own and are not among calls(), so a test that counts the
    // contract's calls is not disturbed by its own commands.
    EXPECT_TRUE(daemon.calls().empty());
}

// Each scenario has one mistake, and the runner must throw with the daemon's message in it. The
// expected parts include the place in the scenario, such as users.a.factors[0], where the message
// gives one.
TEST_F(daemon_test, bad_scenarios_fail_at_start)
{
    struct case_ {
        const char *scenario;
        const char *message_part;
    } cases[] = {
        {"not json", "not JSON"},
        {R"({"usrs": {}})", R"(top level: unknown key "usrs")"},
        {R"({"users": {"a": {"factors": [{"priority": 1}]}}})", "users.a.factors[0]: a factor needs a type"},
        {R"({"users": {"a": {"limits": {"pin": {}}}}})", R"("pin" is not an authentication type)"},
        {R"({"replies": {"Nope": {"no_reply": true}}})", "replies.Nope: not a member"},
        {R"({"replies": {"Start": {"no_reply": true, "vanish": true}}})", "exclude each other"},
        {R"({"replies": {"Start": {"value": {"signature": "i", "args": []}}}})", "1 complete types but 0 args"},
        {R"({"replies": {"Prompt": {"value": {"signature": "ss", "args": ["a", "b"]}}}})", "one complete type"},
        {R"({"replies": {"Start": {"value": {"signature": "h", "args": [0]}}}})", "descriptors cannot be scripted"},
        {R"({"replies": {"End": {"error": {"name": "nodots"}}}})", "not an error name"},
        {R"({"status": {"begin": []}})", R"(unknown event "begin")"},
        {R"({"status": {"start": [{"type": 1}]}})", "a signal needs a code"},
        {R"({"sessions": [{"path": "no/slash"}]})", "not an object path"},
    };
    for (const case_ &t : cases) {
        SCOPED_TRACE(t.scenario);
        try {
            test_daemon daemon(t.scenario);
            // Reached only if the constructor did not throw. It records a failure and goes on, so
            // the remaining scenarios are still tried.
            ADD_FAILURE() << "the daemon started";
        } catch (const std::runtime_error &failure) {
            EXPECT_THAT(failure.what(), HasSubstr(t.message_part));
        }
    }
}

// ---- the runner ----------------------------------------------------------

TEST_F(daemon_test, runner_reports_a_daemon_that_crashed)
{
    // The failure comes from the runner's destructor, so the daemon has to live and end inside
    // this block for it to be caught. 137 is 128 plus 9, the number of SIGKILL.
    EXPECT_NONFATAL_FAILURE(
        {
            // Killed behind the runner's back, as a crash would end it.
            test_daemon daemon(R"({})");
            ::kill(daemon.pid(), SIGKILL);
            while (daemon.running())
                std::this_thread::sleep_for(1ms);
        },
        "the test daemon ended with 137");
}

TEST(test_daemon_runner, daemon_ends_cleanly_when_the_bus_goes_first)
{
    // Declared outside the block so that the daemon outlives its bus, the reverse of the order the
    // fixture gives. Losing the bus must count as a normal end, with exit code 0 and
    // "disconnected" as the last line.
    std::optional<test_daemon> daemon;
    {
        vorlix::test::private_bus bus;
        daemon.emplace(R"({})");
    }
    EXPECT_EQ(daemon->wait_exit(), std::optional<int>(0)) << daemon->err();
    EXPECT_EQ(daemon->records().back().kind, "disconnected");
}

TEST(test_daemon_runner, refuses_to_start_without_a_private_bus)
{
    // Without this variable sd-bus falls back to the machine's real system bus. The runner has to
    // refuse, so that a test daemon never claims its names there.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_THROW(test_daemon daemon, std::runtime_error);
}

}  // namespace
