// SPDX-License-Identifier: LGPL-2.1-or-later
#include "fuzz/support/fuzz.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vorlix::fuzz {

// Support for the fuzz targets: it cuts raw input into values, provides a scratch folder and
// reports failed checks. The input methods take bytes from the front and return zeros or shorter
// strings when the data runs out, so no input is too short. The scratch folder is made on first
// use and removed at normal exit. A target that watches for pass-phrase prompts calls
// hold_pass_phrase_on_stdin first and pass_phrase_unread after its calls. A failed check prints
// the last 20 log lines and aborts, which skips the exit handlers and leaves the folder in place.
void broken(const char *file, int line, const char *what)
{
    std::fprintf(stderr, "==== broken property at %s:%d: %s\n", file, line, what);
    // The log of the input often tells why.
    const std::vector<log_line> lines = log_lines();
    const std::size_t shown = lines.size() > 20 ? lines.size() - 20 : 0;
    for (std::size_t i = shown; i < lines.size(); ++i)
        std::fprintf(stderr, "==== log %d %s: %.300s\n", lines[i].level, lines[i].ident.c_str(), lines[i].text.c_str());
    std::fflush(stderr);
    std::abort();
}

uint8_t input::byte()
{
    if (size_ == 0)
        return 0;
    --size_;
    return *data_++;
}

// The first byte is the highest: 00 00 01 02 gives 258. Missing bytes count as zero at the low
// end.
int32_t input::int32()
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = value << 8 | byte();
    return static_cast<int32_t>(value);
}

// The length byte is cut to max and then to what is left: 200 with a max of 100 and 30 bytes left
// gives 30. Bytes beyond the cut stay for the next read.
std::string input::text(std::size_t max)
{
    std::size_t length = byte();
    if (length > max)
        length = max;
    if (length > size_)
        length = size_;
    std::string out(reinterpret_cast<const char *>(data_), length);
    data_ += length;
    size_ -= length;
    return out;
}

// The separator is consumed but not returned: "ab;c" gives "ab" and leaves "c". Without one, all
// the remaining data is taken.
std::string input::until(char separator)
{
    const void *end = std::memchr(data_, separator, size_);
    std::size_t length = end ? static_cast<std::size_t>(static_cast<const uint8_t *>(end) - data_) : size_;
    std::string out(reinterpret_cast<const char *>(data_), length);
    const std::size_t taken = end ? length + 1 : length;
    data_ += taken;
    size_ -= taken;
    return out;
}

std::string input::rest()
{
    std::string out(reinterpret_cast<const char *>(data_), size_);
    data_ += size_;
    size_ = 0;
    return out;
}

std::string as_text(const uint8_t *data, std::size_t size)
{
    return std::string(reinterpret_cast<const char *>(data), size);
}

namespace {

int remove_entry(const char *path, const struct stat *, int, FTW *)
{
    return std::remove(path);
}

void remove_scratch()
{
    // FTW_DEPTH visits the contents before their folder, which must be empty to be removed.
    // FTW_PHYS does not follow symbolic links, so their targets stay.
    nftw(scratch_dir().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

// The module's copy here reads its data files from /proc/self/fd/900.
constexpr int data_folder_fd = 900;

const std::string &scratch_dir()
{
    static const std::string dir = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorlix-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data()))
            broken(__FILE__, __LINE__, "mkdtemp");
        int folder = open(pattern.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // dup3 fails if the process's descriptor limit is 900 or lower. Descriptor 900 then stays
        // open after the first one is closed.
        if (folder < 0 || dup3(folder, data_folder_fd, O_CLOEXEC) != data_folder_fd)
            broken(__FILE__, __LINE__, "the data folder as descriptor 900");
        close(folder);
        return pattern;
    }();
    // Registered after dir is built, so at exit the handler runs before that string is destroyed.
    static const bool cleanup = [] { return std::atexit(remove_scratch) == 0; }();
    (void)cleanup;
    return dir;
}

void write_file(const std::string &path, std::string_view content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_REQUIRE(fd >= 0);
    FUZZ_REQUIRE(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
    close(fd);
}

namespace {

constexpr char pass_phrase[] = "vorlix-fuzz-pass-phrase\n";

}  // namespace

void hold_pass_phrase_on_stdin()
{
    // OpenSSL's prompt prefers the terminal over standard input, so with a terminal the phrase in
    // the pipe would stay unread even when a prompt appears.
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        close(tty);
        std::fprintf(stderr, "run without a controlling terminal (setsid): a pass-phrase prompt would block\n");
        std::exit(2);
    }
    int ends[2];
    FUZZ_REQUIRE(pipe(ends) == 0);
    FUZZ_REQUIRE(write(ends[1], pass_phrase, sizeof pass_phrase - 1) == sizeof pass_phrase - 1);
    FUZZ_REQUIRE(dup2(ends[0], STDIN_FILENO) == STDIN_FILENO);
    close(ends[0]);
    // The write end stays open: a reader finds the phrase, never an end of file.
}

bool pass_phrase_unread()
{
    int pending = 0;
    // FIONREAD counts the waiting bytes without taking them, so the check can be repeated; reading
    // even one byte makes it fail.
    return ioctl(STDIN_FILENO, FIONREAD, &pending) == 0 && pending == sizeof pass_phrase - 1;
}

}  // namespace vorlix::fuzz
