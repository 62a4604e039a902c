// SPDX-License-Identifier: LGPL-2.1-or-later
// Built into the module only when the C++ runtime is linked into it.
//
// The linked-in runtime sets up its pool for exceptions thrown when memory
// is short (the "emergency pool") when the module is loaded. The module is
// linked with -z nodelete, so it is loaded once per process and the pool is
// made once; it is given back when the process exits, so that a leak check
// of the host (valgrind's) does not count it among the host's leftovers.
namespace __gnu_cxx {
void __freeres() noexcept;
}

[[gnu::destructor]] static void release_runtime_pool()
{
    __gnu_cxx::__freeres();
}
