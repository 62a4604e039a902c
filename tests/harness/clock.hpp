// SPDX-License-Identifier: LGPL-2.1-or-later
// Times as the daemon writes them.
#pragma once

#include <ctime>
#include <string>

namespace vorlix::test {

// The time seconds from now in UTC, "%FT%TZ" (an unlock time, for instance).
inline std::string utc_after(int seconds)
{
    std::time_t when = std::time(nullptr) + seconds;
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%FT%TZ", &parts);
    return text;
}

}  // namespace vorlix::test
