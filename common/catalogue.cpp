// SPDX-License-Identifier: LGPL-2.1-or-later
#include "common/catalogue.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/handle.hpp"
#include "common/unique_fd.hpp"

namespace vorlix {
namespace {

using converter_ptr = handle<std::remove_pointer_t<iconv_t>, iconv_close>;

// The compiled form: a header of 32-bit words (magic, revision, count, and
// the offsets of the two tables), then per table `count` pairs of length
// and offset; every text ends with a NUL that its length leaves out.
class mo_reader {
public:
    explicit mo_reader(std::string_view file) : file_(file) {}

    bool read_header()
    {
        constexpr std::uint32_t magic = 0x950412de;
        std::uint32_t first = 0, revision = 0;
        if (!word(0, first))
            return false;
        if (first != magic) {
            swapped_ = true;
            if (word_swapped(first) != magic)
                return false;
        }
        // Major revisions 0 and 1 share the layout read here.
        return word(4, revision) && revision >> 16 <= 1 && word(8, count_) && word(12, originals_) &&
               word(16, translations_) && fits_table(originals_) && fits_table(translations_);
    }

    std::uint32_t count() const { return count_; }
    std::optional<std::string_view> original(std::uint32_t index) const { return text(originals_, index); }
    std::optional<std::string_view> translation(std::uint32_t index) const { return text(translations_, index); }

private:
    static std::uint32_t word_swapped(std::uint32_t value) { return __builtin_bswap32(value); }

    bool word(std::uint64_t at, std::uint32_t &value) const
    {
        if (at + 4 > file_.size())
            return false;
        std::memcpy(&value, file_.data() + at, 4);
        if (swapped_)
            value = word_swapped(value);
        return true;
    }

    bool fits_table(std::uint32_t table) const { return std::uint64_t{table} + 8 * std::uint64_t{count_} <= file_.size(); }

    std::optional<std::string_view> text(std::uint32_t table, std::uint32_t index) const
    {
        std::uint32_t length = 0, offset = 0;
        const std::uint64_t entry = std::uint64_t{table} + 8 * std::uint64_t{index};
        if (!word(entry, length) || !word(entry + 4, offset))
            return std::nullopt;
        if (std::uint64_t{offset} + length >= file_.size() || file_[offset + length] != '\0')
            return std::nullopt;
        return file_.substr(offset, length);
    }

    std::string_view file_;
    bool swapped_ = false;
    std::uint32_t count_ = 0, originals_ = 0, translations_ = 0;
};

// A text up to its first NUL: of a plural entry, the singular message id
// and the first form of its translation, as gettext gives them.
std::string_view first_string(std::string_view text)
{
    return text.substr(0, text.find('\0'));
}

// The charset that the header (the translation of the empty message id)
// names: "charset=" up to a blank or the line's end, as gettext reads it.
std::string header_charset(std::string_view header)
{
    const std::size_t at = header.find("charset=");
    if (at == std::string_view::npos)
        return "";
    const std::string_view rest = header.substr(at + 8);
    return std::string(rest.substr(0, rest.find_first_of(" \t\n")));
}

// The well-formed sequences of UTF-8 that take more than one byte, as the
// Unicode standard tables them: by their first byte, their length and the
// range of their second byte (the others are 0x80 to 0xbf). This leaves out
// overlong forms, surrogates and code points past U+10FFFF.
struct utf8_lead {
    unsigned char first, last;
    std::size_t length;
    unsigned char second_low, second_high;
};
constexpr utf8_lead utf8_leads[] = {
    {0xc2, 0xdf, 2, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0xa0, 0xbf}, {0xe1, 0xec, 3, 0x80, 0xbf},
    {0xed, 0xed, 3, 0x80, 0x9f}, {0xee, 0xef, 3, 0x80, 0xbf}, {0xf0, 0xf0, 4, 0x90, 0xbf},
    {0xf1, 0xf3, 4, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x80, 0x8f},
};

// The length of the well-formed character that starts text (not empty), 0
// when none does.
std::size_t utf8_character(std::string_view text)
{
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    if (byte(0) < 0x80)
        return 1;
    for (const utf8_lead &lead : utf8_leads) {
        if (byte(0) < lead.first || byte(0) > lead.last)
            continue;
        if (text.size() < lead.length || byte(1) < lead.second_low || byte(1) > lead.second_high)
            return 0;
        for (std::size_t at = 2; at < lead.length; ++at)
            if (byte(at) < 0x80 || byte(at) > 0xbf)
                return 0;
        return lead.length;
    }
    return 0;
}

// A catalogue that names UTF-8 is taken as it is, and glibc's conversions
// into UTF-8 let code points past U+10FFFF through; hosts hand the texts on
// to toolkits and buses that refuse malformed UTF-8.
bool is_utf8(std::string_view text)
{
    for (std::size_t length = 0; !text.empty(); text.remove_prefix(length))
        if ((length = utf8_character(text)) == 0)
            return false;
    return true;
}

std::optional<std::string> convert(iconv_t converter, std::string_view text)
{
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    std::string out(text.size() * 2 + 16, '\0');
    char *in = const_cast<char *>(text.data());
    std::size_t in_left = text.size(), used = 0;
    for (bool flushed = false; !flushed;) {
        char *at = out.data() + used;
        std::size_t out_left = out.size() - used;
        // Once the input is used up, one more call ends a stateful
        // codeset's shift.
        const bool flushing = in_left == 0;
        const std::size_t done = flushing ? iconv(converter, nullptr, nullptr, &at, &out_left)
                                          : iconv(converter, &in, &in_left, &at, &out_left);
        used = static_cast<std::size_t>(at - out.data());
        if (done == static_cast<std::size_t>(-1)) {
            if (errno != E2BIG)
                return std::nullopt;
            out.resize(out.size() * 2);
            continue;
        }
        flushed = flushing;
    }
    out.resize(used);
    // A conversion can make a NUL of other bytes (UTF-7's "+AAA-"); the
    // text ends there, as a text of the file ends at its first NUL.
    out.resize(first_string(out).size());
    return out;
}

std::optional<std::string> read_catalogue_file(const std::string &path)
{
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > static_cast<off_t>(catalogue_size_limit))
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t length = 0;
    while (length < bytes.size()) {
        const ssize_t got = read(fd.get(), bytes.data() + length, bytes.size() - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    bytes.resize(length);
    return bytes;
}

struct stored_catalogue {
    std::string path;
    std::string characters;
    catalogue texts;
};

// The conversion transliterates with the tables of the current locale.
class locale_scope {
public:
    explicit locale_scope(locale_t current) : previous_(uselocale(current)) {}
    ~locale_scope() { uselocale(previous_); }
    locale_scope(const locale_scope &) = delete;
    locale_scope &operator=(const locale_scope &) = delete;

private:
    locale_t previous_;
};

// Only files of the module's catalogue folder come here, a handful; the
// bound keeps a mistake from growing the list.
constexpr std::size_t most_catalogues = 64;
published_list<stored_catalogue> catalogues;

}  // namespace

std::string normalized_codeset(std::string_view codeset)
{
    std::string out;
    bool digits_only = true;
    for (char c : codeset) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            out += static_cast<char>(c | 0x20);
            digits_only = false;
        } else if (c >= '0' && c <= '9') {
            out += c;
        }
    }
    return digits_only ? "iso" + out : out;
}

