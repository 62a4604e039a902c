// The user's language for one call of the module.
#pragma once

#include <vorlix/context.h>

#include "pam/driver.hpp"

namespace vorlix {

// Reads the user's locale settings, then, under the process lock, puts
// them into the environment, sets the locale from it and makes the
// module's catalogue the default text domain. When the last call that changed the default
// domain leaves, the host's own domain is put back: a program that had
// chosen its text domain keeps its translations.
class call_language {
public:
    call_language(auth_ctx *ctx, const call_info &call);
    ~call_language();
    call_language(const call_language &) = delete;
    call_language &operator=(const call_language &) = delete;

private:
    bool holds_domain_ = false;
};

}  // namespace vorlix
