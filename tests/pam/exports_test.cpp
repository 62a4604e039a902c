// SPDX-License-Identifier: LGPL-2.1-or-later
// The module exports exactly its entry points and the functions of its
// public interface, with C linkage, and nothing of its insides or of the
// C++ runtime. The list is the Debian symbols file, kept by hand: the
// build makes the module's version script from the headers' VORLIX_EXPORT
// declarations, so a list made the same way would lose an export with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "tests/harness/process.hpp"
#include "tests/harness/temp_dir.hpp"

using namespace vorlix::test;

namespace {

std::set<std::string> exported_by(const std::string &library)
{
    run_result nm = run({.argv = {"nm", "-D", "--defined-only", library}});
    EXPECT_EQ(nm.code, 0) << nm.err;
    std::set<std::string> names;
    std::istringstream lines(nm.out);
    for (std::string address, type, name; lines >> address >> type >> name;)
        names.insert(name);
    return names;
}

// The names of the symbols file's " name@Base version" lines; its other
// lines (the library's, "* field: value") name no symbol.
std::set<std::string> names_in_symbols_file()
{
    std::set<std::string> names;
    std::istringstream lines(read_file(VORLIX_SYMBOLS_FILE));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != ' ')
            continue;
        std::istringstream fields(line);
        std::string symbol;
        fields >> symbol;
        names.insert(symbol.substr(0, symbol.find('@')));
    }
    return names;
}

// The names of one set that the other lacks, one line for a message.
std::string lacking(const std::set<std::string> &names, const std::set<std::string> &others)
{
    std::set<std::string> lack;
    std::set_difference(names.begin(), names.end(), others.begin(), others.end(), std::inserter(lack, lack.end()));
    std::string line;
    for (auto &name : lack)
        line += " " + name;
    return line;
}

}  // namespace

TEST(Exports, BothCopiesOfTheModuleExportExactlyTheList)
{
    const std::set<std::string> expected = names_in_symbols_file();
    ASSERT_TRUE(expected.count("pam_sm_authenticate") && expected.count("pam_sm_setcred"));
    for (const char *library : {VORLIX_INSTALLED_MODULE, VORLIX_TEST_MODULE}) {
        SCOPED_TRACE(library);
        const std::set<std::string> exported = exported_by(library);
        EXPECT_EQ(lacking(expected, exported), "") << "not exported";
        EXPECT_EQ(lacking(exported, expected), "") << "exported, but not in the symbols file";
    }
}

TEST(Exports, EveryExportedFunctionHasCLinkage)
{
    for (auto &name : exported_by(VORLIX_INSTALLED_MODULE))
        EXPECT_NE(name.rfind("_Z", 0), 0u) << name << " is a C++ name";
}

// A module that links the parts of the C++ runtime it uses loads neither the
// shared runtime nor libm into its host.
TEST(Exports, AModuleWithItsOwnRuntimeNeedsNoSharedOne)
{
    if (!VORLIX_OWN_CXX_RUNTIME)
        GTEST_SKIP() << "built to use the shared C++ runtime";
    for (const char *library : {VORLIX_INSTALLED_MODULE, VORLIX_TEST_MODULE}) {
        SCOPED_TRACE(library);
        run_result readelf = run({.argv = {"readelf", "-d", library}});
        ASSERT_EQ(readelf.code, 0) << readelf.err;
        EXPECT_EQ(readelf.out.find("[libstdc++.so"), std::string::npos) << readelf.out;
        EXPECT_EQ(readelf.out.find("[libm.so"), std::string::npos) << readelf.out;
    }
}
