// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/flow/flow_support.hpp"

#include "core/context.hpp"

#include <security/pam_appl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vorlix::test::flow {
namespace {

// The text the probe module (probe_module.c) shows to have the body run.
constexpr char probe_marker[] = "vorlix-flow-probe: run the body";

// Guards the list below, which every test and every handle of the process shares; readers get a
// copy made under the lock.
std::mutex shown_lock;
shown_texts shown_so_far;

// A null text is stored as "(null)", since a std::string must not be built from a null pointer.
void record(int style, const char *text)
{
    std::lock_guard held(shown_lock);
    shown_so_far.push_back({style, text ? text : "(null)"});
}

// State shared by the body double's thread and the test, all of it under lock. changed is
// signalled when a run begins, when it ends and when the gate opens. runs counts beginnings, so it
// can be 1 while running is still true. The gate starts open, so a run waits only after a test has
// closed it.
struct gate_state {
    std::mutex lock;
    std::condition_variable changed;
    bool open = true;
    int runs = 0;
    bool running = false;
    pid_t last_tid = 0;
    std::string prompt;
};

gate_state &gate()
{
    static gate_state state;
    return state;
}

struct probe_call {
    const std::function<void(pam_handle_t *)> *body;
    pam_handle_t *pamh;
};

// The probe's marker runs the body in place of being recorded, but only on a handle made with a
// probe_call; with null appdata it is recorded like other text. Responses stay null, so prompts
// are recorded without an answer.
int recording_conversation(int count, const pam_message **messages, pam_response **responses, void *appdata)
{
    *responses = nullptr;
    for (int i = 0; i < count; ++i) {
        const pam_message *message = messages[i];
        auto *probe = static_cast<probe_call *>(appdata);
        if (probe && message->msg_style == PAM_TEXT_INFO && message->msg &&
            std::strcmp(message->msg, probe_marker) == 0)
            (*probe->body)(probe->pamh);
        else
            record(message->msg_style, message->msg);
    }
    return PAM_SUCCESS;
}

}  // namespace

std::ostream &operator<<(std::ostream &out, const shown_text &shown)
{
    const char *style = shown.style == PAM_TEXT_INFO ? "TEXT_INFO" : shown.style == PAM_ERROR_MSG ? "ERROR_MSG" : "?";
    return out << "{" << style << "(" << shown.style << "), \"" << shown.text << "\"}";
}

shown_texts shown()
{
    std::lock_guard held(shown_lock);
    return shown_so_far;
}

void clear_shown()
{
    std::lock_guard held(shown_lock);
    shown_so_far.clear();
}

pam_response *record_send(auth_ctx *, const char *text, int style)
{
    record(style, text);
    return nullptr;
}

void *record_body(void *data)
{
    auto *ctx = static_cast<auth_ctx *>(data);
    gate_state &state = gate();
    std::unique_lock held(state.lock);
    ++state.runs;
    state.running = true;
    state.last_tid = static_cast<pid_t>(syscall(SYS_gettid));
    // Copied before the wait, so body_prompt gives the prompt as it was when the run began.
    state.prompt = ctx->prompt;
    state.changed.notify_all();
    // Waiting releases the lock, so the test can query the run or open the gate meanwhile.
    state.changed.wait(held, [&] { return state.open; });
    state.running = false;
    state.changed.notify_all();
    return nullptr;
}

// Leaves the gate as it is; only the count and the prompt are reset.
void reset_body_double()
{
    std::lock_guard held(gate().lock);
    gate().runs = 0;
    gate().prompt.clear();
}

int body_runs()
{
    std::lock_guard held(gate().lock);
    return gate().runs;
}

std::string body_prompt()
{
    std::lock_guard held(gate().lock);
    return gate().prompt;
}

// Needs no notification, because nothing waits for the gate to close. A run that has already
// passed its wait is not held back.
void close_body_gate()
{
    std::lock_guard held(gate().lock);
    gate().open = false;
}

void open_body_gate()
{
    std::lock_guard held(gate().lock);
    gate().open = true;
    gate().changed.notify_all();
}

bool wait_body_runs(int n, std::chrono::milliseconds timeout)
{
    gate_state &state = gate();
    std::unique_lock held(state.lock);
    return state.changed.wait_for(held, timeout, [&] { return state.runs >= n; });
}

// The kernel takes a thread's task away only after the thread library can
// join it, so a task that is gone is a thread that has ended.
bool wait_body_ended(std::chrono::milliseconds timeout)
{
    gate_state &state = gate();
    pid_t tid = 0;
    {
        std::unique_lock held(state.lock);
        if (!state.changed.wait_for(held, timeout, [&] { return state.runs > 0 && !state.running; }))
            return false;
        // The id is taken under the lock, and the polling below runs without it.
        tid = state.last_tid;
    }
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    // The second phase gets a full timeout of its own, so the whole call can take up to twice the
    // given time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (access(task.c_str(), F_OK) == 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

pam_handle::pam_handle(const std::string &service_text, void *appdata)
{
    write_file(dir_.file("vorlix-flow-test"), service_text);
    conversation_ = {recording_conversation, appdata};
    if (pam_start_confdir("vorlix-flow-test", "alice", &conversation_, dir_.path().c_str(), &pamh_) != PAM_SUCCESS)
        throw std::runtime_error("pam_start_confdir failed");
}

pam_handle::~pam_handle()
{
    if (pamh_)
        pam_end(pamh_, PAM_SUCCESS);
}

int inside_module_call(const std::function<void(pam_handle_t *)> &body)
{
    // The handle needs the probe's address before it exists itself, so pamh starts as null and is
    // filled in before pam_authenticate, the call during which the body runs.
    probe_call probe{&body, nullptr};
    pam_handle handle(std::string("auth required ") + VORLIX_FLOW_PROBE_MODULE + "\n", &probe);
    probe.pamh = handle.get();
    return pam_authenticate(handle.get(), 0);
}

context::context() : client_context(pam.get())
{
    std::strcpy(get()->username, "alice");
}

context::~context()
{
    // Must happen here: this class's version opens the gate first, and a run still waiting at a
    // closed gate would never let the join return.
    join_token_thread();
}

void context::terminal(bool on)
{
    get()->saved_tty = on ? &tty_ : nullptr;
}

void context::join_token_thread()
{
    // Without a thread the gate is left untouched, so a test may close it before the thread is
    // started.
    if (!get()->token_thread)
        return;
    open_body_gate();
    client_context::join_token_thread();
}

flow_test::flow_test()
{
    // Shown texts and body runs outlive a single test, so they are cleared here for each one.
    set_debug_flag(1);
    clear_shown();
    reset_body_double();
}

}  // namespace vorlix::test::flow
