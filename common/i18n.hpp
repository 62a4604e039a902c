// SPDX-License-Identifier: LGPL-2.1-or-later
// The module's user-visible texts are message ids of its own text domain.
#pragma once

#include <libintl.h>

#include <array>
#include <cstddef>

#include "common/catalogue.hpp"

namespace vorlix {

inline constexpr const char *text_domain = "vorlix-authentication";

// The catalogues that the module's texts are looked up in, most wanted
// first: the first that translates a text gives its translation. An empty
// language leaves the texts untranslated. It holds no more than pointers
// to catalogues that live as long as the process.
class language {
public:
    static constexpr std::size_t most = 16;

    // False when the catalogue is there already or the language is full.
    bool add(const catalogue *wanted);
    const char *translate(const char *msgid) const;
    bool operator==(const language &other) const;

private:
    std::array<const catalogue *, most> catalogues_{};
    std::size_t count_ = 0;
};

// The language of the module's texts on the calling thread for a scope:
// nothing of the process changes, and the host's other threads never see
// it. Scopes nest; the thread's earlier language is back at the end.
class language_scope {
public:
    explicit language_scope(const language &current);
    ~language_scope();
    language_scope(const language_scope &) = delete;
    language_scope &operator=(const language_scope &) = delete;

private:
    const language *previous_;
};

// The calling thread's language outside any scope from now on, until it
// is set again (load_user_locale).
void set_thread_language(const language &chosen);

// Marks a message id kept in a table, for the template; it is translated
// with tr() where it is shown.
consteval const char *N_(const char *msgid)
{
    return msgid;
}

// The translation of msgid in the calling thread's language. A thread that
// has none (a program calling an exported function) gets the translation
// that gettext gives in its own locale, from the system's catalogues. A
// format keeps the arguments of its message id.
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
