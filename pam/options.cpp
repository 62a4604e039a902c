// SPDX-License-Identifier: LGPL-2.1-or-later
#include "pam/options.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vorlix {
namespace {

constexpr std::size_t max_key_length = 255;
constexpr std::size_t max_locale_length = 255;

// atoi's reading: leading blanks, an optional sign, decimal digits; anything
// else gives 0. The value is narrowed to int as atoi does.
int read_number(const char *text)
{
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

}  // namespace

module_options parse_options(int argc, const char **argv)
{
    module_options options;
    for (int i = 0; i < argc; ++i) {
        if (!argv[i])
            continue;
        std::string_view word(argv[i]);
        std::size_t equals = word.find('=');
        std::string_view key = word.substr(0, equals);
        if (key.size() > max_key_length)
            continue;
        const bool has_value = equals != std::string_view::npos;
        const char *value = has_value ? argv[i] + equals + 1 : nullptr;

        if (key == "debug")
            options.debug = true;
        else if (key == "timeout" && has_value)
            options.timeout = read_number(value);
        else if (key == "user_locale" && has_value)
            options.user_locale.assign(value, strnlen(value, max_locale_length));
    }
    return options;
}

}  // namespace vorlix
