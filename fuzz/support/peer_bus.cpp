// SPDX-License-Identifier: LGPL-2.1-or-later
#include "fuzz/support/peer_bus.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <mutex>
#include <thread>

#include "fuzz/support/fuzz.hpp"

namespace vorlix::fuzz {
namespace {

// Joins an sd-bus client and an sd-bus server by a socket pair inside one process. The first use
// of the_peer builds both and starts a detached thread that runs serve; method calls arriving
// there pass through on_server_message to the handler set by serve_calls. The client end has no
// thread: its caller moves it along with drain_client or a blocking call such as sync_with_peer.
// The handler is shared between the threads and guarded by the peer's mutex.
constexpr char barrier_interface[] = "org.vorlix.fuzz.Peer";

struct peer {
    sd_bus *client = nullptr;
    sd_bus *server = nullptr;
    std::mutex lock;
    call_handler handler;
    std::thread thread;
    // Starts far above the low numbers sd-bus counts through for messages it sends itself; the
    // first sealed message gets 1073741825.
    uint64_t cookie = 1u << 30;
};

int on_server_message(sd_bus_message *message, void *userdata, sd_bus_error *)
{
    auto *self = static_cast<peer *>(userdata);
    if (!sd_bus_message_is_method_call(message, nullptr, nullptr))
        return 0;
    // Answered before the handler is looked up, so the barrier works whatever script is installed.
    if (sd_bus_message_is_method_call(message, barrier_interface, "Sync")) {
        sd_bus_reply_method_return(message, "");
        return 1;
    }
    // Copied under the lock but called without it, so a handler may itself call serve_calls
    // without a deadlock.
    call_handler handler;
    {
        std::lock_guard held(self->lock);
        handler = self->handler;
    }
    if (handler)
        handler(message);
    else
        sd_bus_reply_method_errorf(message, "org.vorlix.fuzz.Error.NoScript", "no script");
    // A nonzero result ends sd-bus's own processing, so a call the handler leaves unanswered gets
    // no automatic error reply.
    return 1;
}

void serve(peer *self)
{
    for (;;) {
        int status = sd_bus_process(self->server, nullptr);
        if (status < 0)
            return;  // the client end went away at exit
        if (status > 0)
            continue;
        // Waits at most one second (the unit is microseconds); a timeout or EINTR just leads back
        // to processing.
        const int waited = sd_bus_wait(self->server, 1'000'000);
        if (waited < 0 && waited != -EINTR)
            return;
    }
}

// libFuzzer's timer sends SIGALRM every few seconds; a thread of its own
// takes that signal, so that the inputs, not the timer, decide what the
// module does. VORLIX_FUZZ_SIGNALS=1 does the opposite: the fuzz thread
// gets a signal with a handler every 100 microseconds, which once made the
// module's synchronous bus calls fail with EINTR (they now hold the
// thread's signals back while they wait).
void on_signal(int) {}

void keep_timer_signal_away()
{
    const char *signals = std::getenv("VORLIX_FUZZ_SIGNALS");
    if (signals && std::strcmp(signals, "1") == 0) {
        // No SA_RESTART among the flags, so an interrupted blocking call can return EINTR instead
        // of resuming.
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigaction(SIGUSR1, &action, nullptr);
        // pthread_self is evaluated here, on the creating thread, so the signals go to whichever
        // thread first used the peer.
        std::thread([fuzz_thread = pthread_self()] {
            for (;;) {
                pthread_kill(fuzz_thread, SIGUSR1);
                usleep(100);
            }
        }).detach();
        return;
    }
    // Created before SIGALRM is blocked below, because a new thread inherits its creator's mask;
    // the other way round this one could not take the signal either.
    std::thread([] {
        for (;;)
            pause();
    }).detach();
    sigset_t timer;
    sigemptyset(&timer);
    sigaddset(&timer, SIGALRM);
    FUZZ_REQUIRE(pthread_sigmask(SIG_BLOCK, &timer, nullptr) == 0);
}

peer &the_peer()
{
    // Allocated and not deleted, since the detached thread uses it until the process ends.
    static peer *self = [] {
        keep_timer_signal_away();
        auto *made = new peer;
        int ends[2];
        FUZZ_REQUIRE(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
        sd_id128_t id;
        FUZZ_REQUIRE(sd_id128_randomize(&id) >= 0);
        FUZZ_REQUIRE(sd_bus_new(&made->server) >= 0);
        FUZZ_REQUIRE(sd_bus_set_fd(made->server, ends[1], ends[1]) >= 0);
        FUZZ_REQUIRE(sd_bus_set_server(made->server, 1, id) >= 0);
        // Both ends must agree to pass descriptors, or the pipe of SetTokenByFD could not travel.
        FUZZ_REQUIRE(sd_bus_negotiate_fds(made->server, 1) >= 0);
        FUZZ_REQUIRE(sd_bus_add_filter(made->server, nullptr, on_server_message, made) >= 0);
        FUZZ_REQUIRE(sd_bus_start(made->server) >= 0);
        FUZZ_REQUIRE(sd_bus_new(&made->client) >= 0);
        FUZZ_REQUIRE(sd_bus_set_fd(made->client, ends[0], ends[0]) >= 0);
        FUZZ_REQUIRE(sd_bus_negotiate_fds(made->client, 1) >= 0);
        FUZZ_REQUIRE(sd_bus_start(made->client) >= 0);
        // Started last: an sd_bus object is not made for concurrent use, so the server must be
        // fully set up before serve touches it.
        made->thread = std::thread(serve, made);
        made->thread.detach();
        return made;
    }();
    return *self;
}

}  // namespace

sd_bus *peer_client()
{
    return the_peer().client;
}

void serve_calls(call_handler handler)
{
    peer &self = the_peer();
    std::lock_guard held(self.lock);
    self.handler = std::move(handler);
}

sd_bus_message *new_signal(const char *path, const char *interface, const char *member)
{
    sd_bus_message *message = nullptr;
    FUZZ_REQUIRE(sd_bus_message_new_signal(peer_client(), &message, path, interface, member) >= 0);
    return message;
}

sd_bus_message *new_method_return()
{
    // A call of our own, never sent, stands for the one that is answered.
    sd_bus_message *call = nullptr;
    FUZZ_REQUIRE(sd_bus_message_new_method_call(peer_client(), &call, "org.vorlix.tavu.Authenticate1", "/fuzz",
                                                barrier_interface, "Reply") >= 0);
    // sd-bus builds a reply only to a sealed call, whose cookie the reply refers to.
    seal(call);
    sd_bus_message *reply = nullptr;
    FUZZ_REQUIRE(sd_bus_message_new_method_return(call, &reply) >= 0);
    sd_bus_message_unref(call);
    return reply;
}

void seal(sd_bus_message *message)
{
    peer &self = the_peer();
    FUZZ_REQUIRE(sd_bus_message_seal(message, ++self.cookie, 0) >= 0);
    // Reading starts again at the first argument; sealing has to come first.
    FUZZ_REQUIRE(sd_bus_message_rewind(message, 1) >= 0);
}

void drain_client()
{
    // The bound turns a connection that keeps producing work into a reported failure instead of a
    // hang.
    for (int rounds = 0; rounds < 1000; ++rounds) {
        int status = sd_bus_process(peer_client(), nullptr);
        FUZZ_REQUIRE(status >= 0);
        if (status == 0)
            return;
    }
    FUZZ_REQUIRE(!"the module's connection never ran dry");
}

// The server takes messages in order, so the reply to Sync proves that earlier calls were handled.
// Their replies may still be queued on the client, which is why drain_client follows when their
// handlers must run.
void sync_with_peer()
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    int status = sd_bus_call_method(peer_client(), "org.vorlix.tavu.Authenticate1", "/fuzz", barrier_interface,
                                    "Sync", &error, &reply, "");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    FUZZ_REQUIRE(status >= 0);
}

std::string read_frame(int fd)
{
    uint32_t header = 0;
    if (read(fd, &header, sizeof header) != sizeof header)
        return "<short frame>";
    std::string text(ntohl(header), '\0');
    std::size_t got = 0;
    // A pipe may deliver the text in pieces. With a header of 5 and reads of 3 and 2 bytes, got
    // goes 0, 3, 5; a length of 0 skips the loop and gives an empty text.
    while (got < text.size()) {
        ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n <= 0)
            return "<short frame>";
        got += static_cast<std::size_t>(n);
    }
    return text;
}

}  // namespace vorlix::fuzz
