// SPDX-License-Identifier: LGPL-2.1-or-later
// Verify messages: the JSON text a Status signal of code 5 carries, turned
// into the text the user sees, or into nothing.
//
// The message is {"flag": F, "code": C, "msg": M}. Only flag 2 is for the
// user. Code 5 asks for the password; code 3 reports a fingerprint that
// could not be read, its "msg" being JSON again with the reason as
// "subcode". Code 2 (a verification error, or the fingerprint reader being
// unavailable) is not shown.
#include <cstdint>
#include <optional>

#include <security/pam_appl.h>
#include <security/pam_ext.h>
#include <syslog.h>

#include <vorlix/flow.h>

#include "common/i18n.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "core/log.hpp"

namespace vorlix {
namespace {

constexpr int32_t user_flag = 2;
constexpr int32_t code_password = 5;
constexpr int32_t code_fingerprint = 3;

// A row matches any subcode when it has none.
struct verify_text {
    int32_t flag;
    int32_t code;
    std::optional<int32_t> subcode;
    const char *text;  // message id
    int style;
};

constexpr verify_text verify_texts[] = {
    {user_flag, code_password, std::nullopt, N_("Password"), PAM_TEXT_INFO},
    {user_flag, code_fingerprint, 1, N_("Clean your finger and try again"), PAM_ERROR_MSG},
    {user_flag, code_fingerprint, 2, N_("Finger not centered"), PAM_ERROR_MSG},
    {user_flag, code_fingerprint, 3, N_("Clean your finger and try again"), PAM_ERROR_MSG},
    {user_flag, code_fingerprint, 4, N_("Unclear fingerprint, please clean your finger and try again"), PAM_ERROR_MSG},
    {user_flag, code_fingerprint, 5, N_("Finger moved too fast, please do not lift until prompted"), PAM_ERROR_MSG},
};

const verify_text *find_text(int32_t flag, int32_t code, std::optional<int32_t> subcode)
{
    for (const verify_text &row : verify_texts)
        if (row.flag == flag && row.code == code && (!row.subcode || row.subcode == subcode))
            return &row;
    return nullptr;
}

bool has_subcodes(int32_t flag, int32_t code)
{
    for (const verify_text &row : verify_texts)
        if (row.flag == flag && row.code == code && row.subcode)
            return true;
    return false;
}

int show_text(const verify_text &row, char *out)
{
    copy_cut(out, VORLIX_TEXT_SIZE, tr(row.text));
    return row.style;
}

int resolve(auth_ctx *ctx, const char *message, char *out)
{
    debug_log(ctx->pamh, "verify msg :%s", log_text(message).c_str());
    json_parse_result parsed = parse_json(message);
    if (!parsed.ok) {
        pam_syslog(ctx->pamh, LOG_ERR, "verify_msg json_tokener_parse error :%s", parsed.error);
        return 0;
    }
    // A missing member reads as 0.
    const int32_t flag = json_object_get_int(json_member(parsed.value.get(), "flag"));
    const int32_t code = json_object_get_int(json_member(parsed.value.get(), "code"));
    char details[VORLIX_TEXT_SIZE];
    copy_cut(details, json_member_text(parsed.value.get(), "msg"));

    if (!has_subcodes(flag, code)) {
        const verify_text *row = find_text(flag, code, std::nullopt);
        return row ? show_text(*row, out) : 0;
    }

    json_parse_result subdata = parse_json(details);
    if (!subdata.ok) {
        pam_syslog(ctx->pamh, LOG_ERR, "subdata json_tokener_parse error :%s", subdata.error);
        return 0;
    }
    const int32_t subcode = json_object_get_int(json_member(subdata.value.get(), "subcode"));
    const verify_text *row = find_text(flag, code, subcode);
    if (!row) {
        pam_syslog(ctx->pamh, LOG_ERR, "get error msg: %d", subcode);
        return 0;
    }
    return show_text(*row, out);
}

}  // namespace
}  // namespace vorlix

using namespace vorlix;

extern "C" int resolve_verify_msg(auth_ctx *ctx, const char *message, char *out)
{
    return resolve(ctx, message ? message : "", out);
}
