// SPDX-License-Identifier: LGPL-2.1-or-later
// The words of the module's line in the PAM configuration.
#pragma once

#include <string>

namespace vorlix {

struct module_options {
    int timeout = 60000;      // handed unchanged to the first Start call
    std::string user_locale;  // relative to the user's home; empty: none
    bool debug = false;       // this call writes its debug lines (core/log.hpp)
};

// Parses the words first to last; the last of a repeated option wins.
module_options parse_options(int argc, const char **argv);

}  // namespace vorlix
