// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/harness/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

// Starts child processes for tests, with their input and output in files of a temporary folder, so
// a child that writes a lot can't block on a full pipe. The constructor prepares all it can before
// fork; the child then arranges descriptors, folder and user, in that order, and executes the
// program. The parent polls with waitpid through running(), which stores the exit status once, and
// wait, signal and the destructor build on it. run() wraps this into one call with a time limit,
// and scoped_env changes a variable of the test process itself for a while.
extern char **environ;

namespace vorlix::test {
namespace {

// The pointers lead into texts, which must stay alive and unchanged while they are in use. The
// null at the end is what exec needs to find the end of the list.
std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> out;
    for (auto &text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

[[noreturn]] void child_fail(const char *what)
{
    const char *reason = std::strerror(errno);
    (void)!write(STDERR_FILENO, what, std::strlen(what));
    (void)!write(STDERR_FILENO, ": ", 2);
    (void)!write(STDERR_FILENO, reason, std::strlen(reason));
    (void)!write(STDERR_FILENO, "\n", 1);
    // Skips the exit handlers and stdio buffers copied from the test process. 127 is also what a
    // shell reports for a command it cannot find.
    _exit(127);
}

}  // namespace

// Removal comes before the additions, so a name in both unset_env and env ends up set. The map
// keeps one value per name.
std::vector<std::string> child_environment(const process_options &options)
{
    std::map<std::string, std::string> env;
    for (char **entry = environ; *entry; ++entry) {
        std::string text(*entry);
        // Splits at the first equals sign: A=b=c gives the name A and the value b=c.
        std::size_t equals = text.find('=');
        if (equals != std::string::npos)
            env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (auto &name : options.unset_env)
        env.erase(name);
    for (auto &[name, value] : options.env)
        env[name] = value;
    std::vector<std::string> out;
    for (auto &[name, value] : env)
        out.push_back(name + "=" + value);
    return out;
}

process::process(process_options options)
{
    if (options.argv.empty())
        throw std::invalid_argument("process without arguments");
    std::vector<std::string> env = child_environment(options);
    std::vector<char *> envp = pointers(env);
    std::vector<char *> argv = pointers(options.argv);
    std::string in_path = dir_.file("stdin"), out_path = dir_.file("stdout"), err_path = dir_.file("stderr");
    write_file(in_path, options.stdin_text.value_or(""));
    write_file(out_path, "");
    write_file(err_path, "");
    std::optional<gid_t> gid;
    if (options.uid) {
        struct passwd *entry = getpwuid(*options.uid);
        // A uid without a passwd entry uses its own number as the group.
        gid = entry ? entry->pw_gid : *options.uid;
        (void)!chmod(dir_.path().c_str(), 0755);
        (void)!chown(out_path.c_str(), *options.uid, *gid);
        (void)!chown(err_path.c_str(), *options.uid, *gid);
    }

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ > 0)
        return;

    // The child: only async-signal-safe calls from here on.
    int in = open(options.stdin_text ? in_path.c_str() : "/dev/null", O_RDONLY);
    // Append mode keeps writes through separately opened descriptors from overwriting each other.
    int out = open(out_path.c_str(), O_WRONLY | O_APPEND);
    int err = open(err_path.c_str(), O_WRONLY | O_APPEND);
    if (in < 0 || out < 0 || err < 0)
        child_fail("open");
    // Move the mapped descriptors out of the way first, then into place.
    std::vector<std::pair<int, int>> moved;
    for (auto [target, source] : options.fds) {
        // A source may have the number of another pair's target. With 3 from 4 and 4 from 3, a
        // direct dup2 would overwrite descriptor 4's source before it was used; copies from 100 up
        // avoid that.
        int copy = fcntl(source, F_DUPFD, 100);
        if (copy < 0)
            child_fail("dup");
        moved.emplace_back(target, copy);
    }
    // Has to come before the mapping: in, out or err may themselves hold a number that a target is
    // about to take.
    if (!options.inherit_stdio && (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0))
        child_fail("dup2");
    for (auto [target, copy] : moved)
        if (dup2(copy, target) < 0)
            child_fail("dup2");
    int first_free = 3;
    for (auto [target, copy] : moved)
        first_free = std::max(first_free, target + 1);
    // Closes everything above the highest target, the copies from 100 up included. With a single
    // target 3, first_free is 4; the loop below then closes unmapped numbers between 3 and the
    // highest target.
    syscall(SYS_close_range, first_free, ~0U, 0);
    for (int fd = 3; fd < first_free; ++fd) {
        bool mapped = false;
        for (auto [target, copy] : moved)
            mapped = mapped || target == fd;
        if (!mapped)
            close(fd);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        child_fail("chdir");
    if (options.uid) {
        // The uid goes last, because without root's rights the process could no longer change its
        // groups.
        if (setgroups(0, nullptr) != 0 || setgid(*gid) != 0 || setuid(*options.uid) != 0)
            child_fail("setuid");
    }
    ::signal(SIGPIPE, SIG_DFL);
    // Returns only on failure. A name without a slash is searched in the PATH of this process, not
    // in the one passed in envp.
    execvpe(argv[0], argv.data(), envp.data());
    child_fail(argv[0]);
}

process::~process()
{
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
}

// Reaps the child when it has ended. Once status_ is set, waitpid is not called again, as the pid
// may belong to another process by then.
bool process::running()
{
    if (status_ || pid_ <= 0)
        return false;
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        // A death by signal is reported as a shell would: SIGKILL, number 9, gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return done == 0;
}

std::optional<int> process::wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        // Checked after running(), so even a zero timeout notices a child that has already ended.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
}

void process::signal(int number)
{
    // The check keeps the signal from going to a pid that has been reaped.
    if (running())
        ::kill(pid_, number);
}

std::string process::out() const
{
    return read_file(dir_.file("stdout"));
}

std::string process::err() const
{
    return read_file(dir_.file("stderr"));
}

run_result run(process_options options, std::chrono::milliseconds timeout)
{
    process child(std::move(options));
    std::optional<int> code = child.wait(timeout);
    if (!code) {
        // Waiting after the kill lets the child end before its output files are read.
        child.signal(SIGKILL);
        child.wait();
        return {-1, child.out(), child.err() + "\n[killed: no end within the time limit]"};
    }
    return {*code, child.out(), child.err()};
}

scoped_env::scoped_env(std::string name, const std::string &value) : name_(std::move(name))
{
    // Uses name_, as the parameter has been moved from.
    if (const char *previous = std::getenv(name_.c_str()))
        previous_ = previous;
    setenv(name_.c_str(), value.c_str(), 1);
}

scoped_env::~scoped_env()
{
    if (previous_)
        setenv(name_.c_str(), previous_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

uid_t nobody_uid()
{
    struct passwd *entry = getpwnam("nobody");
    return entry ? entry->pw_uid : 65534;
}

}  // namespace vorlix::test
