// SPDX-License-Identifier: LGPL-2.1-or-later
// Which lines of a user's locale settings file the module applies, and why
// it skips the others: the decisions an administrator's check reports too.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pam/locale.hpp"

using vorlix::locale_decision;
using vorlix::locale_line;
using vorlix::parse_user_locale;
using namespace std::string_literals;

namespace {

// Judges a text that must give exactly one piece. A fatal assertion cannot be used in a function
// that returns a value, so the size check only records the failure and an empty result falls back
// to not_a_setting instead of being indexed.
locale_decision decision_of(const std::string &line)
{
    const std::vector<locale_line> lines = parse_user_locale(line);
    EXPECT_EQ(lines.size(), 1u) << line;
    return lines.empty() ? locale_decision::not_a_setting : lines[0].decision;
}

}  // namespace

TEST(UserLocaleLines, OnlyPlainLocaleNamesOfLocaleKeysAreApplied)
{
    constexpr auto applied = locale_decision::applied, refused = locale_decision::not_a_locale_name,
                   unknown = locale_decision::not_a_locale_key, no_setting = locale_decision::not_a_setting;
    // The cases also fix how a line is taken apart. The first equals sign splits it:
    // "LANG=de_DE=x" has the known key LANG and a refused value. The key is judged before the
    // value, so "PATH=/tmp/evil" counts as an unknown key although its slashes would be refused
    // too. Nothing is trimmed. In a LANGUAGE list each entry must be a name by itself, so an empty
    // entry is refused, while a wholly empty value is applied.
    struct line_case {
        std::string line;
        locale_decision decision;
    } cases[] = {
        {"LANG=zh_CN.UTF-8", applied},
        {"LC_MESSAGES=de_DE@euro", applied},
        {"LC_ALL=C", applied},
        {"LC_TIME=en_US.ISO-8859-1", applied},
        {"LANG=", applied},  // sets LANG to the empty text
        {"LANGUAGE=zh_CN:en_US", applied},
        {"LANGUAGE=zh_CN", applied},
        {"LANGUAGE=", applied},
        // What could lead glibc out of its folders, and what is no name.
        {"LANG=../../home/alice/x", refused},
        {"LANGUAGE=../../../home/alice/x", refused},
        {"LANGUAGE=zh_CN:../x", refused},
        {"LC_MESSAGES=/home/alice/x", refused},
        {"LC_MESSAGES=de_DE/x", refused},
        {"LANG=.hidden", refused},
        {"LANG=..", refused},
        {"LANGUAGE=zh_CN:.x", refused},
        {"LANGUAGE=zh_CN:", refused},
        {"LANGUAGE=:en", refused},
        {"LANGUAGE=zh_CN::en", refused},
        {"LANG=zh_CN:en", refused},  // a list only for LANGUAGE
        {"LANG=zh CN", refused},
        {"LANG=zh_CN.UTF-8 ", refused},
        {"LANG=\"de_DE\"", refused},
        {"LANG=de_DE=x", refused},
        {"LANG=de%s%n", refused},
        {"LANG=d\xc3\xa9", refused},
        {"LANG=de\tDE", refused},
        // Keys: LANG, LANGUAGE and the locale categories only.
        {"LC_FOO=de_DE", unknown},
        {"LC_=de_DE", unknown},
        {"lang=de_DE", unknown},
        {" LANG=de_DE", unknown},
        {"LANG =de_DE", unknown},
        {"PATH=/tmp/evil", unknown},
        {"LD_PRELOAD=x", unknown},
        {"no equals sign", no_setting},
        {"=de_DE", no_setting},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The description is only worked out when the comparison fails, as the streamed part runs
        // only then.
        EXPECT_EQ(decision_of(c.line), c.decision) << vorlix::describe(decision_of(c.line));
    }
    // "C" is a valid value for every key, so a failure here can only come from the key.
    for (const char *key : {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE",
                            "LC_MONETARY", "LC_MESSAGES", "LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE",
                            "LC_MEASUREMENT", "LC_IDENTIFICATION"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(decision_of(std::string(key) + "=C"), applied);
    }
}

// Pieces as fgets() with a 256-byte buffer gives them, each with the line
// it starts on, its key and value.
TEST(UserLocaleLines, PiecesKeysValuesAndLines)
{
    const std::string long_value(300 - 8, 'a');
    // The s suffix covers the joined literals after long_value and keeps their full length; as a
    // plain C string they would end at the NUL, and the lines after it would be lost. The last
    // line has no newline on purpose and must still be reported.
    const std::string text = "LANG=de_DE\n"
                             "\n"
                             "LC_NAME=" + long_value + "\n"
                             "LC_TIME=C\0LC_PAPER=C\n"
                             "PATH=/bin\n"
                             "LANGUAGE=de:en"s;
    const std::vector<locale_line> lines = parse_user_locale(text);
    struct piece {
        std::size_t line;
        std::string key, value;
        locale_decision decision;
    } expected[] = {
        {1, "LANG", "de_DE", locale_decision::applied},
        {2, "", "", locale_decision::not_a_setting},
        {3, "LC_NAME", long_value.substr(0, 255 - 8), locale_decision::applied},
        {3, "", long_value.substr(255 - 8), locale_decision::not_a_setting},  // the rest of the line
        {4, "LC_TIME", "C", locale_decision::applied},                        // a NUL ends the piece
        {5, "PATH", "/bin", locale_decision::not_a_locale_key},
        {6, "LANGUAGE", "de:en", locale_decision::applied},
    };
    // Must stop the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(lines.size(), std::size(expected));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].line, expected[i].line);
        EXPECT_EQ(lines[i].key, expected[i].key);
        EXPECT_EQ(lines[i].value, expected[i].value);
        EXPECT_EQ(lines[i].decision, expected[i].decision);
    }
}

// Nothing beyond the first 64 KiB counts, however long the text.
TEST(UserLocaleLines, OnlyTheFirst64KiBAreJudged)
{
    const std::string last_inside = "LC_TIME=C\n";
    // "LC_TIME=C\n" is 10 bytes, so with a limit of 65536 the filler has to end at byte 65526 for
    // that line to finish exactly on the limit.
    const std::size_t filled = vorlix::user_locale_read_limit - last_inside.size();
    std::string text = "LANG=de_DE\n";
    // Each round adds at most 79 letters and a newline, and the last one only what is left. At
    // least one byte is missing whenever the loop is entered, so the subtraction of 1 cannot wrap
    // around.
    while (text.size() < filled)
        text += std::string(std::min<std::size_t>(80, filled - text.size()) - 1, 'x') + "\n";
    text += last_inside;
    ASSERT_EQ(text.size(), vorlix::user_locale_read_limit);
    // LC_PAPER starts at the first byte past the limit and would be applied if it were read; the
    // further mebibyte of newlines makes the text far longer than what is judged.
    text += "LC_PAPER=C\n" + std::string(1 << 20, '\n');
    std::vector<std::string> keys;
    for (const locale_line &line : parse_user_locale(text))
        if (line.decision == locale_decision::applied)
            keys.push_back(line.key);
    // LC_TIME shows that the limit does not cut off the last line inside it, and the absence of
    // LC_PAPER that nothing after it is applied. The filler lines have no equals sign and drop out
    // in the loop.
    EXPECT_EQ(keys, (std::vector<std::string>{"LANG", "LC_TIME"}));
}
