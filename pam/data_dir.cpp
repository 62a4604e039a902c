// SPDX-License-Identifier: LGPL-2.1-or-later
// The folders of the allowlist and the application-kind file, and of the
// message catalogues, fixed when the module is built.
#include "pam/data_dir.hpp"

namespace vorlix {

const char *data_dir()
{
    return VORLIX_DATA_DIR;
}

const char *locale_dir()
{
    return VORLIX_LOCALE_DIR;
}

}  // namespace vorlix
