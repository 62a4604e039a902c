// SPDX-License-Identifier: LGPL-2.1-or-later
// The module reads its compiled catalogues itself: what msgfmt writes is
// read as gettext reads it, and a file that is no catalogue, or is cut or
// broken anywhere, is refused without a read past its end.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/catalogue.hpp"
#include "tests/harness/catalogues.hpp"
#include "tests/harness/process.hpp"

using namespace vorlix;
using namespace vorlix::test;

namespace {

const std::vector<translation> texts = {
    {"Verification successful", "Überprüfung erfolgreich"},
    {"Fingerprint", "Fingerabdruck"},
};

// The bytes msgfmt makes of a catalogue, with options of its own.
std::string compiled(const std::string &po, const std::vector<std::string> &options = {})
{
    temp_dir dir;
    write_file(dir.file("c.po"), po);
    process_options made{.argv = {"msgfmt", "-o", dir.file("c.mo")}, .unset_env = {"LD_PRELOAD"}};
    made.argv.insert(made.argv.end(), options.begin(), options.end());
    made.argv.push_back(dir.file("c.po"));
    run_result got = run(made);
    EXPECT_EQ(got.code, 0) << got.err;
    return read_file(dir.file("c.mo"));
}

std::string compiled_texts(const std::vector<std::string> &options = {})
{
    temp_dir dir;
    write_catalogue(dir.path(), texts);
    std::string po = read_file(dir.file("catalogue.po"));
    return compiled(po, options);
}

std::optional<std::string> translated(const std::optional<catalogue> &parsed, const char *msgid)
{
    if (!parsed)
        return std::nullopt;
    const char *text = parsed->translation(msgid);
    return text ? std::optional<std::string>(text) : std::nullopt;
}

void put_word(std::string &file, std::size_t at, std::uint32_t value)
{
    std::memcpy(file.data() + at, &value, 4);
}

std::uint32_t word(const std::string &file, std::size_t at)
{
    std::uint32_t value = 0;
    std::memcpy(&value, file.data() + at, 4);
    return value;
}

}  // namespace

TEST(Catalogue, WhatMsgfmtWritesIsReadInEitherByteOrder)
{
    for (const char *order : {"little", "big"}) {
        SCOPED_TRACE(order);
        const auto parsed = catalogue::parse(compiled_texts({std::string("--endianness=") + order}), "UTF-8");
        ASSERT_TRUE(parsed);
        EXPECT_EQ(translated(parsed, "Verification successful"), "Überprüfung erfolgreich");
        EXPECT_EQ(translated(parsed, "Fingerprint"), "Fingerabdruck");
        EXPECT_EQ(translated(parsed, "PIN"), std::nullopt);
        EXPECT_EQ(translated(parsed, ""), std::nullopt);  // the header is no translation
    }
}

// A plural entry gives its first form, an empty translation none, as
// gettext's own lookup of a message id does.
TEST(Catalogue, PluralAndUntranslatedEntries)
{
    const auto parsed = catalogue::parse(compiled("msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n"
                                                  "\nmsgid \"one day\"\nmsgid_plural \"%d days\"\n"
                                                  "msgstr[0] \"ein Tag\"\nmsgstr[1] \"%d Tage\"\n"
                                                  "\nmsgid \"PIN\"\nmsgstr \"\"\n"),
                                         "UTF-8");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(translated(parsed, "one day"), "ein Tag");
    EXPECT_EQ(translated(parsed, "PIN"), std::nullopt);
}

// The catalogue's charset is converted into the codeset of the user's
// characters; what that codeset lacks is transliterated, as gettext does,
// by the current locale's tables (here the C locale's, which have none for
// these letters).
TEST(Catalogue, TextsComeInTheCodesetAsked)
{
    temp_dir dir;
    write_catalogue(dir.path(), texts, "ISO-8859-1");
    const std::string latin1 = read_file(dir.file("LC_MESSAGES/vorlix-authentication.mo"));
    struct codeset_case {
        const char *codeset;
        std::optional<std::string> shown;
    } cases[] = {
        {"UTF-8", "Überprüfung erfolgreich"},
        {"utf8", "Überprüfung erfolgreich"},
        {"ISO-8859-1", "\xdc" "berpr\xfc" "fung erfolgreich"},
        {"ANSI_X3.4-1968", "?berpr?fung erfolgreich"},
        {"no-such-codeset", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.codeset);
        EXPECT_EQ(translated(catalogue::parse(latin1, c.codeset), "Verification successful"), c.shown);
    }
}

