// SPDX-License-Identifier: LGPL-2.1-or-later
// The words of the module's line in the PAM configuration, as the module
// parses them, against the rules they must follow: the key is the text
// before the first "=", longer keys match nothing, the last of a repeated
// option wins, timeout reads as atoi reads, user_locale keeps at most 255
// characters, and any debug word turns the switch on.
#include <cstdlib>
#include <string>
#include <vector>

#include <vorlix/context.h>

#include "fuzz/support/fuzz.hpp"
#include "pam/options.hpp"

using namespace vorlix;

namespace {

struct expected_options {
    int timeout = 60000;
    std::string user_locale;
    bool debug = false;
};

expected_options by_the_rules(const std::vector<std::string> &words)
{
    expected_options out;
    for (const std::string &word : words) {
        const std::size_t equals = word.find('=');
        const std::string key = word.substr(0, equals);
        if (key.size() > 255)
            continue;
        const bool has_value = equals != std::string::npos;
        if (key == "debug")
            out.debug = true;
        else if (key == "timeout" && has_value)
            out.timeout = std::atoi(word.c_str() + equals + 1);
        else if (key == "user_locale" && has_value)
            out.user_locale = word.substr(equals + 1, 255);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    // One word a line; a NUL ends a word where the C string ends.
    fuzz::input in(data, size);
    std::vector<std::string> words;
    while (in.left() && words.size() < 32) {
        std::string word = in.until('\n');
        words.push_back(word.substr(0, word.find('\0')));
    }
    std::vector<const char *> argv;
    for (const std::string &word : words)
        argv.push_back(word.c_str());

    const module_options parsed = parse_options(static_cast<int>(argv.size()), argv.data());
    const expected_options expected = by_the_rules(words);

    FUZZ_REQUIRE(parsed.timeout == expected.timeout);
    FUZZ_REQUIRE(parsed.user_locale == expected.user_locale);
    FUZZ_REQUIRE(parsed.user_locale.size() <= 255);
    FUZZ_REQUIRE(parsed.debug == expected.debug);
    return 0;
}
