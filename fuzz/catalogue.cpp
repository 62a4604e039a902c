// SPDX-License-Identifier: LGPL-2.1-or-later
// Compiled message catalogues (what msgfmt writes): the input is the file,
// read for the codesets UTF-8, ISO-8859-1 and ANSI_X3.4-1968 (the C
// locale's), with and without leave to convert. The reader stays within the
// input's bytes (libFuzzer hands them in a buffer of exactly their size).
// Every text of the file that may be a message id gives nothing or a
// translation that is a non-empty text of the codeset; any other message id
// gives nothing. Leave to convert changes nothing for a file that needs no
// conversion; such a file gives each entry's translation as the entry holds
// it, as gettext does, and one laid out as msgfmt writes a UTF-8 catalogue
// is read.
#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/catalogue.hpp"
#include "fuzz/support/fuzz.hpp"

using namespace vorlix;

namespace {

// A text up to its first NUL: of a plural entry, the message id and the
// first form of the translation.
std::string_view first_string(std::string_view text)
{
    return text.substr(0, text.find('\0'));
}

// A catalogue read straight from its tables as the format lays them out,
// independent of the reader under test.
struct entry {
    std::string_view msgid, translation;  // whole, with the NULs of plural forms
};

class tables {
public:
    explicit tables(std::string_view file) : file_(file)
    {
        const auto magic = word(0), revision = word(4);
        swapped_ = magic && *magic == 0xde120495;
        const auto count = word(8), originals = word(12), translations = word(16);
        sound_ = magic && (*magic == 0x950412de || swapped_) && revision == 0u && count && originals && translations &&
                 within(*originals, *count) && within(*translations, *count);
        for (std::uint32_t i = 0; sound_ && i < *count; ++i) {
            const auto msgid = string_at(*originals + 8ull * i), translation = string_at(*translations + 8ull * i);
            sound_ = msgid && translation;
            if (sound_)
                entries_.push_back({*msgid, *translation});
        }
    }

    // Whether the file is laid out as msgfmt writes it: the magic in either
    // byte order, revision 0, the tables and every entry's texts within the
    // file, each text terminated.
    bool sound() const { return sound_; }
    const std::vector<entry> &entries() const { return entries_; }

    // Whether every header (the translation of "") names UTF-8 as msgfmt
    // writes it, or no charset at all: no conversion into UTF-8 is needed.
    bool in_utf8() const
    {
        for (const entry &header : entries_) {
            const std::size_t at = header.msgid.empty() ? header.translation.find("charset=") : std::string_view::npos;
            if (at != std::string_view::npos && header.translation.substr(at + 8, 6) != "UTF-8\n")
                return false;
        }
        return true;
    }

private:
    std::optional<std::uint32_t> word(std::uint64_t at) const
    {
        if (at > file_.size() || file_.size() - at < 4)
            return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const auto byte = static_cast<unsigned char>(file_[at + (swapped_ ? i : 3 - i)]);
            value = value << 8 | byte;
        }
        return value;
    }

    bool within(std::uint32_t table, std::uint32_t count) const { return table + 8ull * count <= file_.size(); }

    std::optional<std::string_view> string_at(std::uint64_t descriptor) const
    {
        const auto length = word(descriptor), offset = word(descriptor + 4);
        if (!length || !offset || std::uint64_t{*offset} + *length >= file_.size() || file_[*offset + *length])
            return std::nullopt;
        return file_.substr(*offset, *length);
    }

    std::string_view file_;
    bool swapped_ = false, sound_ = false;
    std::vector<entry> entries_;
};

// glibc's own decoder judges UTF-8: it refuses overlong forms, surrogates
// and code points past U+10FFFF.
bool is_utf8(std::string_view text)
{
    static const iconv_t decoder = iconv_open("UTF-32LE", "UTF-8");
    FUZZ_REQUIRE(decoder != reinterpret_cast<iconv_t>(-1));
    iconv(decoder, nullptr, nullptr, nullptr, nullptr);
    std::vector<char> decoded(4 * text.size());
    char *in = const_cast<char *>(text.data()), *out = decoded.data();
    std::size_t in_left = text.size(), out_left = decoded.size();
    return iconv(decoder, &in, &in_left, &out, &out_left) != static_cast<std::size_t>(-1) && in_left == 0;
}

