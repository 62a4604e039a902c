// SPDX-License-Identifier: LGPL-2.1-or-later
#include "pam/admission.hpp"

#include <cstdio>

#include "common/file.hpp"

namespace vorlix {

allowlist_match match_allowlist(const std::string &allowlist, std::string_view program)
{
    file_ptr file(std::fopen(allowlist.c_str(), "re"));
    // Kept apart from not_listed so the entry point can log it; both refuse the program.
    if (!file)
        return {allowlist_verdict::unreadable};
    line_reader lines(file.get());
    std::size_t number = 0;
    for (std::string_view line; lines.next(line);) {
        ++number;
        if (line_names_program(line, program))
            return {allowlist_verdict::listed, number};
    }
    return {allowlist_verdict::not_listed};
}

}  // namespace vorlix
