// SPDX-License-Identifier: LGPL-2.1-or-later
#include "core/event_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>

#include <systemd/sd-bus.h>

#include "common/thread.hpp"
#include "core/context.hpp"
#include "core/log.hpp"

namespace {

void wake_up(auth_loop &loop)
{
    const uint64_t one = 1;
    (void)!write(loop.wake.get(), &one, sizeof one);
}

// The loop whose connection the calling thread has borrowed, if any: work
// that runs with it may ask for the connection again.
thread_local const auth_loop *borrowed_loop = nullptr;

bool has_connection(const auth_loop &loop)
{
    return pthread_equal(loop.owner, pthread_self()) || borrowed_loop == &loop;
}

// The connection lent to the calling thread for its scope, which the loop
// had left to sleep; given back, and the loop woken, at the end.
class lent_connection {
public:
    explicit lent_connection(auth_loop &loop) : loop_(loop) { borrowed_loop = &loop; }
    ~lent_connection()
    {
        borrowed_loop = nullptr;
        {
            vorlix::mutex_guard held(loop_.lock);
            loop_.lent = false;
            pthread_cond_broadcast(&loop_.changed);
        }
        wake_up(loop_);
    }
    lent_connection(const lent_connection &) = delete;
    lent_connection &operator=(const lent_connection &) = delete;

private:
    auth_loop &loop_;
};

// The loop's thread asleep for its scope: its connection may be lent
// meanwhile. At the end it waits until the connection is back, also when
// the host cancels the thread in poll.
class sleeping_loop {
public:
    explicit sleeping_loop(auth_loop &loop) : loop_(loop)
    {
        vorlix::mutex_guard held(loop_.lock);
        loop_.sleeping = true;
    }
    ~sleeping_loop()
    {
        vorlix::mutex_guard held(loop_.lock);
        loop_.sleeping = false;
        while (loop_.lent)
            pthread_cond_wait(&loop_.changed, &loop_.lock);
    }
    sleeping_loop(const sleeping_loop &) = delete;
    sleeping_loop &operator=(const sleeping_loop &) = delete;

private:
    auth_loop &loop_;
};

enum class connection_use { refused, busy, borrowed };

// Lends the connection to the calling thread when the loop sleeps and no
// other thread has it.
connection_use borrow_connection(auth_loop &loop)
{
    vorlix::mutex_guard held(loop.lock);
    if (loop.closed || loop.refusing)
        return connection_use::refused;
    if (!loop.sleeping || loop.lent)
        return connection_use::busy;
    loop.lent = true;
    return connection_use::borrowed;
}

// Hands work to the loop's thread and waits until it ran; false when the
// loop closed or refused it first. The job lives on this thread's stack
// while the loop may run it, so this wait is never cancelled.
bool hand_to_loop(auth_loop &loop, const std::function<void()> &work)
{
    vorlix::cancellation_scope job_in_use(vorlix::cancellation_scope::waits::not_cancellable);
    auth_loop::job job{work};
    vorlix::mutex_guard held(loop.lock);
    if (loop.closed || loop.refusing)
        return false;
    loop.jobs.push_back(&job);
    wake_up(loop);
    while (!job.done && !loop.closed && !loop.refusing)
        pthread_cond_wait(&loop.changed, &loop.lock);
    return job.done;
}

uint64_t now_usec()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

auth_loop::auth_loop() : wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), owner(pthread_self()) {}

auth_loop::~auth_loop()
{
    pthread_cond_destroy(&changed);
    pthread_mutex_destroy(&lock);
}

