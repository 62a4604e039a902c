// SPDX-License-Identifier: LGPL-2.1-or-later
// Message catalogues and locales that a test makes for itself, so that
// nothing on the machine changes.
#pragma once

#include <string>
#include <vector>

#include "tests/harness/temp_dir.hpp"

namespace vorlix::test {

struct translation {
    std::string msgid, msgstr;
};

// Compiles translations into folder/LC_MESSAGES/vorlix-authentication.mo as
// msgfmt does for a catalogue that skipped its format checks; the texts are
// written in charset.
void write_catalogue(const std::string &folder, const std::vector<translation> &translations,
                     const std::string &charset = "UTF-8");

// The catalogue folder of the test copy of the module in the working
// folder (vorlix-locale/), and one of its languages there.
std::string module_catalogue(const std::string &language);

// A locale folder for LOCPATH holding the one locale name (such as
// "zh_CN.UTF-8", made by localedef from its language and codeset).
class generated_locale {
public:
    explicit generated_locale(const std::string &name = "zh_CN.UTF-8");
    const std::string &path() const { return dir_.path(); }

private:
    temp_dir dir_;
};

}  // namespace vorlix::test
