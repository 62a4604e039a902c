// SPDX-License-Identifier: LGPL-2.1-or-later
// The module's option words, as the rules of its configuration line read them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pam/options.hpp"

using vorlix::parse_options;

// Hands each row's words to parse_options as a count and pointer array, then compares the timeout
// and user_locale that come back.
TEST(Options, WordsAndTheValuesTheyGive)
{
    struct option_case {
        std::vector<std::string> words;
        int timeout;
        std::string user_locale;
    };
    // At 300 characters it is over the 255 the table expects to be kept, so the last 45 are
    // dropped.
    const std::string long_path(300, 'p');
    // A word without "=" leaves the default, while "timeout=" gives 0; of repeated words the last
    // wins, so 5 then 7 gives 7.
    const option_case cases[] = {
        {{}, 60000, ""},
        {{"timeout=abc"}, 0, ""},
        {{"timeout=-5"}, -5, ""},
        {{"timeout=  42x"}, 42, ""},
        {{"timeout=12=3"}, 12, ""},
        {{"timeout="}, 0, ""},
        {{"timeout"}, 60000, ""},
        {{"timeout=5", "timeout=7"}, 7, ""},
        {{"TIMEOUT=5"}, 60000, ""},
        {{"user_locale=.config/locale"}, 60000, ".config/locale"},
        {{"user_locale=a", "user_locale="}, 60000, ""},
        {{"user_locale=a=b"}, 60000, "a=b"},
        {{"user_locale"}, 60000, ""},
        {{"user_locale=" + long_path}, 60000, long_path.substr(0, 255)},
        {{"foo=bar", std::string(300, 't') + "=1", "debug=0"}, 60000, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        std::vector<const char *> argv;
        // Taken by reference because argv keeps pointers into the row's strings; a copy would
        // leave them dangling.
        for (auto &word : c.words)
            argv.push_back(word.c_str());
        // For the row without words the count is 0 and data() may be null.
        auto options = parse_options(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(options.timeout, c.timeout);
        EXPECT_EQ(options.user_locale, c.user_locale);
    }
}
