// SPDX-License-Identifier: LGPL-2.1-or-later
// What every fuzz target shares: a reader over the input, the property
// check that stops the run, the captured log, a scratch folder, a PAM handle
// with a scripted conversation, guarded text areas, and the pass phrase that
// waits on standard input for a prompt that must never come.
#pragma once

#include <security/pam_appl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::fuzz {

// Reports a broken property and aborts, so that libFuzzer keeps the input.
[[noreturn]] void broken(const char *file, int line, const char *what);

#define FUZZ_REQUIRE(condition)                                   \
    do {                                                          \
        if (!(condition))                                         \
            ::vorlix::fuzz::broken(__FILE__, __LINE__, #condition); \
    } while (0)

// Takes values off the front of the input; an exhausted input gives zeros
// and empty texts.
class input {
public:
    input(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    std::size_t left() const { return size_; }
    uint8_t byte();
    int32_t int32();
    bool flag() { return byte() & 1; }
    // Up to max bytes, the first of them saying how many.
    std::string text(std::size_t max = 255);
    // A text up to the next separator byte (the separator is dropped).
    std::string until(char separator);
    std::string rest();

private:
    const uint8_t *data_;
    std::size_t size_;
};

// The input as a NUL-terminated text in a buffer of exactly its size, so
// that a read past its end is caught.
std::string as_text(const uint8_t *data, std::size_t size);

// Log lines of this process (syslog, pam_syslog), captured in memory.
struct log_line {
    int level;
    std::string ident;
    std::string text;
};
std::vector<log_line> log_lines();
void clear_log();
bool log_contains(std::string_view part);

// A folder of this process's own, removed at exit.
const std::string &scratch_dir();
void write_file(const std::string &path, std::string_view content);

// The conversation of the PAM handle: records what is shown and answers a
// prompt with the scripted answer.
struct conversation {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> shown;  // style, text
    std::string answer;
    bool refuse_prompt = false;
    int prompts = 0;

    void reset(std::string typed, bool refuse);
    std::vector<std::pair<int, std::string>> messages();
};
conversation &conv();
// One PAM handle for the process (service "vorlix-fuzz", user "fuzzuser").
pam_handle_t *pam_handle();
inline constexpr const char *fuzz_user = "fuzzuser";

// A text area of Size bytes between guard bytes.
template <std::size_t Size>
struct guarded_area {
    static constexpr std::size_t guard = 32;
    static constexpr unsigned char pattern = 0xA5;
    unsigned char before[guard];
    char area[Size];
    unsigned char after[guard];

    explicit guarded_area(unsigned char fill = 0)
    {
        std::memset(before, pattern, guard);
        std::memset(area, fill, Size);
        std::memset(after, pattern, guard);
    }
    bool guards_intact() const
    {
        for (std::size_t i = 0; i < guard; ++i)
            if (before[i] != pattern || after[i] != pattern)
                return false;
        return true;
    }
    bool terminated() const { return std::memchr(area, 0, Size) != nullptr; }
    bool all(unsigned char value) const
    {
        for (char c : area)
            if (static_cast<unsigned char>(c) != value)
                return false;
        return true;
    }
};

// Standard input becomes a pipe that holds a pass phrase: a pass-phrase
// prompt of the crypto library would read it. Refuses to run when the
// process has a controlling terminal, where such a prompt would block.
void hold_pass_phrase_on_stdin();
bool pass_phrase_unread();

}  // namespace vorlix::fuzz

struct json_object;

namespace vorlix::fuzz {

// A whole text as one JSON value, the rule the module's texts follow: the
// value must end the text (blanks may follow it); a text that stops inside
// a value, or holds anything else after it, is none. ok tells a parsed null
// (value null) from a failure. The caller releases value.
struct json_whole {
    bool ok = false;
    json_object *value = nullptr;
};
json_whole parse_json_whole(std::string_view text);

}  // namespace vorlix::fuzz
