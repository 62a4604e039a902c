// SPDX-License-Identifier: LGPL-2.1-or-later
// Verify messages: which of the daemon's JSON texts reach the user, in which
// style, and how a text that is not what it should be is dropped.
#include <json-c/json.h>
#include <security/pam_appl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <vorlix/flow.h>

#include "tests/flow/flow_support.hpp"
#include "tests/harness/json_value.hpp"

using namespace vorlix::test;
using namespace vorlix::test::flow;

namespace {

// Feeds JSON texts to resolve_verify_msg() and checks the style it returns, the text it leaves in
// the buffer and what it logs. Fingerprint details are JSON inside a JSON string, so a message can
// fail to parse at two levels, each with its own log prefix; this helper builds the outer object
// and leaves the escaping to the JSON library. One table holds the cases, and a single loop clears
// the log, makes the call and compares.
std::string fingerprint(const std::string &details)
{
    return json_object_of({{"flag", 2}, {"code", 3}, {"msg", details}}).text();
}

std::string eof_error()
{
    // Asked of json-c and not written out, so the expected lines follow the wording of the library
    // in use.
    return json_tokener_error_desc(json_tokener_error_parse_eof);
}

// A row that fills neither log field also makes a claim: the call may log nothing but debug lines.
struct verify_case {
    const char *name;
    std::string message;
    int style;         // 0: nothing to show
    std::string text;  // what out holds
    std::string log_line = {};  // a LOG_ERR line that must be there, exactly
    std::string log_part = {};  // or one that starts with this
};

using VerifyMessage = flow_test;

TEST_F(VerifyMessage, TableOfMessages)
{
    // 23 characters before the padding, 260 of padding and 2 after it make 285. Whole, this is
    // valid JSON with subcode 2 and would show "Finger not centered"; cut to 255 it ends inside
    // the padding string, so the parser reports an early end of input.
    const std::string long_details = R"({"subcode": 2, "pad": ")" + std::string(260, 'x') + R"("})";
    // A missing subcode reads as 0 and is logged like an unknown one, whereas a missing flag or
    // code is passed over without an error line.
    const verify_case cases[] = {
        {"password prompt", R"({"flag": 2, "code": 5})", PAM_TEXT_INFO, "Password"},
        {"password prompt, msg ignored", R"({"flag": 2, "code": 5, "msg": "anything"})", PAM_TEXT_INFO, "Password"},
        {"dirty finger", fingerprint(R"({"subcode": 1})"), PAM_ERROR_MSG, "Clean your finger and try again"},
        {"not centered", fingerprint(R"({"subcode": 2})"), PAM_ERROR_MSG, "Finger not centered"},
        {"dirty finger again", fingerprint(R"({"subcode": 3})"), PAM_ERROR_MSG, "Clean your finger and try again"},
        {"unclear", fingerprint(R"({"subcode": 4})"), PAM_ERROR_MSG,
         "Unclear fingerprint, please clean your finger and try again"},
        {"too fast", fingerprint(R"({"subcode": 5})"), PAM_ERROR_MSG,
         "Finger moved too fast, please do not lift until prompted"},
        {"unknown subcode", fingerprint(R"({"subcode": 6})"), 0, "", "get error msg: 6"},
        {"subcode missing", fingerprint("{}"), 0, "", "get error msg: 0"},
        {"negative subcode", fingerprint(R"({"subcode": -1})"), 0, "", "get error msg: -1"},
        {"subdata not JSON", fingerprint("finger"), 0, "", "", "subdata json_tokener_parse error :"},
        {"subdata missing", R"({"flag": 2, "code": 3})", 0, "", "subdata json_tokener_parse error :" + eof_error()},
        {"subdata cut to 255 characters", fingerprint(long_details), 0, "",
         "subdata json_tokener_parse error :" + eof_error()},
        {"code 2 stays silent", R"({"flag": 2, "code": 2, "msg": "Verification error"})", 0, ""},
        {"code 2 on the reader", R"({"flag": 2, "code": 2, "msg": "Fingerprint verification unavailable, please input password"})",
         0, ""},
        {"other code", R"({"flag": 2, "code": 4})", 0, ""},
        {"code missing", R"({"flag": 2})", 0, ""},
        {"flag 1", R"({"flag": 1, "code": 5})", 0, ""},
        {"flag missing", R"({"code": 5})", 0, ""},
        {"fingerprint for another flag is not looked into", R"({"flag": 3, "code": 3, "msg": "not json"})", 0, ""},
        {"not an object", "[2, 5]", 0, ""},
        {"empty text", "", 0, "", "verify_msg json_tokener_parse error :" + eof_error()},
        {"stops inside a value", R"({"flag": 2, "code": )", 0, "", "verify_msg json_tokener_parse error :" + eof_error()},
        {"not JSON", "flag=2", 0, "", "", "verify_msg json_tokener_parse error :"},
    };
    for (const verify_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The log must hold this case's lines alone, since the checks below count them and look at
        // every level.
        log.clear();
        char out[256] = {};
        EXPECT_EQ(resolve_verify_msg(ctx.get(), c.message.c_str(), out), c.style);
        EXPECT_EQ(std::string(out), c.text);
        // Looks at the whole buffer and not just its first byte, so a text written and then cut
        // off with a terminator would be noticed.
        if (c.style == 0) {
            EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](char ch) { return ch == 0; }));
        }
        EXPECT_TRUE(log.has("verify msg :" + c.message, LOG_DEBUG)) << log.dump();
        if (!c.log_line.empty()) {
            EXPECT_TRUE(log.has(c.log_line, LOG_ERR)) << log.dump();
        }
        if (!c.log_part.empty()) {
            auto lines = log.containing(c.log_part);
            ASSERT_EQ(lines.size(), 1u) << log.dump();
            EXPECT_EQ(lines[0].level, LOG_ERR);
            // rfind() with position 0 matches only at the start of the line. What follows the
            // prefix is the parser's own wording and is left open.
            EXPECT_EQ(lines[0].text.rfind(c.log_part, 0), 0u) << lines[0].text;
        }
        // This is how the flag 3 row shows that its msg was not parsed: "not json" would have left
        // an error line.
        if (c.log_line.empty() && c.log_part.empty()) {
            for (const log_line &line : log.lines())
                EXPECT_EQ(line.level, LOG_DEBUG) << line.text;
        }
    }
}

}  // namespace
