#include "tests/harness/descriptors.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace vorlix::test {
namespace {

std::size_t entries(const char *folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

}  // namespace

std::map<int, std::string> descriptor_targets()
{
    std::map<int, std::string> out;
    DIR *folder = opendir("/proc/self/fd");
    if (!folder)
        throw std::runtime_error("cannot list /proc/self/fd");
    const int own = dirfd(folder);
    while (dirent *entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own)
            continue;
        char target[512];
        ssize_t length = readlinkat(own, entry->d_name, target, sizeof target - 1);
        out[fd] = length < 0 ? "?" : std::string(target, static_cast<std::size_t>(length));
    }
    closedir(folder);
    return out;
}

std::size_t descriptor_count()
{
    return entries("/proc/self/fd");
}

std::size_t running_threads()
{
    // A thread that comes and goes first: the thread sanitizer starts a
    // helper thread of its own with the first thread of the process.
    std::thread([] {}).join();
    return entries("/proc/self/task");
}

}  // namespace vorlix::test
