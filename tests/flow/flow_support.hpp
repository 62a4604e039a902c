// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared pieces of the verification-flow tests: a context on a PAM handle of
// the test's own, the doubles the machines take for the conversation and the
// token thread, and a real PAM module call to run code inside of.
#pragma once

#include <security/pam_appl.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorlix/flow.h>

#include "tests/harness/client_context.hpp"
#include "tests/harness/log_capture.hpp"
#include "tests/harness/temp_dir.hpp"

namespace vorlix::test::flow {

// One text shown through the conversation, as the user would see it.
struct shown_text {
    int style;
    std::string text;
    bool operator==(const shown_text &) const = default;
};
std::ostream &operator<<(std::ostream &out, const shown_text &shown);
using shown_texts = std::vector<shown_text>;

inline shown_text info(std::string text)
{
    return {PAM_TEXT_INFO, std::move(text)};
}
inline shown_text error(std::string text)
{
    return {PAM_ERROR_MSG, std::move(text)};
}

// What was shown so far, by the send double and by the conversation of the
// PAM handles below alike.
shown_texts shown();
void clear_shown();

// The send double: records the text and answers nothing.
pam_response *record_send(auth_ctx *ctx, const char *text, int style);

// The token thread double: counts its runs and records the prompt each saw.
// While the gate is closed it waits in it; the context opens it before it
// joins the thread.
void *record_body(void *ctx);
void reset_body_double();  // forgets the runs so far; no run may be under way
int body_runs();
std::string body_prompt();
void close_body_gate();
void open_body_gate();
// Waits until n runs have begun.
bool wait_body_runs(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Waits until the latest run has returned and its thread has ended.
bool wait_body_ended(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A PAM handle of service "vorlix-flow-test" for user alice, on a confdir
// of its own whose service file holds service_text. Its conversation
// records what it shows.
class pam_handle {
public:
    explicit pam_handle(const std::string &service_text = "", void *appdata = nullptr);
    ~pam_handle();
    pam_handle(const pam_handle &) = delete;
    pam_handle &operator=(const pam_handle &) = delete;

    pam_handle_t *get() const { return pamh_; }

private:
    temp_dir dir_;
    pam_conv conversation_{};
    pam_handle_t *pamh_ = nullptr;
};

// Runs body while a module's pam_sm_authenticate is under way (the probe
// module asks the conversation to run it), where libpam lets the caller
// read and write the items that only modules may touch. Returns
// pam_authenticate's status.
int inside_module_call(const std::function<void(pam_handle_t *)> &body);

// The PAM handle a context below is made on: a base, so that it is there
// before the context and goes after it.
struct own_pam_handle {
    pam_handle pam;
};

// A zero-filled context for user alice, its result pending, on a PAM handle
// of its own. Released the way the module releases its own: the token
// thread joined (the body double's gate opened first), then the token, the
// factor list and the bus.
class context : private own_pam_handle, public client_context {
public:
    context();
    ~context();

    // Whether a terminal is in use: saved_tty points to a dummy, or is null.
    void terminal(bool on);
    void join_token_thread();

private:
    termios tty_{};
};

// A test of the flow: the log captured, debug lines on, nothing shown yet.
class flow_test : public ::testing::Test {
protected:
    flow_test();

    log_capture log;
    context ctx;
};

}  // namespace vorlix::test::flow
