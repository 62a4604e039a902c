// SPDX-License-Identifier: LGPL-2.1-or-later
// The crypto library is loaded when a crypto helper first needs it: the
// module does not name it among the libraries it needs, a host that only
// loads the module does not get it, the first calls (from several threads
// at once) load it once, and a module that finds no library fails each
// helper with its own lines.
#include <elf.h>
#include <syslog.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "tests/gm/support.hpp"
#include "tests/harness/process.hpp"

namespace vorlix::test::gm {
namespace {

using CryptoLibrary = fixture;

// The DT_NEEDED entries of a 64-bit ELF shared object.
std::vector<std::string> needed_libraries(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> needed;
    if (image.size() < sizeof(Elf64_Ehdr))
        return needed;
    const auto *header = reinterpret_cast<const Elf64_Ehdr *>(image.data());
    const auto *sections = reinterpret_cast<const Elf64_Shdr *>(image.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNAMIC)
            continue;
        const char *strings = image.data() + sections[sections[i].sh_link].sh_offset;
        const auto *entry = reinterpret_cast<const Elf64_Dyn *>(image.data() + sections[i].sh_offset);
        for (; entry->d_tag != DT_NULL; ++entry)
            if (entry->d_tag == DT_NEEDED)
                needed.emplace_back(strings + entry->d_un.d_val);
    }
    return needed;
}

// The probe's "name value" lines.
std::map<std::string, std::string> facts(const std::string &output)
{
    std::map<std::string, std::string> found;
    std::istringstream lines(output);
    for (std::string name, value; lines >> name >> value;)
        found[name] = value;
    return found;
}

run_result probe(const std::string &module, const std::string &mode)
{
    process_options options;
    options.argv = {VORLIX_CRYPTO_PROBE, module, mode};
    return run(options);
}

TEST_F(CryptoLibrary, TheModuleDoesNotNeedIt)
{
    for (const char *module : {VORLIX_INSTALLED_MODULE, VORLIX_TEST_MODULE}) {
        SCOPED_TRACE(module);
        const auto needed = needed_libraries(module);
        ASSERT_FALSE(needed.empty()) << "no dynamic section read";
        EXPECT_NE(std::find(needed.begin(), needed.end(), "libpam.so.0"), needed.end());
        for (const auto &library : needed)
            EXPECT_EQ(library.rfind("libcrypto", 0), std::string::npos) << library;
    }
}

TEST_F(CryptoLibrary, LoadedByTheFirstHelperCallOnly)
{
    auto result = probe(VORLIX_TEST_MODULE, "lazy");
    ASSERT_EQ(result.code, 0) << result.err;
    auto found = facts(result.out);
    EXPECT_EQ(found["loaded_before"], "0") << result.out;
    EXPECT_EQ(found["hashes_agree"], "1") << result.out;
    EXPECT_EQ(found["digest"], "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    EXPECT_EQ(found["loaded_after"], "1") << result.out;
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

TEST_F(CryptoLibrary, WithoutItEachHelperFailsSayingWhyOnce)
{
    auto result = probe(VORLIX_NO_CRYPTO_MODULE, "without-library");
    ASSERT_EQ(result.code, 0) << result.err;
    auto found = facts(result.out);
    const std::map<std::string, std::string> expected{
        {"sm3_hash", "-1"},
        {"sm4_ecb_encrypt", "-1"},
        {"generate_sm4_key", "-1"},
        {"sm2_key_generate", "-1"},
        {"sm2_public_key_create_by_string", "-1"},
        {"sm2_encrypt", "-1"},
        {"gen_symmetric_key_16", "null"},
        {"aes_cbc_encrypt", "-1"},
        {"slots_untouched", "1"},
    };
    EXPECT_EQ(found, expected) << result.out;

    // Why, once for each helper that says why it failed, and no line of a
    // step that never ran; nothing for the helpers whose failures are
    // silent.
    const std::string why = "failed to load libcrypto-missing.so.3: libcrypto-missing.so.3: cannot open shared "
                            "object file: No such file or directory";
    const std::vector<std::pair<std::string, std::string>> lines{
        {sm2_ident, why},  // sm3_hash
        {evp_ident, why},  // sm4_ecb_encrypt
        {sm2_ident, why},  // sm2_key_generate
        {sm2_ident, why},  // sm2_public_key_create_by_string
        {sm2_ident, why},  // sm2_encrypt
    };
    std::vector<std::pair<std::string, std::string>> logged;
    for (const auto &line : cap.lines()) {
        EXPECT_EQ(line.level, LOG_WARNING) << line.text;
        EXPECT_EQ(line.facility, LOG_DAEMON >> 3) << line.text;
        logged.emplace_back(line.ident, line.text);
    }
    EXPECT_EQ(logged, lines) << cap.dump();
}

}  // namespace
}  // namespace vorlix::test::gm
