// SPDX-License-Identifier: LGPL-2.1-or-later
// A translation is a format only when it takes the arguments of its message
// id; the module formats every translated text through this test.
#include <gtest/gtest.h>

#include "common/i18n.hpp"

using vorlix::same_conversions;

TEST(TranslatedFormat, OnlyTheMessageIdsConversionsMakeAFormat)
{
    struct format_case {
        const char *msgid;
        const char *translation;
        bool same;
    } cases[] = {
        // The same conversions, other words; flags and widths are free.
        {"Please try again %d minutes later", "请 %d 分钟后重试", true},
        {"%s verification failed, %d chances left", "%s 验证失败，还剩 %d 次机会", true},
        {"%s verification failed, %d chances left", "%-10s: %5d", true},
        {"Password locked, %s", "%'I.3s", true},
        {"%d", "%i", true},
        {"Verification successful", "Verified", true},
        // Missing, extra, or of another kind.
        {"Please try again %d minutes later", "Please try again later", false},
        {"%s verification failed, %d chances left", "%s verification failed", false},
        {"Please try again %d minutes later", "%d %d", false},
        {"Please try again %d minutes later", "%s%s%s%s%s%s%s%s", false},
        {"Password locked, %s", "%s %p %p %p", false},
        {"Verification successful", "%s", false},
        {"%s verification failed, %d chances left", "%d %s", false},
        {"Please try again %d minutes later", "%ld", false},
        {"Please try again %d minutes later", "%hhd", false},
        {"Please try again %d minutes later", "%f", false},
        {"Please try again %d minutes later", "%*d", false},
        {"Please try again %d minutes later", "%.*d", false},
        // %n writes, %m reads errno, other letters may be the host's own.
        {"Please try again %d minutes later", "%d%n", false},
        {"Please try again %d minutes later", "%n", false},
        {"Verification successful", "%n", false},
        {"Please try again %d minutes later", "%hhn%d", false},
        {"Please try again %d minutes later", "%d %m", false},
        {"Please try again %d minutes later", "%d %Y", false},
        {"Please try again %d minutes later", "%d %", false},
        {"Please try again %d minutes later", "%5", false},
        // "%%" is no conversion.
        {"Please try again %d minutes later", "100%% %d", true},
        {"Please try again %d minutes later", "%%d", false},
        {"Please try again %d minutes later", "%%%d%%", true},
        {"Verification successful", "100%%", true},
        // Positional forms: any order, each argument with its kind.
        {"%s verification failed, %d chances left", "%2$d: %1$s", true},
        {"%s verification failed, %d chances left", "%1$s %2$d %1$s", true},
        {"%s verification failed, %d chances left", "%2$s %1$d", false},
        {"%s verification failed, %d chances left", "%1$s %1$d", false},
        {"%s verification failed, %d chances left", "%2$d", false},
        {"%s verification failed, %d chances left", "%1$s %d", false},
        {"%s verification failed, %d chances left", "%1$s %3$d", false},
        {"Please try again %d minutes later", "%1$d", true},
        {"Please try again %d minutes later", "%1$n", false},
        {"Please try again %d minutes later", "%0$d", false},
        {"Please try again %d minutes later", "%99999999999$d", false},
        {"Please try again %d minutes later", "%1$*2$d", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.msgid) + " -> " + c.translation);
        EXPECT_EQ(same_conversions(c.msgid, c.translation), c.same);
    }
}

// Without a catalogue the message id is the format.
TEST(TranslatedFormat, WithoutATranslationTheMessageIdIsFormattedAndCut)
{
    char out[16];
    vorlix::format_tr(out, sizeof out, "%s verification failed, %d chances left", "PIN", 3);
    EXPECT_STREQ(out, "PIN verificatio");
}
