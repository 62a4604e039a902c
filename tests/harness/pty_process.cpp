// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/harness/pty_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorlix::test {

// Runs a program on a pseudo-terminal of its own and drives it from the master side. The
// constructor forks; from then on output is collected only while expect, wait or output runs, as
// each goes through read_available, which appends to one buffer. Nothing is taken out of that
// buffer, so expect also finds text that arrived before it was called. A set status_ means the
// child has been reaped.
pty_process::pty_process(const process_options &options)
{
    // The pointer arrays below refer into these strings, so both vectors must stay unchanged until
    // the child has called execvpe.
    std::vector<std::string> env_texts = child_environment(options), argv_texts = options.argv;
    std::vector<char *> envp, argv;
    for (auto &text : env_texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    for (auto &text : argv_texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    master_.reset(master);
    fcntl(master, F_SETFD, FD_CLOEXEC);

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // TIOCSCTTY works only for a session leader that has no controlling terminal yet, so
        // setsid comes first.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        closefrom(3);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(127);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While the test held this copy open, the master would see no hangup when the child ends.
    close(slave);
}

pty_process::~pty_process()
{
    // After the child is reaped its pid may belong to another process, so it must not be
    // signalled.
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
}

void pty_process::read_available(std::chrono::milliseconds timeout)
{
    pollfd waiting{master_.get(), POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0)
        return;
    char buffer[4096];
    ssize_t got = read(master_.get(), buffer, sizeof buffer);
    // After a hangup poll returns at once and read fails; the pause keeps the callers' loops from
    // spinning.
    if (got > 0)
        output_.append(buffer, static_cast<std::size_t>(got));
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the child closed its side
}

bool pty_process::expect(const std::string &text, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        read_available(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
    return true;
}

void pty_process::send(const std::string &text)
{
    if (write(master_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("write to the terminal failed");
}

bool pty_process::echo_on() const
{
    termios attributes{};
    if (tcgetattr(master_.get(), &attributes) != 0)
        throw std::runtime_error("tcgetattr failed");
    return attributes.c_lflag & ECHO;
}

std::optional<int> pty_process::wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // A child ended by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        // Reading while waiting lets a child that has filled the terminal's buffer go on and exit.
        read_available(std::chrono::milliseconds(5));
    }
    read_available(std::chrono::milliseconds(0));
    return status_;
}

const std::string &pty_process::output()
{
    read_available(std::chrono::milliseconds(0));
    return output_;
}

}  // namespace vorlix::test
