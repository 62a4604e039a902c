// The Status signal of the session: read, handed to the machine of the
// session's kind, and its answer recorded as the call's result.
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <security/pam_appl.h>
#include <security/pam_ext.h>
#include <syslog.h>

#include <vorlix/flow.h>

#include "bus/sender.hpp"
#include "common/text.hpp"
#include "flow/machine.hpp"
#include "core/context.hpp"
#include "core/log.hpp"

namespace vorlix {
namespace {

// The token thread replaces the token under the lock; the item follows the
// token that is there now.
void publish_token(auth_ctx *ctx)
{
    token_lock_guard held(ctx);
    if (ctx->token)
        pam_set_item(ctx->pamh, PAM_AUTHTOK, ctx->token);
}

void deal_status(auth_ctx *ctx, sd_bus_message *signal)
{
    // The match names the daemon already; a unicast signal of any other
    // peer reaches the handler all the same.
    if (!from_daemon(ctx, signal)) {
        const char *sender = sd_bus_message_get_sender(signal);
        pam_syslog(ctx->pamh, LOG_WARNING, "ignored a Status signal from %s: not the daemon of this session",
                   sender ? sender : "");
        return;
    }

    char path[VORLIX_TEXT_SIZE];
    copy_cut(path, sd_bus_message_get_path(signal));
    debug_log(ctx->pamh, "[DEBUG] signal_cb func be called, auth path: %s", path);

    int32_t type = 0;
    int32_t code = 0;
    const char *message = nullptr;
    // sd-bus may also report the end of the body as 0 rather than as an
    // error; nothing was read then either.
    int status = sd_bus_message_read(signal, "iis", &type, &code, &message);
    if (status <= 0) {
        debug_log(ctx->pamh, "[DEBUG] signal callback error :%s", std::strerror(status < 0 ? -status : ENODATA));
        return;
    }
    debug_log(ctx->pamh, "[DEBUG] get signal data, auth path:%s, authType: %d, status code: %d, signal msg: %s",
              path, type, code, log_text(message).c_str());

    const bool mfa = ctx->factors && ctx->factors->is_mfa;
    const int answer = mfa ? mfa_signal_deal(ctx, code, type, message, send_conv_message, token_thread_main)
                           : sfa_signal_deal(ctx, code, type, message, send_conv_message, token_thread_main);
    if (answer != undecided)
        decide(ctx, answer);

    if (current_result(ctx) == PAM_SUCCESS)
        publish_token(ctx);
}

}  // namespace
}  // namespace vorlix

using namespace vorlix;

extern "C" int on_status_signal(sd_bus_message *signal, void *userdata, sd_bus_error *)
{
    if (auto *ctx = static_cast<auth_ctx *>(userdata))
        deal_status(ctx, signal);
    return 0;
}
