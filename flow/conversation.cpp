// SPDX-License-Identifier: LGPL-2.1-or-later
// The one way the module shows a text or asks the user.
#include "flow/conversation.hpp"

#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "common/secret.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "core/context.hpp"

namespace vorlix {

void release_response(pam_response *response)
{
    free_secret(response->resp);
    std::free(response);
}

void show(auth_ctx *ctx, conv_send_fn send, const char *text, int style)
{
    response_ptr ignored(send(ctx, text, style));
}

}  // namespace vorlix

using namespace vorlix;

// Every text is also written to the log, made fit for a log line; the
// user's answers never are. The application's conversation is where the
// thread may be cancelled: the module holds no lock of its own across it.
extern "C" pam_response *send_conv_message(auth_ctx *ctx, const char *text, int style)
{
    pam_syslog(ctx->pamh, LOG_INFO, "%s", log_text(text).c_str());

    const void *item = nullptr;
    int status = pam_get_item(ctx->pamh, PAM_CONV, &item);
    if (status != PAM_SUCCESS) {
        pam_syslog(ctx->pamh, LOG_ERR, "pam module get conv item error: %s!", pam_strerror(ctx->pamh, status));
        return nullptr;
    }
    const auto *conv = static_cast<const pam_conv *>(item);
    if (!conv || !conv->conv) {
        pam_syslog(ctx->pamh, LOG_ERR, "pam module pconv or pconv->conv is nullptr, error!");
        return nullptr;
    }

    pam_message message{style, text};
    const pam_message *messages = &message;
    pam_response *response = nullptr;
    {
        cancellation_point waiting_for_the_user;
        status = conv->conv(1, &messages, &response, conv->appdata_ptr);
    }
    const bool prompt = style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON;
    if (status != PAM_SUCCESS) {
        pam_syslog(ctx->pamh, LOG_ERR, "in style %d Cannot get pam module conv : %s!", style,
                   pam_strerror(ctx->pamh, status));
        // A prompt that cannot be asked ends the attempt; a message that
        // cannot be shown changes nothing.
        if (prompt)
            decide(ctx, PAM_ABORT);
    } else if (prompt && (!response || !response->resp)) {
        // No text at all (libpam_misc's conversation at an end of input,
        // Ctrl-D, which has turned the echo back on by then): nobody reads
        // the terminal any more, so the attempt ends as if the prompt could
        // not be asked. An empty text is a text.
        pam_syslog(ctx->pamh, LOG_NOTICE, "in style %d the conversation gave no answer", style);
        decide(ctx, PAM_ABORT);
    }
    return response;
}
