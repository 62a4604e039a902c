// The user's locale settings file: exactly the LANG, LANGUAGE and LC_*
// lines reach the environment, each piece of at most 255 characters handled
// as a line of its own, the last value of a key winning; nothing else of
// the environment changes. The input is the file, in the home folder of the
// user "fuzzuser" that this program makes up.
#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <vorlix/context.h>
#include <vorlix/front.h>

#include "fuzz/support/fuzz.hpp"

extern char **environ;

using namespace vorlix;

namespace {

bool is_locale_key(const std::string &key)
{
    return key == "LANG" || key == "LANGUAGE" || key.rfind("LC_", 0) == 0;
}

using environment = std::map<std::string, std::string>;

environment current_environment()
{
    environment out;
    for (char **entry = environ; *entry; ++entry) {
        const char *equals = std::strchr(*entry, '=');
        if (equals)
            out[std::string(*entry, static_cast<std::size_t>(equals - *entry))] = equals + 1;
    }
    return out;
}

void forget_locale_settings()
{
    for (const auto &[key, value] : current_environment())
        if (is_locale_key(key))
            unsetenv(key.c_str());
}

// The file read in pieces as fgets reads them into 256 bytes; each piece a
// text up to its first NUL, cut at its first newline.
environment settings_by_the_rules(const std::string &file)
{
    environment out;
    std::size_t at = 0;
    while (at < file.size()) {
        std::size_t length = 0;
        while (length < 255 && at + length < file.size()) {
            if (file[at + length++] == '\n')
                break;
        }
        std::string piece = file.substr(at, length);
        at += length;
        piece = piece.substr(0, piece.find('\0'));
        piece = piece.substr(0, piece.find('\n'));
        const std::size_t equals = piece.find('=');
        if (equals == std::string::npos || equals == 0)
            continue;
        const std::string key = piece.substr(0, equals);
        if (is_locale_key(key))
            out[key] = piece.substr(equals + 1);
    }
    return out;
}

}  // namespace

// The user database knows one more user, whose home is the scratch folder.
extern "C" int getpwnam_r(const char *name, passwd *entry, char *buffer, size_t size, passwd **found)
{
    if (std::strcmp(name, fuzz::fuzz_user) == 0) {
        const std::string &home = fuzz::scratch_dir();
        if (size < home.size() + std::strlen(fuzz::fuzz_user) + 8) {
            *found = nullptr;
            return ERANGE;
        }
        std::strcpy(buffer, fuzz::fuzz_user);
        char *dir = buffer + std::strlen(buffer) + 1;
        std::strcpy(dir, home.c_str());
        char *shell = dir + home.size() + 1;
        std::strcpy(shell, "/bin/sh");
        *entry = passwd{buffer, shell + 7, 4242, 4242, shell + 7, dir, shell};
        *found = entry;
        return 0;
    }
    using real_fn = int (*)(const char *, passwd *, char *, size_t, passwd **);
    static const auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "getpwnam_r"));
    return real(name, entry, buffer, size, found);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    set_debug_flag(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string file = fuzz::as_text(data, size);
    fuzz::write_file(fuzz::scratch_dir() + "/locale.conf", file);
    forget_locale_settings();
    environment before = current_environment();

    load_user_locale(fuzz::pam_handle(), nullptr, fuzz::fuzz_user, "locale.conf");

    environment after = current_environment();
    const environment expected = settings_by_the_rules(file);
    for (const auto &[key, value] : expected) {
        auto found = after.find(key);
        FUZZ_REQUIRE(found != after.end() && found->second == value);
        after.erase(found);
    }
    FUZZ_REQUIRE(after == before);
    forget_locale_settings();
    return 0;
}
