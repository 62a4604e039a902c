// The module's user-visible texts are message ids of its own text domain.
#pragma once

#include <libintl.h>

#include <cstddef>

namespace vorlix {

inline constexpr const char *text_domain = "vorlix-authentication";

// Marks a message id kept in a table, for the template; it is translated
// with tr() where it is shown.
consteval const char *N_(const char *msgid)
{
    return msgid;
}

// The translation of msgid; a format keeps the arguments of its message id.
// The lookup reads the process's locale and catalogues, which the locale
// step of another call may be changing: it runs under the process lock
// (common/process_lock.hpp), so it must not be asked for under it.
__attribute__((format_arg(1))) const char *tr(const char *msgid);

// Formats the translation of msgid (marked N_) into out, cut to size. A
// catalogue is not the module's to trust: the translation is the format
// only when its conversions are those of msgid, otherwise msgid is, so a
// broken or hostile catalogue gives wrong words at worst.
void format_tr(char *out, std::size_t size, const char *msgid, ...) __attribute__((format(printf, 3, 4)));

// True when format takes the same arguments as msgid: the same conversions
// (length and conversion letter; a '*' width or precision is an int
// argument) in the same order, or in any order through positional forms
// ("%2$s %1$d") that use every argument with its kind. Flags, widths and
// "%%" do not matter. Never true for "%n", for conversions other than
// those of printf's integers, floating types, characters, texts and
// pointers, for a format cut short, or for one that mixes positional and
// plain conversions.
bool same_conversions(const char *msgid, const char *format);

}  // namespace vorlix
