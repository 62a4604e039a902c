// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/gm/support.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace vorlix::test::gm {

// Converts between bytes and hex text, runs the openssl tool in a child process, and searches the
// captured log for registered secrets. Key generation goes through the same tool runner twice, for
// the private key and then its public half. Tests register secrets as they go, and the fixture
// compares them with the log at teardown, relying on the lowercase digits produced here.
std::string hex(const bytes &data)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : data) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// Skips anything that isn't a hex digit and drops an odd last digit: "00:1f" gives 00 1f, but
// "0x1f" gives only 01.
bytes unhex(const std::string &text)
{
    bytes data;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        data += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return data;
}

tool_result openssl(const temp_dir &dir, const std::vector<std::string> &args)
{
    // Each call in the same folder truncates this file, so the output is returned as a copy.
    const std::string log = dir.file("openssl.out");
    std::vector<char *> argv;
    std::string name = "openssl";
    argv.push_back(name.data());
    // execvp wants writable strings, and argv points into these copies, so they must not change
    // afterwards.
    std::vector<std::string> copies(args);
    for (auto &arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child < 0)
        return {-1, "fork failed"};
    if (child == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        execvp("openssl", argv.data());
        // Reached only if execvp fails; the caller then sees status 127. _exit skips the parent's
        // exit handlers and buffered output.
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return {-1, "waitpid failed"};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(log)};
}

tool_key tool_genpkey(const temp_dir &dir, const std::string &prefix, const std::vector<std::string> &options)
{
    tool_key key{dir.file(prefix + "key.pem"), dir.file(prefix + "pub.pem"), {}, {}};
    std::vector<std::string> args{"genpkey"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-out", key.private_file});
    auto made = openssl(dir, args);
    // Throws because a function returning a value can't use ASSERT.
    if (made.status != 0)
        throw std::runtime_error("openssl genpkey failed: " + made.output);
    auto pub = openssl(dir, {"pkey", "-in", key.private_file, "-pubout", "-out", key.public_file});
    if (pub.status != 0)
        throw std::runtime_error("openssl pkey -pubout failed: " + pub.output);
    key.private_pem = read_file(key.private_file);
    key.public_pem = read_file(key.public_file);
    return key;
}

const bytes &fixture::secret(const bytes &value)
{
    // An empty value would match any log line.
    secrets_.push_back(value);
    return secrets_.back();
}

void fixture::secret_pem(const std::string &pem)
{
    secret(pem);
    std::istringstream lines(pem);
    // A log line could hold one line of the key. Short lines and the BEGIN and END markers are
    // left out, as they could match without a leak.
    for (std::string line; std::getline(lines, line);)
        if (line.size() >= 16 && line.rfind("-----", 0) != 0)
            secret(line);
}

std::size_t fixture::warnings(const std::string &ident, const std::string &text) const
{
    auto found = cap.find(text, LOG_WARNING);
    return static_cast<std::size_t>(
        std::count_if(found.begin(), found.end(), [&](const log_line &line) { return line.ident == ident; }));
}

void fixture::TearDown()
{
    for (const auto &line : cap.lines()) {
        // Lowercased so that secrets logged as uppercase hex are found too.
        std::string lower = line.message;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const auto &value : secrets_) {
            EXPECT_EQ(line.message.find(value), std::string::npos) << "a secret in the log: " << line.message;
            EXPECT_EQ(lower.find(hex(value)), std::string::npos) << "a secret as hex in the log: " << line.message;
        }
    }
}

}  // namespace vorlix::test::gm
