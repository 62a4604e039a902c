// SPDX-License-Identifier: LGPL-2.1-or-later
// Bus names, paths and interfaces of the authentication daemon and the
// accounts service.
#pragma once

namespace vorlix {

inline constexpr const char *daemon_name = "org.vorlix.tavu.Authenticate1";
inline constexpr const char *manager_path = "/org/vorlix/tavu/Authenticate1";
inline constexpr const char *manager_interface = "org.vorlix.tavu.Authenticate1";
inline constexpr const char *session_interface = "org.vorlix.tavu.Authenticate1.Session";

inline constexpr const char *accounts_name = "org.vorlix.tavu.Accounts1";
inline constexpr const char *accounts_path = "/org/vorlix/tavu/Accounts1";
inline constexpr const char *accounts_interface = "org.vorlix.tavu.Accounts1";
inline constexpr const char *accounts_user_interface = "org.vorlix.tavu.Accounts1.User";

}  // namespace vorlix
