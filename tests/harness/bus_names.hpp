// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's bus names, paths and interfaces as the module spells them,
// for the tests in namespace vorlix::test.
#pragma once

#include "bus/names.hpp"

namespace vorlix::test {

using vorlix::accounts_interface;
using vorlix::accounts_name;
using vorlix::accounts_path;
using vorlix::accounts_user_interface;
using vorlix::daemon_name;
using vorlix::manager_interface;
using vorlix::manager_path;
using vorlix::session_interface;

}  // namespace vorlix::test
