// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/harness/pam_client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "tests/harness/json_value.hpp"

namespace vorlix::test {

// Plays the application side of PAM for a test. A pam_stack writes service files, a pam_client
// opens a handle on them, and libpam calls back into a conversation, which records each message
// and looks for a reply to each prompt. The record and the position in the answer list sit behind
// one mutex, because a stack may converse from two threads. A conversation has to outlive the
// handles that use it, since its pam_conv points back at the object.
std::vector<conv_message> conversation::messages() const
{
    std::lock_guard guard(lock_);
    return messages_;
}

// Filters the copy that messages() returns, so the lock is held for the copying only.
std::vector<conv_message> conversation::messages(int style) const
{
    std::vector<conv_message> out;
    for (auto &message : messages())
        if (message.style == style)
            out.push_back(message);
    return out;
}

// The callback runs before the lock is taken, so it may itself call messages(). The position in
// answers carries over from one converse call to the next: with two answers, a third prompt gets
// nothing, even in a later authentication.
std::optional<std::string> conversation::answer(const conv_message &message)
{
    if (on_prompt)
        return on_prompt(message);
    std::lock_guard guard(lock_);
    if (next_answer_ >= answers.size())
        return std::nullopt;
    return answers[next_answer_++];
}

namespace {

// The reply list under construction; released with its texts unless handed
// over, also when the thread is cancelled inside an answer.
struct reply_list {
    pam_response *replies;
    int count;
    ~reply_list()
    {
        if (!replies)
            return;
        for (int i = 0; i < count; ++i)
            std::free(replies[i].resp);
        std::free(replies);
    }
};

}  // namespace

// The C callback libpam calls; data is the conversation that conv_ was built with. It fills one
// reply slot per message, in the same order.
int conversation::converse(int count, const pam_message **messages, pam_response **responses, void *data)
{
    auto *self = static_cast<conversation *>(data);
    // calloc leaves each resp null, so an early return can free the list whatever number of slots
    // has been filled.
    reply_list list{static_cast<pam_response *>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response))),
                    count};
    if (!list.replies)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        conv_message message{messages[i]->msg_style, messages[i]->msg ? messages[i]->msg : ""};
        {
            // The lock ends with this block, before the callbacks and answer() run; answer() takes
            // the same non-recursive mutex and would deadlock otherwise.
            std::lock_guard guard(self->lock_);
            self->messages_.push_back(message);
        }
        if (message.style != PAM_PROMPT_ECHO_OFF && message.style != PAM_PROMPT_ECHO_ON) {
            if (self->on_message)
                self->on_message(message);
            continue;
        }
        std::optional<std::string> answer = self->answer(message);
        if (answer) {
            // A malloc'ed copy, because whoever receives the replies releases them with free.
            list.replies[i].resp = strdup(answer->c_str());
            continue;
        }
        // The first two cases drop the whole list, including answers to earlier prompts of this
        // call, and leave *responses untouched. no_text only leaves the switch: the slot keeps its
        // null resp and the loop goes on.
        switch (self->without_answer) {
        case unanswered::fails:
            return PAM_CONV_ERR;
        case unanswered::no_response:
            return PAM_SUCCESS;
        case unanswered::no_text:
            break;
        }
    }
    *responses = std::exchange(list.replies, nullptr);
    return PAM_SUCCESS;
}

void *authenticate_on_thread(void *data)
{
#ifdef __SANITIZE_ADDRESS__
    __lsan::ScopedDisabler libpam_keeps_the_call;
#endif
    auto *call = static_cast<threaded_call *>(data);
    // Not reached to the end when the thread is cancelled inside the call, so result then keeps
    // its initial -1.
    call->result = call->client->authenticate();
    return nullptr;
}

const char *pam_get_items_path()
{
    return VORLIX_PAM_GET_ITEMS;
}

std::string module_path()
{
    return VORLIX_TEST_MODULE;
}

pam_stack::pam_stack(std::vector<std::string> module_args, std::string service) : service_(std::move(service))
{
    std::string line = "auth required " + module_path();
    for (auto &arg : module_args)
        line += " " + arg;
    // default=ignore keeps the second module out of the result, so the module under test alone
    // decides it.
    write_lines({line, std::string("auth [default=ignore] ") + pam_get_items_path()});
    // Without a file for "other" libpam logs that it has no default.
    write_file(dir_.file("other"), "auth required pam_deny.so\n");
}

void pam_stack::write_lines(const std::vector<std::string> &lines) const
{
    std::string text;
    for (auto &line : lines)
        text += line + "\n";
    write_file(dir_.file(service_), text);
}

pam_client::pam_client(const pam_stack &stack, const char *user, conversation &conv)
{
    int status = pam_start_confdir(stack.service().c_str(), user, conv.get(), stack.confdir().c_str(), &handle_);
    if (status != PAM_SUCCESS)
        throw std::runtime_error("pam_start_confdir failed: " + std::to_string(status));
}

pam_client::~pam_client()
{
    end();
}

int pam_client::end()
{
    // libpam hands the last result to the cleanup functions of module data. Clearing the handle
    // afterwards makes a second end(), such as the destructor's, a no-op that gives PAM_SUCCESS.
    const int status = handle_ ? pam_end(handle_, last_) : PAM_SUCCESS;
    handle_ = nullptr;
    return status;
}

int pam_client::authenticate(int flags)
{
    last_ = pam_authenticate(handle_, flags);
    return last_;
}

int pam_client::module_result(int flags)
{
    int status = authenticate(flags);
    return status == PAM_PERM_DENIED ? PAM_IGNORE : status;
}

std::optional<std::string> pam_client::env(const char *name) const
{
    // The string belongs to the PAM environment, so the caller gets a copy.
    const char *value = pam_getenv(handle_, name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

bare_pam_handle::bare_pam_handle(conversation *conv, const char *user) : stack_({}, "vorlix-bare")
{
    // Empties the service file that the pam_stack constructor filled with the module's lines.
    stack_.write_lines({});
    pam_conv *use = conv ? conv->get() : fallback_.get();
    if (pam_start_confdir("vorlix-bare", user, use, stack_.confdir().c_str(), &handle_) != PAM_SUCCESS)
        throw std::runtime_error("pam_start_confdir failed");
}

bare_pam_handle::~bare_pam_handle()
{
    pam_end(handle_, PAM_SUCCESS);
}

module_data::module_data(std::optional<std::string> allowlist)
{
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd))
        previous_cwd_ = cwd;
    std::filesystem::create_directory(dir_.file("vorlix-data"));
    // An empty text still creates the file; only nullopt leaves it out.
    if (allowlist)
        write("allowlist", *allowlist);
    if (chdir(dir_.path().c_str()) != 0)
        throw std::runtime_error("chdir failed");
}

module_data::~module_data()
{
    // Runs before dir_ is destroyed, so the process has left the folder by then.
    if (!previous_cwd_.empty())
        (void)!chdir(previous_cwd_.c_str());
}

void module_data::write(const std::string &name, const std::string &text) const
{
    write_file(dir_.file("vorlix-data/" + name), text);
}

void module_data::remove(const std::string &name) const
{
    std::filesystem::remove(dir_.file("vorlix-data/" + name));
}

std::string app_type_list(const std::string &program, const std::string &kind)
{
    // Gives an object whose app-type key holds an array with one entry, itself an object with the
    // keys app and type.
    const json_value entry = json_object_of({{"app", program}, {"type", kind}});
    return json_object_of({{"app-type", json_array({entry})}}).text();
}

std::string module_data::this_program()
{
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

}  // namespace vorlix::test
