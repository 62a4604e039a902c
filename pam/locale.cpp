// The user's locale settings: LANG, LANGUAGE and LC_* lines of a file in the
// user's home folder are put into the process environment, so that the
// module's texts follow the language of the user being authenticated.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <vorlix/front.h>

#include "common/file.hpp"
#include "common/guard.hpp"
#include "core/log.hpp"

namespace vorlix {
namespace {

constexpr std::size_t path_limit = 4096;  // PATH_MAX, terminator included
constexpr int piece_size = 256;           // a line is read in pieces of 255 characters

bool is_locale_setting(std::string_view key)
{
    return key == "LANG" || key == "LANGUAGE" || key.starts_with("LC_");
}

// KEY=VALUE; one trailing newline is not part of the value. Nothing else is
// removed: blanks and quotes belong to the key or value.
void apply_piece(pam_handle_t *pamh, char *piece)
{
    piece[std::strcspn(piece, "\n")] = '\0';
    char *equals = std::strchr(piece, '=');
    if (!equals || equals == piece)
        return;
    *equals = '\0';
    const char *key = piece, *value = equals + 1;
    if (!is_locale_setting(key))
        return;
    debug_log(pamh, "setenv(%s, %s)", key, value);
    setenv(key, value, 1);
}

// The user's home folder from the user database; the entry's buffer grows
// until the entry fits.
bool home_of(const char *username, std::string &home)
{
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    for (;;) {
        passwd entry{}, *found = nullptr;
        int error = getpwnam_r(username, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (!found) {
            errno = error;
            return false;
        }
        home = entry.pw_dir;
        return true;
    }
}

void load_locale(pam_handle_t *pamh, const char *username, const char *relpath)
{
    std::string home;
    if (!home_of(username, home)) {
        pam_syslog(pamh, LOG_WARNING, "run getpwnam failed: %s", std::strerror(errno));
        return;
    }
    if (home.size() + std::strlen(relpath) + 2 > path_limit) {
        pam_syslog(pamh, LOG_WARNING, "user locale path exceeds PATH_MAX");
        return;
    }
    const std::string path = home + "/" + relpath;

    // The file lies in a folder the user controls and is read with the
    // caller's rights, usually root's: the descriptor is opened first (a
    // FIFO must not hang the login) and then checked, so that the check and
    // the reading concern one and the same file.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            debug_log(pamh, "locale path is not file: %s: %s", path.c_str(), std::strerror(errno));
        else
            debug_log(pamh, "unable to open env file: %s: %s", path.c_str(), std::strerror(errno));
        return;
    }
    file_ptr file(fdopen(fd, "r"));
    if (!file) {
        close(fd);
        debug_log(pamh, "unable to open env file: %s: %s", path.c_str(), std::strerror(errno));
        return;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        debug_log(pamh, "locale path is not file: %s: %s", path.c_str(), "not a regular file");
        return;
    }

    pam_syslog(pamh, LOG_INFO, "loading user locale");
    char piece[piece_size];
    while (std::fgets(piece, sizeof piece, file.get()))
        apply_piece(pamh, piece);
}

}  // namespace
}  // namespace vorlix

using namespace vorlix;

extern "C" void load_user_locale(pam_handle_t *pamh, auth_ctx *, const char *username, const char *relpath)
{
    guarded(0, [&] {
        load_locale(pamh, username, relpath);
        return 0;
    });
}
