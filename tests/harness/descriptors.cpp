// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/harness/descriptors.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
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

// Whether the task is on its way out (PF_EXITING in its flags) or gone
// already. A thread that pthread_join has returned for is past that mark,
// but the kernel may list it a moment longer, on a busy machine long
// enough to be counted.
bool exiting(const std::filesystem::path &task)
{
    constexpr unsigned long pf_exiting = 0x4;
    std::ifstream stat(task / "stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    // The flags are the seventh field after the name, which is in
    // parentheses and may hold spaces and parentheses itself.
    const std::size_t name_end = line.rfind(')');
    std::istringstream fields(line.substr(name_end == std::string::npos ? line.size() : name_end + 1));
    char state = 0;
    long parent = 0, group = 0, session = 0, terminal = 0, terminal_group = 0;
    unsigned long flags = 0;
    if (!(fields >> state >> parent >> group >> session >> terminal >> terminal_group >> flags))
        throw std::runtime_error("cannot read " + (task / "stat").string());
    return flags & pf_exiting;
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
    std::size_t count = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task"))
        if (!exiting(task.path()))
            ++count;
    return count;
}

}  // namespace vorlix::test
