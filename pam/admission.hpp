// SPDX-License-Identifier: LGPL-2.1-or-later
// Caller admission: which programs the module serves. Shared by the entry
// point and the administrator's check command, so that both decide alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <vorlix/context.h>

namespace vorlix {

// A longer program path does not fit the module's text area; a cut path
// could name another program, so such a program is never admitted.
inline constexpr std::size_t program_path_limit = VORLIX_TEXT_SIZE - 1;

// A line names the program when, less one trailing newline, it equals the
// path byte for byte. Nothing else is removed.
inline bool line_names_program(std::string_view line, std::string_view program)
{
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    return line == program;
}

enum class allowlist_verdict { listed, not_listed, unreadable };

struct allowlist_match {
    allowlist_verdict verdict;
    std::size_t line = 0;  // the first line that names the program, from 1
};

allowlist_match match_allowlist(const std::string &allowlist, std::string_view program);

}  // namespace vorlix
