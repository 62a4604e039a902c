// The folder of the allowlist and the application-kind file, fixed when the
// module is built.
#include "pam/data_dir.hpp"

namespace vorlix {

const char *data_dir()
{
    return VORLIX_DATA_DIR;
}

}  // namespace vorlix
