// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/harness/catalogues.hpp"

#include <gtest/gtest.h>


#include <filesystem>

#include "tests/harness/process.hpp"

namespace fs = std::filesystem;

namespace vorlix::test {

void write_catalogue(const std::string &folder, const std::vector<translation> &translations,
                     const std::string &charset)
{
    fs::create_directories(folder + "/LC_MESSAGES");
    std::string po = "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=" + charset + "\\n\"\n";
    for (const auto &t : translations)
        po += "\nmsgid \"" + t.msgid + "\"\nmsgstr \"" + t.msgstr + "\"\n";
    const std::string source = folder + "/catalogue.po", utf8_source = folder + "/catalogue.utf8.po";
    write_file(charset == "UTF-8" ? source : utf8_source, po);
    // The test's texts are UTF-8: another charset's catalogue is recoded.
    if (charset != "UTF-8") {
        run_result recoded = run({.argv = {"iconv", "-f", "UTF-8", "-t", charset, "-o", source, utf8_source},
                                  .unset_env = {"LD_PRELOAD"}});
        ASSERT_EQ(recoded.code, 0) << recoded.out << recoded.err;
    }
    run_result made = run({.argv = {"msgfmt", "-o", folder + "/LC_MESSAGES/vorlix-authentication.mo", source},
                           .unset_env = {"LD_PRELOAD"}});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
}

std::string module_catalogue(const std::string &language)
{
    return fs::current_path().string() + "/vorlix-locale/" + language;
}

generated_locale::generated_locale(const std::string &name)
{
    const std::size_t dot = name.find('.');
    const std::string source = name.substr(0, dot), charmap = dot == std::string::npos ? "UTF-8" : name.substr(dot + 1);
    // Without the test's preloads: localedef is no client of the module.
    run_result made = run({.argv = {"localedef", "-i", source, "-f", charmap, dir_.file(name)}, .unset_env = {"LD_PRELOAD"}});
    // localedef reports warnings with a non-zero status too; the locale is
    // there or it is not.
    if (!fs::exists(dir_.file(name + "/LC_MESSAGES")))
        ADD_FAILURE() << "localedef failed: " << made.out << made.err;
}

}  // namespace vorlix::test