namespace vorlix {

bool open_loop(auth_ctx *ctx)
{
    auto *loop = new (std::nothrow) auth_loop;
    if (!loop || !loop->wake) {
        delete loop;
        return false;
    }
    module_state(ctx).loop = loop;
    return true;
}

void close_loop(auth_ctx *ctx)
{
    auth_loop *loop = module_state(ctx).loop;
    if (!loop)
        return;
    std::size_t dropped = 0, dropped_bytes = 0;
    {
        mutex_guard held(loop->lock);
        if (loop->closed)
            return;
        loop->closed = true;
        loop->jobs.clear();
        loop->signals.clear();
        std::swap(dropped, loop->dropped);
        std::swap(dropped_bytes, loop->dropped_bytes);
        pthread_cond_broadcast(&loop->changed);
    }
    if (dropped)
        pam_syslog(ctx->pamh, LOG_WARNING, "dropped %zu Status signals (%zu bytes of text) that came while a call waited",
                   dropped, dropped_bytes);
}

void release_loop(auth_ctx *ctx)
{
    delete module_state(ctx).loop;
    module_state(ctx).loop = nullptr;
}

void refuse_handed_work(auth_ctx *ctx)
{
    auth_loop *loop = module_state(ctx).loop;
    if (!loop)
        return;
    mutex_guard held(loop->lock);
    loop->refusing = true;
    loop->jobs.clear();
    pthread_cond_broadcast(&loop->changed);
}

void accept_handed_work(auth_ctx *ctx)
{
    auth_loop *loop = module_state(ctx).loop;
    if (!loop)
        return;
    mutex_guard held(loop->lock);
    loop->refusing = false;
}

bool run_on_loop(auth_ctx *ctx, const std::function<void()> &work)
{
    auth_loop *loop = module_state(ctx).loop;
    if (!loop || has_connection(*loop)) {
        work();
        return true;
    }
    switch (borrow_connection(*loop)) {
    case connection_use::refused:
        return false;
    case connection_use::busy:
        return hand_to_loop(*loop, work);
    case connection_use::borrowed:
        break;
    }
    lent_connection lent(*loop);
    work();
    return true;
}

void run_loop_jobs(auth_ctx *ctx)
{
    auth_loop *loop = module_state(ctx).loop;
    if (!loop)
        return;
    for (;;) {
        auth_loop::job *job = nullptr;
        {
            mutex_guard held(loop->lock);
            if (loop->jobs.empty())
                return;
            job = loop->jobs.front();
            loop->jobs.pop_front();
        }
        job->work();
        mutex_guard held(loop->lock);
        job->done = true;
        pthread_cond_broadcast(&loop->changed);
    }
}

void wait_on_loop(auth_ctx *ctx, const std::function<bool()> &ready)
{
    auth_loop *loop = module_state(ctx).loop;
    if (!loop)
        return;
    mutex_guard held(loop->lock);
    cancellation_point waiting;
    while (!ready() && !loop->closed && !loop->refusing)
        pthread_cond_wait(&loop->changed, &loop->lock);
}

void notify_loop(auth_ctx *ctx)
{
    auth_loop *loop = module_state(ctx).loop;
    if (!loop)
        return;
    mutex_guard held(loop->lock);
    pthread_cond_broadcast(&loop->changed);
}

namespace {

// How many Status signals may wait, and how many bytes of their texts,
// while a call waits for its reply. The notes take at most their share, so
// that a flood of them leaves the room to the signals that may decide the
// attempt, which come after them as often as not.
constexpr std::size_t max_queued = 1024;
constexpr std::size_t max_queued_bytes = 1u << 20;
constexpr std::size_t max_queued_notes = 64;
constexpr std::size_t max_queued_note_bytes = 256u << 10;

// A Status signal's type (-1: the whole session), code and text size.
struct status_facts {
    int32_t type = 0;
    int32_t code = 0;
    std::size_t bytes = 0;
};

// Reads what the queue needs of a signal and puts the signal back as it
// came, for its handler. sd_bus_message_read's status: positive when the
// body is "iis" (0 also means it is not).
int read_status_facts(sd_bus_message *signal, status_facts &facts)
{
    const char *text = nullptr;
    const int status = sd_bus_message_read(signal, "iis", &facts.type, &facts.code, &text);
    sd_bus_message_rewind(signal, 1);
    if (status > 0)
        facts.bytes = std::strlen(text);
    return status;
}

// What a signal is to the attempt, as the session's machine (flow/sfa.cpp,
// flow/mfa.cpp) will handle it:
// - ends: the attempt ends there, whatever came before, and nothing after
//   it is ever handled: the session's success; the session's failure in a
//   single-factor session, a factor's failure in a multi-factor one;
// - moves: it may decide or move the attempt (a prompt, a factor's
//   success), or shapes the failure message (the first method failures of
//   a single-factor session, as many as are recorded);
// - note: it shows a text or does nothing, so dropping it changes no
//   outcome: tips, progress, the codes that are ignored, and the rest.
enum class weight { ends, moves, note };

bool multi_factor(const auth_ctx *ctx)
{
    return ctx->factors && ctx->factors->is_mfa;
}

weight weigh(const auth_ctx *ctx, const auth_loop &loop, const status_facts &facts)
{
    const bool whole = facts.type == -1;
    if (multi_factor(ctx)) {
        switch (facts.code) {
        case 0:
            return whole ? weight::ends : weight::moves;
        case 1:
            return whole ? weight::note : weight::ends;
        case 7:
            return whole ? weight::note : weight::moves;
        default:
            return weight::note;
        }
    }
    switch (facts.code) {
    case 0:
        return whole ? weight::ends : weight::note;
    case 1:
        if (whole)
            return weight::ends;
        return ctx->failed_count + loop.queued_failures < VORLIX_LIMIT_SLOTS ? weight::moves : weight::note;
    case 7:
        return whole ? weight::moves : weight::note;
    default:
        return weight::note;
    }
}

bool has_room(const auth_loop &loop, const status_facts &facts, bool note)
{
    if (loop.signals.size() >= max_queued || facts.bytes > max_queued_bytes - loop.queued_bytes)
        return false;
    return !note || (loop.queued_notes < max_queued_notes &&
                     facts.bytes <= max_queued_note_bytes - loop.queued_note_bytes);
}

enum class queued { yes, dropped, overflow };

// Under the loop's lock.
queued enqueue(auth_loop &loop, sd_bus_message *signal, const status_facts &facts, weight kind, bool mfa)
{
    const bool note = kind == weight::note;
    if (!has_room(loop, facts, note)) {
        if (!note) {
            // What cannot wait may decide: following the daemon is over.
            loop.queue_ended = true;
            return queued::overflow;
        }
        ++loop.dropped;
        loop.dropped_bytes += facts.bytes;
        return queued::dropped;
    }
    const bool recorded_failure = kind == weight::moves && !mfa && facts.code == 1;
    loop.signals.push_back({handle<sd_bus_message, sd_bus_message_unref>(sd_bus_message_ref(signal)), facts.bytes,
                            note, recorded_failure});
    loop.queued_bytes += facts.bytes;
    if (note) {
        ++loop.queued_notes;
        loop.queued_note_bytes += facts.bytes;
    }
    if (recorded_failure)
        ++loop.queued_failures;
    loop.queue_ended = kind == weight::ends;
    return queued::yes;
}

// Queues signal as kind says (the Status signals are weighed under the
// loop's lock, where the failures already queued are counted).
void queue_weighed(auth_ctx *ctx, sd_bus_message *signal, const status_facts &facts, std::optional<weight> kind)
{
    auth_loop *loop = module_state(ctx).loop;
    if (!loop)
        return;
    queued outcome;
    {
        mutex_guard held(loop->lock);
        if (loop->closed || loop->queue_ended)
            return;
        outcome = enqueue(*loop, signal, facts, kind ? *kind : weigh(ctx, *loop, facts), multi_factor(ctx));
    }
    if (outcome == queued::overflow) {
        pam_syslog(ctx->pamh, LOG_ERR,
                   "more than %zu Status signals (or %zu bytes of text) came while a call waited: the attempt ends",
                   max_queued, max_queued_bytes);
        decide(ctx, PAM_ABORT);
    }
}

}  // namespace

int queue_signal(sd_bus_message *signal, void *userdata, sd_bus_error *)
{
    auto *ctx = static_cast<auth_ctx *>(userdata);
    status_facts facts;
    // A body that is not "iis" decides nothing, and its size is unknown:
    // it goes no further, with the line its handler would write.
    const int status = read_status_facts(signal, facts);
    if (status <= 0) {
        debug_log(ctx->pamh, "[DEBUG] signal callback error :%s", std::strerror(status < 0 ? -status : ENODATA));
        return 0;
    }
    queue_weighed(ctx, signal, facts, std::nullopt);
    return 0;
}

int queue_bus_signal(sd_bus_message *signal, void *userdata, sd_bus_error *)
{
    // Only the bus itself sends as "org.freedesktop.DBus"; a peer's copy of
    // its signal (a unicast one passes the match) is left out here, as its
    // handler would leave it out, so that a flood of copies costs nothing.
    const char *sender = sd_bus_message_get_sender(signal);
    if (sender && std::strcmp(sender, "org.freedesktop.DBus") == 0)
        queue_weighed(static_cast<auth_ctx *>(userdata), signal, status_facts{}, weight::moves);
    return 0;
}

void set_queued_signal_handler(auth_ctx *ctx, sd_bus_message_handler_t handler)
{
    if (auth_loop *loop = module_state(ctx).loop)
        loop->signal_handler = handler;
}

bool handle_queued_signal(auth_ctx *ctx)
{
    auth_loop *loop = module_state(ctx).loop;
    if (!loop)
        return false;
    handle<sd_bus_message, sd_bus_message_unref> signal;
    {
        mutex_guard held(loop->lock);
        if (loop->signals.empty())
            return false;
        auth_loop::queued_signal &oldest = loop->signals.front();
        loop->queued_bytes -= oldest.bytes;
        if (oldest.note) {
            --loop->queued_notes;
            loop->queued_note_bytes -= oldest.bytes;
        }
        if (oldest.recorded_failure)
            --loop->queued_failures;
        signal = std::move(oldest.message);
        loop->signals.pop_front();
    }
    if (loop->signal_handler)
        loop->signal_handler(signal.get(), ctx, nullptr);
    return true;
}

void mark_verification_start(auth_ctx *ctx)
{
    if (auth_loop *loop = module_state(ctx).loop)
        loop->verification_start = now_usec();
}

void wake_loop(auth_ctx *ctx)
{
    auth_loop *loop = module_state(ctx).loop;
    if (loop && !pthread_equal(loop->owner, pthread_self()))
        wake_up(*loop);
}

int wait_loop(auth_ctx *ctx, uint64_t max_usec)
{
    auth_loop *loop = module_state(ctx).loop;
    int events = sd_bus_get_events(ctx->bus);
    if (events < 0)
        return events;
    uint64_t until = 0;
    int status = sd_bus_get_timeout(ctx->bus, &until);
    if (status < 0)
        return status;
    uint64_t wait_usec = max_usec;
    if (until != UINT64_MAX) {
        uint64_t now = now_usec();
        wait_usec = until <= now ? 0 : std::min(until - now, max_usec);
    }

    pollfd fds[2] = {{sd_bus_get_fd(ctx->bus), static_cast<short>(events), 0}, {loop->wake.get(), POLLIN, 0}};
    const timespec timeout{static_cast<time_t>(wait_usec / 1000000u), static_cast<long>(wait_usec % 1000000u) * 1000};
    int error = 0;
    {
        sleeping_loop asleep(*loop);
        cancellation_point waiting;
        if (ppoll(fds, 2, wait_usec == UINT64_MAX ? nullptr : &timeout, nullptr) < 0)
            error = errno;
    }
    if (error != 0)
        return error == EINTR ? 0 : -error;
    if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        (void)!read(loop->wake.get(), &count, sizeof count);
    }
    return 1;
}

