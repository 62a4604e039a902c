// SPDX-License-Identifier: LGPL-2.1-or-later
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

// One Status signal: the type it is about (-1: the whole session), its
// code, and its text, which lives as long as the signal.
struct status_report {
    int32_t type = 0;
    int32_t code = 0;
    const char *message = nullptr;
};

// Reads the signal into report: false when it is not from the daemon of
// this session or its body is not "iis".
bool read_status(auth_ctx *ctx, sd_bus_message *signal, status_report &report)
{
    // The match names the daemon already; a unicast signal of any other
    // peer reaches the handler all the same.
    if (!from_daemon(ctx, signal)) {
        const char *sender = sd_bus_message_get_sender(signal);
        pam_syslog(ctx->pamh, LOG_WARNING, "ignored a Status signal from %s: not the daemon of this session",
                   sender ? sender : "");
        return false;
    }

    char path[VORLIX_TEXT_SIZE];
    copy_cut(path, sd_bus_message_get_path(signal));
    // Published log text, kept as it is: administrators' filters match it.
    debug_log(ctx->pamh, "[DEBUG] signal_cb func be called, auth path: %s", path);

    // sd-bus may also report the end of the body as 0 rather than as an
    // error; nothing was read then either.
    int status = sd_bus_message_read(signal, "iis", &report.type, &report.code, &report.message);
    if (status <= 0) {
        debug_log(ctx->pamh, "[DEBUG] signal callback error :%s", std::strerror(status < 0 ? -status : ENODATA));
        return false;
    }
    debug_log(ctx->pamh, "[DEBUG] get signal data, auth path:%s, authType: %d, status code: %d, signal msg: %s",
              path, report.type, report.code, log_text(report.message).c_str());
    return true;
}

// The answer of the session's machine: the multi-factor one when the
// session's IsMFA said so.
int machine_answer(auth_ctx *ctx, const status_report &report)
{
    if (ctx->factors && ctx->factors->is_mfa)
        return mfa_signal_deal(ctx, report.code, report.type, report.message, send_conv_message, token_thread_main);
    return sfa_signal_deal(ctx, report.code, report.type, report.message, send_conv_message, token_thread_main);
}

// A decision becomes the call's result, unless one was made before. Once
// the result is a success, PAM_AUTHTOK holds the token.
void record_answer(auth_ctx *ctx, int answer)
{
    if (answer != undecided)
        decide(ctx, answer);
    if (current_result(ctx) == PAM_SUCCESS)
        publish_token(ctx);
}

}  // namespace
}  // namespace vorlix

using namespace vorlix;

// The handler of both matches on the Status signal: the caller's
// (listen_dbus_signal) and the attempt's own, whose signals the event loop
// hands over one at a time.
extern "C" int on_status_signal(sd_bus_message *signal, void *userdata, sd_bus_error *)
{
    auto *ctx = static_cast<auth_ctx *>(userdata);
    status_report report;
    if (ctx && read_status(ctx, signal, report))
        record_answer(ctx, machine_answer(ctx, report));
    return 0;
}
