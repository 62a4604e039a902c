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
std::size_t running_threads();

}  // namespace vorlix::test
