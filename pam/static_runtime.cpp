// SPDX-License-Identifier: LGPL-2.1-or-later
// Built into the module only when the C++ runtime is linked into it.
//
// The linked-in runtime sets up its pool for exceptions thrown when memory
// is short (the "emergency pool") when the module is loaded. libpam unloads
// the module at every pam_end, so without this each attempt of a
// long-running client (a screen locker) would leave one pool behind.
namespace __gnu_cxx {
void __freeres() noexcept;
}

[[gnu::destructor]] static void release_runtime_pool()
{
    __gnu_cxx::__freeres();
}
