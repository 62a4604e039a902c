// The module's data files (allowlist, application-kind file) live in the
// scratch folder of the fuzz process, so that parallel runs keep apart.
#include "fuzz/support/fuzz.hpp"
#include "pam/data_dir.hpp"

namespace vorlix {

const char *data_dir()
{
    return fuzz::scratch_dir().c_str();
}

}  // namespace vorlix
