// SPDX-License-Identifier: LGPL-2.1-or-later
// What the test process holds open, for checking that nothing is left
// behind.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace vorlix::test {

// The open descriptors: number and what it refers to ("pipe:[1234]", a
// path, ...).
std::map<int, std::string> descriptor_targets();
std::size_t descriptor_count();
// The threads of the process, those that are exiting left out: a thread
// just joined is not counted, though the kernel may still list it.
std::size_t running_threads();

}  // namespace vorlix::test
