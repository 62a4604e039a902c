// SPDX-License-Identifier: LGPL-2.1-or-later
// The language of the module's texts, chosen from the user's locale
// settings and the process's environment without changing either: the
// locale, the environment and the text domain are the host's, and its
// other threads use them meanwhile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <vorlix/context.h>

#include "common/i18n.hpp"
#include "pam/driver.hpp"
#include "pam/locale.hpp"

namespace vorlix {

// The folders gettext looks in for a catalogue of a locale name
// language[_territory][.codeset][@modifier], most specific first:
// "zh_CN.UTF-8" gives zh_CN.UTF-8, zh_CN.utf8, zh_CN, zh.UTF-8, zh.utf8, zh.
std::vector<std::string> catalogue_folders(std::string_view name);

// The language that settings (the user's, in file order; the last line of
// a key wins) give over the process's environment, as gettext would choose
// it had they been put into the environment and the locale set from it:
//
// - The messages' and the characters' locales are the first of LC_ALL,
//   LC_MESSAGES (LC_CTYPE) and LANG that is set and not empty, else "C".
//   When the settings name a locale that is not on the machine, the
//   environment's own are taken.
// - The messages' locale "C" leaves the texts untranslated.
// - LANGUAGE, the user's when the settings have it, else the
//   environment's, is a priority list: each of its names is tried in turn
//   (a name of "C" ends the list), each as gettext tries a locale name
//   (see catalogue_folders), and the first catalogue that translates a
//   text gives its translation. Without LANGUAGE the messages' locale name
//   is the only name. gettext reads LANGUAGE from the environment itself,
//   so the module reads its own catalogues (common/catalogue.hpp).
// - The texts come in the characters' locale's codeset.
//
// Only plain locale names are joined to the catalogue folder, also from
// the environment. What a choice needs (glibc's two locale categories,
// the catalogues) is read once per process and kept.
language language_of(const std::vector<locale_setting> &settings);

// The language of one attempt on the calling thread, from the user's
// locale file when the option user_locale names one, for the scope of the
// attempt.
class call_language {
public:
    call_language(auth_ctx *ctx, const call_info &call);
    call_language(const call_language &) = delete;
    call_language &operator=(const call_language &) = delete;

private:
    language chosen_;
    language_scope scope_{chosen_};
};

}  // namespace vorlix
