#include "pam/driver.hpp"

#include <security/pam_modules.h>

#include "pam/context.hpp"

namespace vorlix {

// Verification with the daemon is not connected to the entry point yet, so
// an admitted call is refused rather than reported as verified.
void run_authentication(auth_ctx *ctx, const call_info &)
{
    decide(ctx, PAM_ABORT);
}

}  // namespace vorlix