bool is_ascii(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

struct codeset_case {
    const char *name;
    bool (*holds)(std::string_view);  // nullptr: any byte is a character
    // Whether a text taken as the file holds it must be in the codeset too.
    // A catalogue that names no charset is taken as it is, as gettext does.
    bool checked_as_is;
};

constexpr codeset_case codesets[] = {
    {"UTF-8", is_utf8, true},
    {"ISO-8859-1", nullptr, false},
    {"ANSI_X3.4-1968", is_ascii, false},
};

// Every text that ends at a NUL of the file: the only message ids the file
// can hold.
std::vector<std::string_view> possible_msgids(std::string_view file)
{
    std::vector<std::string_view> out;
    std::size_t end = file.size();
    for (std::size_t at = file.size(); at-- > 0;) {
        if (file[at] == '\0')
            end = at;
        if (end != file.size())
            out.push_back(file.substr(at, end - at));
    }
    return out;
}

// Message ids that the file cannot hold: longer than the file, with a NUL
// inside, or the module's own when the file does not contain them at all.
std::vector<std::string> absent_msgids(std::string_view file)
{
    std::vector<std::string> out = {std::string(file.size() + 1, 'x'), std::string("Fingerprint\0x", 13)};
    for (const char *own : {"Fingerprint", "Verification successful", "Password verification failed", "Unknown"})
        if (file.find(own) == std::string_view::npos)
            out.emplace_back(own);
    return out;
}

std::optional<std::string> found(const std::optional<catalogue> &parsed, std::string_view msgid)
{
    const char *text = parsed->translation(msgid);
    return text ? std::optional<std::string>(text) : std::nullopt;
}

void check_translations(const std::optional<catalogue> &parsed, const std::vector<std::string_view> &msgids,
                        const codeset_case &codeset, bool converted)
{
    FUZZ_REQUIRE(!parsed->translation(""));
    for (std::string_view msgid : msgids) {
        const auto text = found(parsed, msgid);
        if (!text)
            continue;
        FUZZ_REQUIRE(!text->empty());
        if (codeset.holds && (converted || codeset.checked_as_is))
            FUZZ_REQUIRE(codeset.holds(*text));
    }
}

// Without a conversion, each message id gives the translation its entry
// holds (the first form of a plural one; nothing for an empty one or, where
// checked, one not in the codeset), as gettext finds it. A message id of
// more than one entry, which msgfmt never writes, may give any of them.
void check_unconverted(const std::optional<catalogue> &parsed, const tables &layout, const codeset_case &codeset)
{
    std::multiset<std::string_view> msgids;
    for (const entry &entry : layout.entries())
        msgids.insert(first_string(entry.msgid));
    for (const entry &entry : layout.entries()) {
        const std::string_view msgid = first_string(entry.msgid), text = first_string(entry.translation);
        if (msgid.empty() || msgids.count(msgid) > 1)
            continue;
        const bool shown = !text.empty() && (!codeset.holds || !codeset.checked_as_is || codeset.holds(text));
        FUZZ_REQUIRE(found(parsed, msgid) == (shown ? std::optional<std::string>(text) : std::nullopt));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string_view file(reinterpret_cast<const char *>(data), size);
    const tables layout(file);
    const std::vector<std::string_view> msgids = possible_msgids(file);
    const std::vector<std::string> absent = absent_msgids(file);
    for (const codeset_case &codeset : codesets) {
        const std::optional<catalogue> as_is = catalogue::parse(file, codeset.name, false);
        const std::optional<catalogue> with_conversion = catalogue::parse(file, codeset.name, true);
        FUZZ_REQUIRE(with_conversion || !as_is);
        // What msgfmt makes of a UTF-8 catalogue is read as it is.
        if (std::string_view(codeset.name) == "UTF-8" && layout.sound() && layout.in_utf8())
            FUZZ_REQUIRE(as_is);
        if (!with_conversion)
            continue;
        check_translations(with_conversion, msgids, codeset, !as_is);
        for (const std::string &msgid : absent)
            FUZZ_REQUIRE(!with_conversion->translation(msgid));
        if (!as_is)
            continue;
        check_translations(as_is, msgids, codeset, false);
        for (std::string_view msgid : msgids)
            FUZZ_REQUIRE(found(as_is, msgid) == found(with_conversion, msgid));
        check_unconverted(as_is, layout, codeset);
    }
    return 0;
}
