// The module's user-visible texts are message ids of its own text domain.
#pragma once

#include <libintl.h>

namespace vorlix {

inline constexpr const char *text_domain = "vorlix-authentication";

// Marks a message id kept in a table, for the template; it is translated
// with tr() where it is shown.
consteval const char *N_(const char *msgid)
{
    return msgid;
}

// The translation of msgid; a format keeps the arguments of its message id.
__attribute__((format_arg(1))) inline const char *tr(const char *msgid)
{
    return dgettext(text_domain, msgid);
}

}  // namespace vorlix
