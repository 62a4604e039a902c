// SPDX-License-Identifier: LGPL-2.1-or-later
// The application side of PAM, in the test process: the real libpam runs a
// stack file from a folder of the test's own (pam_start_confdir), with a
// scripted conversation that records every message.
#pragma once

#include <security/pam_appl.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness/temp_dir.hpp"

namespace vorlix::test {

struct conv_message {
    int style;
    std::string text;
    bool operator==(const conv_message &) const = default;
};

// Answers prompts in order from answers; a prompt with no answer left fails
// the conversation (PAM_CONV_ERR), as a user who cancels would. on_prompt,
// when set, decides instead (nothing: no answer). on_message, when set, sees
// every message that is no prompt as it comes. Messages of every style are
// recorded; the conversation may be called from two threads.
class conversation {
public:
    // What a prompt without an answer gives: a failed conversation, or
    // PAM_SUCCESS with no response list or with a response without text
    // (libpam_misc's conversation at an end of input).
    enum class unanswered { fails, no_response, no_text };

    std::vector<std::string> answers;
    std::function<std::optional<std::string>(const conv_message &)> on_prompt;
    std::function<void(const conv_message &)> on_message;
    unanswered without_answer = unanswered::fails;

    std::vector<conv_message> messages() const;
    std::vector<conv_message> messages(int style) const;
    pam_conv *get() { return &conv_; }

private:
    static int converse(int count, const pam_message **messages, pam_response **responses, void *data);
    std::optional<std::string> answer(const conv_message &message);

    mutable std::mutex lock_;
    std::vector<conv_message> messages_;
    std::size_t next_answer_ = 0;
    pam_conv conv_{&conversation::converse, this};
};

// The test copy of the module.
std::string module_path();
// pam_wrapper's pam_get_items, the second module of every pam_stack.
const char *pam_get_items_path();

// A PAM service of the test's own: the module with its options, then
// pam_wrapper's pam_get_items, which copies the PAM items (PAM_AUTHTOK
// among them) into the PAM environment without taking part in the result.
class pam_stack {
public:
    explicit pam_stack(std::vector<std::string> module_args = {}, std::string service = "vorlix-test");
    const std::string &confdir() const { return dir_.path(); }
    const std::string &service() const { return service_; }
    // Replaces the service file with these lines.
    void write_lines(const std::vector<std::string> &lines) const;

private:
    temp_dir dir_;
    std::string service_;
};

// One PAM handle; pam_end runs when it goes away.
class pam_client {
public:
    pam_client(const pam_stack &stack, const char *user, conversation &conv);
    pam_client(const pam_client &) = delete;
    pam_client &operator=(const pam_client &) = delete;
    ~pam_client();

    // pam_authenticate's result. libpam reports a stack in which every
    // module ignored the call as PAM_PERM_DENIED; the module never returns
    // that code itself, so module_result() turns it back into PAM_IGNORE.
    int authenticate(int flags = 0);
    int module_result(int flags = 0);
    // A variable of the PAM environment ("PAM_AUTHTOK" after authenticate).
    std::optional<std::string> env(const char *name) const;
    pam_handle_t *handle() const { return handle_; }
    // pam_end's result (PAM_SUCCESS when the handle was ended already).
    int end();

private:
    pam_handle_t *handle_ = nullptr;
    int last_ = PAM_SUCCESS;
};

// pam_authenticate on client, on a thread of its own, for a host that
// cancels the thread: pthread_create(&thread, nullptr, authenticate_on_thread, &call).
// What libpam allocates for a cancelled call stays with its handle, which
// libpam then refuses to end; the leak check leaves it out.
struct threaded_call {
    pam_client *client;
    int result = -1;
};
void *authenticate_on_thread(void *call);

// A PAM handle of a service without modules, for module functions that a
// test calls directly: they log through pam_syslog on it and read its items.
class bare_pam_handle {
public:
    explicit bare_pam_handle(conversation *conv = nullptr, const char *user = "alice");
    bare_pam_handle(const bare_pam_handle &) = delete;
    bare_pam_handle &operator=(const bare_pam_handle &) = delete;
    ~bare_pam_handle();
    pam_handle_t *get() const { return handle_; }

private:
    pam_stack stack_;
    conversation fallback_;
    pam_handle_t *handle_ = nullptr;
};

// An application-kind file (app-type-list) that gives program kind.
std::string app_type_list(const std::string &program, const std::string &kind);

// A working folder for the test process holding vorlix-data/, the folder
// the test copy of the module reads its allowlist and application-kind file
// from. The test process changes into it for its lifetime.
class module_data {
public:
    // allowlist: the file's text; nothing: no allowlist file at all.
    explicit module_data(std::optional<std::string> allowlist = this_program() + "\n");
    module_data(const module_data &) = delete;
    module_data &operator=(const module_data &) = delete;
    ~module_data();

    const std::string &folder() const { return dir_.path(); }
    void write(const std::string &name, const std::string &text) const;
    void remove(const std::string &name) const;
    // The real path of the test executable, as the module sees it.
    static std::string this_program();
    // The path by which the test copy of the module names one of its files.
    static std::string module_file(const std::string &name) { return "/proc/self/cwd/vorlix-data/" + name; }

private:
    temp_dir dir_;
    std::string previous_cwd_;
};

}  // namespace vorlix::test
