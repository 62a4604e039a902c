// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <string>

namespace vorlix {

// The folder of the module's data files, without a trailing slash.
const char *data_dir();
// The folder of the message catalogues (LANG/LC_MESSAGES/DOMAIN.mo).
const char *locale_dir();

inline std::string data_file(const char *name)
{
    return std::string(data_dir()) + "/" + name;
}

}  // namespace vorlix
