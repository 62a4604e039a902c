// SPDX-License-Identifier: LGPL-2.1-or-later
// The module exports exactly its entry points and the functions of its
// public interface, with C linkage, and nothing of its insides or of the
// C++ runtime.
#include <gtest/gtest.h>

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

std::set<std::string> expected_exports()
{
    std::set<std::string> names;
    std::istringstream lines(read_file(VORLIX_EXPORT_LIST));
    for (std::string name; lines >> name;)
        names.insert(name);
    return names;
}

}  // namespace

TEST(Exports, BothCopiesOfTheModuleExportExactlyTheList)
{
    const std::set<std::string> expected = expected_exports();
    ASSERT_TRUE(expected.count("pam_sm_authenticate") && expected.count("pam_sm_setcred"));
    for (const char *library : {VORLIX_INSTALLED_MODULE, VORLIX_TEST_MODULE}) {
        SCOPED_TRACE(library);
        EXPECT_EQ(exported_by(library), expected);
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
