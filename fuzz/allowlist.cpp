// SPDX-License-Identifier: LGPL-2.1-or-later
// The allowlist file: a program is admitted exactly when one of its lines,
// less one trailing newline, equals the program's path byte for byte. The
// input is the file; "@EXE@" in it stands for this program's path, so that
// admitted programs are within the fuzzer's reach. An admitted call goes on
// (here to a system bus that does not exist, PAM_ABORT); any other gets
// PAM_IGNORE.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <security/pam_modules.h>

#include <vorlix/context.h>
#include <vorlix/pam.h>

#include "fuzz/support/fuzz.hpp"

using namespace vorlix;

namespace {

std::string program_path()
{
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    FUZZ_REQUIRE(length > 0);
    return std::string(path, static_cast<std::size_t>(length));
}

const std::string &program()
{
    static const std::string path = program_path();
    return path;
}

std::string with_program(std::string text)
{
    for (std::size_t at = text.find("@EXE@"); at != std::string::npos; at = text.find("@EXE@", at + program().size()))
        text.replace(at, 5, program());
    return text;
}

bool admitted_by_the_rules(const std::string &file)
{
    std::size_t start = 0;
    while (start < file.size()) {
        std::size_t end = file.find('\n', start);
        std::string line = file.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line == program())
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The driver of an admitted call finds no bus and ends at once.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + fuzz::scratch_dir() + "/no-bus").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string file = with_program(fuzz::as_text(data, size));
    fuzz::write_file(fuzz::scratch_dir() + "/allowlist", file);
    fuzz::clear_log();
    fuzz::conv().reset("", true);

    const int result = pam_sm_authenticate(fuzz::pam_handle(), 0, 0, nullptr);
    const bool admitted = admitted_by_the_rules(file);
    if (admitted)
        FUZZ_REQUIRE(result == PAM_ABORT);
    else
        FUZZ_REQUIRE(result == PAM_IGNORE);
    // Nothing is asked of the user before the program is known to be admitted.
    FUZZ_REQUIRE(admitted || fuzz::conv().messages().empty());
    return 0;
}
