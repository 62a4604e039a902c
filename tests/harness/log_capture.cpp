// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/harness/log_capture.hpp"

#include <cstdlib>
#include <sstream>

extern "C" int vorlix_logcapture_present(void);
extern "C" void vorlix_logcapture_flush(void);

namespace vorlix::test {
namespace {

std::string unescape(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Reads each escape as a pair in one pass, so an escaped backslash followed by n stays a
        // backslash and an n, not a newline. A lone backslash at the end is kept.
        if (text[i] == '\\' && i + 1 < text.size()) {
            char c = text[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += text[i];
        }
    }
    return out;
}

constexpr int authpriv_facility = LOG_AUTHPRIV >> 3;

// pam_syslog writes "module(service:type): text" from inside a module and
// "PAM text" outside one (pam_end's data clean-ups, for instance).
std::string without_pam_prefix(const std::string &message)
{
    if (message.rfind("PAM ", 0) == 0)
        return message.substr(4);
    std::size_t open = message.find('(');
    std::size_t close = message.find("): ");
    // A space before the parenthesis marks ordinary text: "cannot open (x): y" stays whole, while
    // "mod(sshd:auth): denied" has its "): " at 13 and is cut at 16, leaving "denied".
    if (open == std::string::npos || close == std::string::npos || close < open || message.find(' ') < open)
        return message;
    return message.substr(close + 3);
}

}  // namespace

std::vector<log_line> parse_log(const std::string &content)
{
    std::vector<log_line> lines;
    std::istringstream in(content);
    for (std::string record; std::getline(in, record);) {
        std::string fields[5];
        std::size_t start = 0;
        // Only the first four tabs separate fields: level, facility, ident and pid; the rest is
        // the message. In a record with fewer tabs the remainder still becomes the message, and
        // missing numbers read as 0.
        for (int i = 0; i < 4; ++i) {
            std::size_t tab = record.find('\t', start);
            if (tab == std::string::npos)
                break;
            fields[i] = record.substr(start, tab - start);
            start = tab + 1;
        }
        fields[4] = record.substr(start);
        log_line line;
        line.level = std::atoi(fields[0].c_str());
        line.facility = std::atoi(fields[1].c_str());
        line.ident = fields[2];
        line.pid = static_cast<pid_t>(std::atoi(fields[3].c_str()));
        // Unescaped only after the split, so a tab or newline within a message cannot break up the
        // record.
        line.message = unescape(fields[4]);
        line.text = line.facility == authpriv_facility ? without_pam_prefix(line.message) : line.message;
        lines.push_back(std::move(line));
    }
    return lines;
}

log_capture::log_capture() : file_(dir_.file("log"))
{
    vorlix_logcapture_present();
    if (const char *previous = std::getenv("VORLIX_LOG_FILE")) {
        // Copied at once, because the setenv below may invalidate the pointer getenv returned.
        previous_ = previous;
        had_previous_ = true;
    }
    write_file(file_, "");
    setenv("VORLIX_LOG_FILE", file_.c_str(), 1);
}

log_capture::~log_capture()
{
    // The flag tells a variable that was set but empty from one that was not set at all.
    if (had_previous_)
        setenv("VORLIX_LOG_FILE", previous_.c_str(), 1);
    else
        unsetenv("VORLIX_LOG_FILE");
}

std::vector<log_line> log_capture::lines() const
{
    vorlix_logcapture_flush();
    return parse_log(read_file(file_));
}

std::vector<log_line> log_capture::find(const std::string &text, int level) const
{
    std::vector<log_line> found;
    // Any negative level matches all; 0 cannot serve for that, as it is LOG_EMERG.
    for (auto &line : lines())
        if (line.text == text && (level < 0 || line.level == level))
            found.push_back(line);
    return found;
}

std::vector<log_line> log_capture::containing(const std::string &part) const
{
    std::vector<log_line> found;
    // Searches the whole message, so a part of the PAM prefix matches here, though find() compares
    // the text without it.
    for (auto &line : lines())
        if (line.message.find(part) != std::string::npos)
            found.push_back(line);
    return found;
}

void log_capture::clear() const
{
    // Flushed before the file is emptied, so that earlier records do not turn up after the clear.
    vorlix_logcapture_flush();
    write_file(file_, "");
}

std::string log_capture::dump() const
{
    std::string out;
    for (auto &line : lines())
        out += std::to_string(line.level) + " " + line.ident + ": " + line.text + "\n";
    return out;
}

std::vector<std::string> texts_at(const log_capture &log, int level)
{
    std::vector<std::string> texts;
    for (const log_line &line : log.lines())
        if (line.level == level)
            texts.push_back(line.text);
    return texts;
}

}  // namespace vorlix::test