std::optional<catalogue> catalogue::parse(std::string_view file, const std::string &codeset, bool may_convert)
{
    mo_reader mo(file);
    if (!mo.read_header())
        return std::nullopt;
    std::string charset;
    for (std::uint32_t i = 0; i < mo.count() && charset.empty(); ++i)
        if (auto original = mo.original(i); original && original->empty())
            if (auto header = mo.translation(i))
                charset = header_charset(*header);
    converter_ptr converter;
    if (!charset.empty() && normalized_codeset(charset) != normalized_codeset(codeset)) {
        if (!may_convert)
            return std::nullopt;
        // As gettext does: what the codeset lacks is transliterated.
        const iconv_t opened = iconv_open((codeset + "//TRANSLIT").c_str(), charset.c_str());
        if (opened == reinterpret_cast<iconv_t>(-1))
            return std::nullopt;
        converter.reset(opened);
    }
    const bool utf8 = normalized_codeset(codeset) == "utf8";
    catalogue out;
    for (std::uint32_t i = 0; i < mo.count(); ++i) {
        const auto original = mo.original(i), translated = mo.translation(i);
        if (!original || !translated)
            return std::nullopt;
        const std::string_view msgid = first_string(*original), text = first_string(*translated);
        if (msgid.empty() || text.empty())
            continue;
        std::optional<std::string> converted = converter ? convert(converter.get(), text) : std::string(text);
        if (converted && !converted->empty() && (!utf8 || is_utf8(*converted)))
            out.texts_.emplace(std::string(msgid), std::move(*converted));
    }
    return out;
}

const char *catalogue::translation(std::string_view msgid) const
{
    const auto found = texts_.find(msgid);
    return found == texts_.end() ? nullptr : found->second.c_str();
}

const catalogue *find_catalogue(const std::string &path, const characters_locale &characters)
{
    auto same = [&](const stored_catalogue &known) {
        return known.path == path && known.characters == characters.name;
    };
    if (const stored_catalogue *known = catalogues.find(same))
        return &known->texts;
    std::optional<std::string> bytes = read_catalogue_file(path);
    if (!bytes)
        return nullptr;
    std::optional<catalogue> parsed;
    if (characters.object) {
        locale_scope users_characters(characters.object);
        parsed = catalogue::parse(*bytes, characters.codeset);
    } else {
        parsed = catalogue::parse(*bytes, characters.codeset, false);
    }
    if (!parsed)
        return nullptr;
    const stored_catalogue *stored =
        catalogues.publish({path, characters.name, std::move(*parsed)}, same, most_catalogues);
    return stored ? &stored->texts : nullptr;
}

}  // namespace vorlix