namespace {

// How long after a verification's Start the daemon's verdict may take
// beyond the time-out handed to it.
constexpr uint64_t verdict_margin_usec = 5'000'000;

// A daemon that prompts and then never gives its verdict must not hold the
// call for ever: a positive time-out, in milliseconds, and a margin bound
// the wait from each verification's Start (later factors too, which are
// started with -1). What 0 or a negative value means is the daemon's: the
// wait is then left to it. UINT64_MAX: no bound.
uint64_t verdict_bound_usec(int timeout)
{
    return timeout > 0 ? uint64_t(timeout) * 1000u + verdict_margin_usec : UINT64_MAX;
}

// Microseconds left until the verdict is overdue; UINT64_MAX without a
// bound, 0 once it has passed.
uint64_t until_verdict_overdue(const auth_loop &loop, uint64_t bound_usec)
{
    if (bound_usec == UINT64_MAX)
        return UINT64_MAX;
    const uint64_t due = loop.verification_start + bound_usec;
    const uint64_t now = now_usec();
    return due > now ? due - now : 0;
}

// One step of the loop's work: the token thread's jobs, then one queued
// signal or else one item of the connection. sd_bus_process's kind of
// status: positive when it did something, 0 when there was nothing to do.
int take_a_step(auth_ctx *ctx)
{
    run_loop_jobs(ctx);
    if (handle_queued_signal(ctx))
        return 1;
    sd_bus_message *unhandled = nullptr;
    const int status = sd_bus_process(ctx->bus, &unhandled);
    sd_bus_message_unref(unhandled);
    return status;
}

}  // namespace

void run_event_loop(auth_ctx *ctx, int timeout)
{
    debug_log(ctx->pamh, "start dbus loop, g_res: %d", current_result(ctx));
    const auth_loop &loop = *module_state(ctx).loop;
    const uint64_t bound_usec = verdict_bound_usec(timeout);
    while (current_result(ctx) == result_pending_value) {
        const uint64_t left = until_verdict_overdue(loop, bound_usec);
        if (left == 0) {
            pam_syslog(ctx->pamh, LOG_ERR, "no verdict from the authentication daemon within %lld ms",
                       static_cast<long long>(bound_usec / 1000));
            decide(ctx, PAM_ABORT);
            return;
        }
        int status = take_a_step(ctx);
        if (status < 0) {
            pam_syslog(ctx->pamh, LOG_ERR, "sd_bus_process failed: %s", std::strerror(-status));
            decide(ctx, PAM_ABORT);
            return;
        }
        if (status > 0)
            continue;
        status = wait_loop(ctx, left);
        if (status < 0) {
            pam_syslog(ctx->pamh, LOG_ERR, "sd_bus_wait failed: %s", std::strerror(-status));
            decide(ctx, PAM_ABORT);
            return;
        }
    }
}

}  // namespace vorlix
