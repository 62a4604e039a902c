// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs the real PAM client pamtester under pam_wrapper, so that it reads a
// service file of the test's own, with the log capture preloaded.
#pragma once

#include <string>

#include "tests/harness/pam_client.hpp"
#include "tests/harness/process.hpp"

namespace vorlix::test {

// The real client, as Debian installs it.
inline const std::string pamtester = "/usr/bin/pamtester";

// The options for "pamtester SERVICE USER authenticate" on stack, in the
// working folder cwd (where the module finds vorlix-data/). program may
// name another copy of pamtester.
process_options pamtester_options(const pam_stack &stack, const std::string &user, const std::string &cwd,
                                  const std::string &program = pamtester);

// The preload list for a client that loads the module: the sanitizer
// runtime first when the module is built with one, then pam_wrapper and
// the log capture.
std::string client_preload();

}  // namespace vorlix::test
