// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gm/crypto_library.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>

#include "gm/log.hpp"

namespace vorlix::gm {
namespace {

struct loaded_library {
    crypto_library functions;
    bool usable = false;
    char why[256] = "";  // what made the load fail
};

loaded_library library;
pthread_once_t load_once = PTHREAD_ONCE_INIT;

template <class Function>
bool resolve(void *handle, const char *name, Function &slot) noexcept
{
    slot = reinterpret_cast<Function>(dlsym(handle, name));
    if (!slot)
        std::snprintf(library.why, sizeof library.why, "%s", dlerror());
    return slot != nullptr;
}

// Not unloaded even when the module is: the library registers exit
// handlers, and key objects handed out live on in the host.
void load() noexcept
{
    void *handle = dlopen(crypto_library_name(), RTLD_NOW | RTLD_NODELETE);
    if (!handle) {
        const char *error = dlerror();
        std::snprintf(library.why, sizeof library.why, "%s", error ? error : "not found");
        return;
    }
    bool all = true;
#define VORLIX_CRYPTO_RESOLVE(name) all = resolve(handle, #name, library.functions.name) && all;
    VORLIX_CRYPTO_FUNCTIONS(VORLIX_CRYPTO_RESOLVE)
#undef VORLIX_CRYPTO_RESOLVE
    library.usable = all;
}

}  // namespace

const crypto_library *crypto() noexcept
{
    pthread_once(&load_once, load);
    return library.usable ? &library.functions : nullptr;
}

const crypto_library *crypto(const char *ident) noexcept
{
    const crypto_library *functions = crypto();
    if (!functions)
        warnf(ident, "failed to load %s: %s", crypto_library_name(), library.why);
    return functions;
}

}  // namespace vorlix::gm
