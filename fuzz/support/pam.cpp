// SPDX-License-Identifier: LGPL-2.1-or-later
// A real PAM handle for the module's functions, with a conversation that
// records what the module shows and answers its prompt from the script.
#include <sys/stat.h>

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "fuzz/support/fuzz.hpp"

namespace vorlix::fuzz {

// Keeps one scripted conversation and one PAM handle for the process, each built on first use. A
// check calls reset with the answer to give, the handle then leads the module's messages to
// converse, and messages() hands back a copy of what was shown. The conversation's mutex is held
// in all three, so prompts may come from another thread than the one that scripts them.
void conversation::reset(std::string typed, bool refuse)
{
    std::lock_guard held(lock);
    shown.clear();
    answer = std::move(typed);
    refuse_prompt = refuse;
    prompts = 0;
}

std::vector<std::pair<int, std::string>> conversation::messages()
{
    std::lock_guard held(lock);
    return shown;
}

conversation &conv()
{
    static conversation instance;
    return instance;
}

namespace {

int converse(int count, const pam_message **messages, pam_response **responses, void *)
{
    conversation &script = conv();
    std::lock_guard held(script.lock);
    // Just messages[0] is read and one response made, so a call with several messages, or without
    // a text, aborts the run.
    FUZZ_REQUIRE(count == 1 && messages && messages[0] && messages[0]->msg);
    const pam_message &message = *messages[0];
    script.shown.emplace_back(message.msg_style, message.msg);
    if (message.msg_style != PAM_PROMPT_ECHO_OFF && message.msg_style != PAM_PROMPT_ECHO_ON)
        return PAM_SUCCESS;
    // Counted before the refusal, so a refused prompt still shows in prompts.
    ++script.prompts;
    if (script.refuse_prompt)
        return PAM_CONV_ERR;
    // PAM's contract leaves the response and its text to the receiver, which releases both with
    // free; hence calloc and strdup.
    auto *response = static_cast<pam_response *>(std::calloc(1, sizeof(pam_response)));
    FUZZ_REQUIRE(response);
    response->resp = strdup(script.answer.c_str());
    FUZZ_REQUIRE(response->resp);
    *responses = response;
    return PAM_SUCCESS;
}

const pam_conv fuzz_conv{converse, nullptr};

}  // namespace

pam_handle_t *pam_handle()
{
    static pam_handle_t *handle = [] {
        const std::string dir = scratch_dir() + "/pam.d";
        mkdir(dir.c_str(), 0700);
        write_file(dir + "/other", "auth required pam_permit.so\n");
        write_file(dir + "/vorlix-fuzz", "auth required pam_permit.so\n");
        pam_handle_t *made = nullptr;
        FUZZ_REQUIRE(pam_start_confdir("vorlix-fuzz", fuzz_user, &fuzz_conv, dir.c_str(), &made) == PAM_SUCCESS);
        return made;
    }();
    return handle;
}

}  // namespace vorlix::fuzz
