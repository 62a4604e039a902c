// SPDX-License-Identifier: LGPL-2.1-or-later
// The user's locale settings file: exactly the lines of a locale key (LANG,
// LANGUAGE, the locale categories) whose value is a plain locale name (or
// empty) are taken, from the first 64 KiB of the file, each piece of at
// most 255 characters handled as a line of its own, the last value of a key
// winning; and the environment does not change at all. The
// input is the file, in the home folder of the user "fuzzuser" that this
// program makes up (with the fuzz process's own ids, so that the file is
// the user's own).
#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <vorlix/context.h>
#include <vorlix/pam.h>

#include "fuzz/support/fuzz.hpp"
#include "pam/locale.hpp"

extern char **environ;

using namespace vorlix;

namespace {

bool is_locale_key(const std::string &key)
{
    static const char *const keys[] = {
        "LANG",       "LANGUAGE",    "LC_ALL",      "LC_CTYPE", "LC_NUMERIC",   "LC_TIME",
        "LC_COLLATE", "LC_MONETARY", "LC_MESSAGES", "LC_PAPER", "LC_NAME",      "LC_ADDRESS",
        "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION",
    };
    for (const char *known : keys)
        if (key == known)
            return true;
    return false;
}

// ASCII letters and digits, "_", ".", "@", "-", not starting with ".".
bool is_locale_name(const std::string &name)
{
    if (name.empty() || name[0] == '.')
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '@' || c == '-'))
            return false;
    return true;
}

// Empty, a locale name, or for LANGUAGE names separated by ":".
bool is_plain_value(const std::string &key, const std::string &value)
{
    if (value.empty())
        return true;
    if (key != "LANGUAGE")
        return is_locale_name(value);
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = value.find(':', start);
        if (!is_locale_name(value.substr(start, colon == std::string::npos ? std::string::npos : colon - start)))
            return false;
        if (colon == std::string::npos)
            return true;
        start = colon + 1;
    }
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
        if (is_locale_key(key) || key.rfind("LC_", 0) == 0)
            unsetenv(key.c_str());
}

// The first 64 KiB of the file read in pieces as fgets reads them into 256
// bytes; each piece a text up to its first NUL, cut at its first newline.
environment settings_by_the_rules(const std::string &whole)
{
    const std::string file = whole.substr(0, 64 * 1024);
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
        const std::string value = piece.substr(equals + 1);
        if (is_locale_key(key) && is_plain_value(key, value))
            out[key] = value;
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
        *entry = passwd{buffer, shell + 7, getuid(), getgid(), shell + 7, dir, shell};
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
    // An input that starts with 0x01 stands for a file of its rest over and
    // over, past the 64 KiB that are read.
    std::string file = fuzz::as_text(data, size);
    if (!file.empty() && file[0] == '\x01') {
        const std::string unit = file.size() > 1 ? file.substr(1) : "LANG=C\n";
        file.clear();
        while (file.size() < 70 * 1024)
            file += unit;
    }
    fuzz::write_file(fuzz::scratch_dir() + "/locale.conf", file);
    forget_locale_settings();
    const environment before = current_environment();

    load_user_locale(fuzz::pam_handle(), nullptr, fuzz::fuzz_user, "locale.conf");
    FUZZ_REQUIRE(current_environment() == before);

    environment taken;
    for (const locale_setting &setting : read_locale_settings(fuzz::pam_handle(), fuzz::fuzz_user, "locale.conf"))
        taken[setting.key] = setting.value;
    FUZZ_REQUIRE(taken == settings_by_the_rules(file));
    return 0;
}