TEST(Catalogue, WhatIsNoCatalogueIsRefused)
{
    const std::string good = compiled_texts();
    ASSERT_TRUE(catalogue::parse(good, "UTF-8"));
    const std::uint32_t originals = word(good, 12);
    const std::uint32_t first_length = word(good, originals);
    struct broken_case {
        const char *name;
        std::size_t at;  // a word put there
        std::uint32_t value;
    } cases[] = {
        {"another magic", 0, 0x12345678},
        {"revision 2", 4, 2u << 16},
        {"more texts than the tables hold", 8, 0x10000000},
        {"a table past the end", 12, static_cast<std::uint32_t>(good.size() - 8)},
        {"a text past the end", originals + 4, static_cast<std::uint32_t>(good.size())},
        {"a length past the end", originals, 0xffffff00},
        {"a text without its NUL", originals, first_length + 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string broken = good;
        put_word(broken, c.at, c.value);
        EXPECT_FALSE(catalogue::parse(broken, "UTF-8"));
    }
    for (const std::string &bytes : {std::string(), std::string("\xde\x12\x04\x95"), std::string(100, '\0')})
        EXPECT_FALSE(catalogue::parse(bytes, "UTF-8"));
    // Every cut: refused or read within the bytes (the address sanitizer
    // sees a read past them).
    for (std::size_t length = 0; length < good.size(); ++length) {
        const std::string cut = good.substr(0, length);
        const std::vector<char> exact(cut.begin(), cut.end());
        EXPECT_FALSE(catalogue::parse(std::string_view(exact.data(), exact.size()), "UTF-8")) << length;
    }
}

// A translation that is no text of the codeset is left out, whether taken as
// the file holds it or made by a conversion: glibc's conversions into UTF-8
// pass code points past U+10FFFF, and UTF-7 can make a NUL of other bytes,
// where the text then ends.
TEST(Catalogue, WhatIsNoTextOfTheCodesetIsLeftOut)
{
    struct text_case {
        const char *name;
        const char *charset;  // five letters, in the place of "UTF-8"
        std::string bytes;    // the translation of "Fingerprint"
        std::optional<std::string> shown;
    } cases[] = {
        {"well-formed", "UTF-8", "\xf0\x9f\x94\x91 \xf4\x8f\xbf\xbf \xed\x9f\xbf \xc2\x80",
         "\xf0\x9f\x94\x91 \xf4\x8f\xbf\xbf \xed\x9f\xbf \xc2\x80"},
        {"a byte of no character", "UTF-8", "Finger\xff", std::nullopt},
        {"cut short", "UTF-8", "Finger\xe6\x8c", std::nullopt},
        {"overlong", "UTF-8", "\xe0\x9f\xbf", std::nullopt},
        {"a surrogate", "UTF-8", "\xed\xa0\x80", std::nullopt},
        {"past U+10FFFF", "UTF-8", "\xf4\x90\x80\x80", std::nullopt},
        {"converted past U+10FFFF", "UCS-4", "\x7f\x7f\x7f\x7f", std::nullopt},
        {"converted into a NUL", "UTF-7", "+AAA-", std::nullopt},
        {"converted with a NUL inside", "UTF-7", "A+AAA-B", "A"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string placeholder(c.bytes.size(), '#');
        std::string file = compiled("msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n"
                                    "\nmsgid \"Fingerprint\"\nmsgstr \"" + placeholder + "\"\n");
        file.replace(file.find("charset=UTF-8") + 8, 5, c.charset);
        file.replace(file.find(placeholder), placeholder.size(), c.bytes);
        EXPECT_EQ(translated(catalogue::parse(file, "UTF-8"), "Fingerprint"), c.shown);
        if (std::string_view(c.charset) == "UTF-8") {
            EXPECT_EQ(translated(catalogue::parse(file, "UTF-8", false), "Fingerprint"), c.shown);
        }
    }
}
