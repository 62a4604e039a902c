// SPDX-License-Identifier: LGPL-2.1-or-later
// What ThreadSanitizer is not to report in the test executables: faults of
// libraries below the module that it cannot mend. Every other report fails
// the test.
//
// - libpam's own audit calls (libaudit formats into static buffers) race
//   when several threads of one process authenticate at once.
// - nss_wrapper, the tests' user database, unlocks in a forked child the
//   mutexes its fork handlers took without the sanitizer seeing the lock.
// - glibc shares the data of a locale among the objects newlocale makes and
//   frees it with the last of them, under its own locale lock, which the
//   sanitizer does not see (glibc is not instrumented).
extern "C" const char *__tsan_default_suppressions()
{
    return "called_from_lib:libaudit.so.1\n"
           "mutex:libnss_wrapper.so\n"
           "race:_nl_unload_locale\n"
           "race:__freelocale\n";
}
