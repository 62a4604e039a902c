// SPDX-License-Identifier: LGPL-2.1-or-later
// SM4 helpers: known answers, agreement with the openssl tool, refusals and
// their log lines, and the random key generator.
#include <syslog.h>

#include <climits>
#include <cstring>
#include <functional>

#include <vorlix/gm.h>

#include "tests/gm/support.hpp"

namespace vorlix::test::gm {
namespace {

using Sm4 = fixture;

// Sixteen bytes is both the key size and the block size of SM4, so the first test can use this one
// value as key and as plaintext.
const bytes sample_key = unhex("0123456789abcdeffedcba9876543210");

// Also supplies IVs, since an SM4 IV is 16 bytes like a key. The check is an EXPECT because a
// fatal ASSERT can't stand in a function that returns a value.
bytes random_sm4_key()
{
    unsigned char key[16];
    EXPECT_EQ(generate_sm4_key(key), 0);
    return as_bytes(key, sizeof key);
}

// The output of one helper call, and its slots as the call left them.
struct result {
    int rc;
    unsigned char *out;
    int out_len;
};

// Marks a slot that a failing call must leave alone. It is neither null nor a real buffer, so a
// helper that stores null on failure is caught too. It may be compared, but not dereferenced or
// freed.
unsigned char *const untouched = reinterpret_cast<unsigned char *>(0x5a5a5a5a);
// Differs from 0, from the -1 return code and from any real length, so a write to the length slot
// shows.
constexpr int untouched_len = -77;

TEST_F(Sm4, EcbKnownAnswerIsTheFirstBlockAndThePaddingBlockFollows)
{
    const bytes &plain = secret(sample_key);
    unsigned char *out = nullptr;
    int out_len = 0;
    ASSERT_EQ(sm4_ecb_encrypt(u8(sample_key), u8(plain), 16, &out, &out_len), 0);
    // Takes the buffer as soon as the call has succeeded, because a failing ASSERT further down
    // leaves the function at once and would leak it.
    c_owned<unsigned char> owner(out);
    // The input fills one block exactly, so the padding needs a whole block of its own: 16 + 16 =
    // 32.
    ASSERT_EQ(out_len, 32);
    // The buffer is one byte longer than out_len says and ends in a NUL that the length doesn't
    // count.
    EXPECT_EQ(out[32], 0);
    EXPECT_EQ(hex(as_bytes(out, 16)), "681edf34d206965e86b3e94f536e4246");

    // The tool without padding shows what the second block holds.
    write_file(dir.file("c.bin"), as_bytes(out, 32));
    auto tool = openssl(dir, {"enc", "-d", "-sm4-ecb", "-nopad", "-K", hex(sample_key), "-in", dir.file("c.bin"),
                              "-out", dir.file("p.bin")});
    ASSERT_EQ(tool.status, 0) << tool.output;
    EXPECT_EQ(read_file(dir.file("p.bin")), plain + bytes(16, '\x10'));
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

TEST_F(Sm4, AgreesWithTheOpensslToolBothWays)
{
    struct case_ {
        const char *mode;
        std::size_t length;
    };
    // The lengths sit around block edges: 15 bytes pad to 16, but 16 and 17 both give 32, and 257
    // gives 272. A length that is already a multiple of 16 still grows by a full block.
    const case_ cases[] = {{"ecb", 1}, {"ecb", 15}, {"ecb", 16}, {"ecb", 17}, {"ecb", 100},
                           {"cbc", 1}, {"cbc", 16}, {"cbc", 31}, {"cbc", 64}, {"cbc", 257}};
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.length));
        const bool cbc = std::strcmp(c.mode, "cbc") == 0;
        // Filled with letters that depend on position and round: round 0 starts A, H, O, V, C, and
        // round 1 starts B, I, P. No two blocks of a text need be alike, so swapped or repeated
        // blocks would show.
        bytes plain(c.length, '\0');
        for (std::size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<char>('A' + (i * 7 + round) % 26);
        secret(plain);
        const bytes iv = cbc ? random_sm4_key() : bytes();
        const std::string stem = dir.file(std::to_string(round++));

        const bytes key = random_sm4_key();
        write_file(stem + ".plain", plain);
        // With -K the tool takes the raw key and derives nothing from a password, so its output
        // has no salt header and can be compared byte for byte with the helper's.
        std::vector<std::string> enc_args{"enc", "-e", cbc ? "-sm4-cbc" : "-sm4-ecb", "-K", hex(key)};
        if (cbc)
            enc_args.insert(enc_args.end(), {"-iv", hex(iv)});
        enc_args.insert(enc_args.end(), {"-in", stem + ".plain", "-out", stem + ".tool"});
        auto made = openssl(dir, enc_args);
        ASSERT_EQ(made.status, 0) << made.output;
        const bytes tool_cipher = read_file(stem + ".tool");
        secret(key);
        secret(tool_cipher);

        unsigned char *out = nullptr;
        int out_len = 0;
        int rc = cbc ? sm4_cbc_encrypt(u8(key), u8(iv), u8(plain), static_cast<int>(plain.size()), &out, &out_len)
                     : sm4_ecb_encrypt(u8(key), u8(plain), static_cast<int>(plain.size()), &out, &out_len);
        ASSERT_EQ(rc, 0);
        // Keeps the ciphertext alive while out is reused for the decryption below; each of the two
        // buffers gets its own owner.
        c_owned<unsigned char> cipher(out);
        EXPECT_EQ(out[out_len], 0);
        EXPECT_EQ(as_bytes(out, static_cast<std::size_t>(out_len)), tool_cipher);

        // The helper's ciphertext through the tool.
        write_file(stem + ".mine", as_bytes(out, static_cast<std::size_t>(out_len)));
        std::vector<std::string> args{"enc", "-d", cbc ? "-sm4-cbc" : "-sm4-ecb", "-K", hex(key)};
        if (cbc)
            args.insert(args.end(), {"-iv", hex(iv)});
        args.insert(args.end(), {"-in", stem + ".mine", "-out", stem + ".back"});
        auto tool = openssl(dir, args);
        ASSERT_EQ(tool.status, 0) << tool.output;
        EXPECT_EQ(read_file(stem + ".back"), plain);

        // The tool's ciphertext through the helper.
        out = nullptr;
        // The explicit length matters here: ciphertext may hold 0 bytes anywhere, so its end can't
        // be found by looking for a NUL.
        rc = cbc ? sm4_cbc_decrypt(u8(key), u8(iv), u8(tool_cipher), static_cast<int>(tool_cipher.size()), &out,
                                   &out_len)
                 : sm4_ecb_decrypt(u8(key), u8(tool_cipher), static_cast<int>(tool_cipher.size()), &out, &out_len);
        ASSERT_EQ(rc, 0);
        c_owned<unsigned char> back(out);
        EXPECT_EQ(as_bytes(out, static_cast<std::size_t>(out_len)), plain);
        EXPECT_EQ(out[out_len], 0);
    }
    // Besides showing that success logs nothing, this keeps the secret check meaningful: the
    // one-byte plaintexts are registered as secrets, and almost any log line would contain such a
    // letter.
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

TEST_F(Sm4, CbcDependsOnTheIv)
{
    const bytes key = secret(random_sm4_key());
    const bytes plain = secret("a token of twenty-seven b.");
    // CBC XORs the IV into the first block before encrypting it, and each ciphertext block into
    // the next, so a different IV changes the whole output under the same key and plaintext.
    const bytes iv1 = unhex("00112233445566778899aabbccddeeff"), iv2 = unhex("ffeeddccbbaa99887766554433221100");
    unsigned char *a = nullptr, *b = nullptr;
    int a_len = 0, b_len = 0;
    ASSERT_EQ(sm4_cbc_encrypt(u8(key), u8(iv1), u8(plain), static_cast<int>(plain.size()), &a, &a_len), 0);
    c_owned<unsigned char> a_owner(a);
    ASSERT_EQ(sm4_cbc_encrypt(u8(key), u8(iv2), u8(plain), static_cast<int>(plain.size()), &b, &b_len), 0);
    c_owned<unsigned char> b_owner(b);
    ASSERT_EQ(a_len, 32);
    ASSERT_EQ(b_len, 32);
    EXPECT_NE(as_bytes(a, 32), as_bytes(b, 32));
    // Registering after the calls is early enough, because the log is searched for secrets only
    // when the test ends.
    secret(as_bytes(a, 32));
    secret(as_bytes(b, 32));
}

TEST_F(Sm4, EmptyInputWithATextByteGivesOnePaddingBlock)
{
    // The reference is to the copy that the fixture stores, not to the temporary, so it stays
    // valid through the test.
    const bytes &key = secret(unhex("fedcba98765432100123456789abcdef"));
    // A real pointer is needed even for length 0, as a null input is refused. The byte x itself
    // must not be encrypted.
    const unsigned char text[] = "x";
    unsigned char *out = nullptr;
    int out_len = 0;
    ASSERT_EQ(sm4_ecb_encrypt(u8(key), text, 0, &out, &out_len), 0);
    c_owned<unsigned char> cipher(out);
    ASSERT_EQ(out_len, 16);

    unsigned char *plain = nullptr;
    // Starts at -1 so that the 0 expected below must have been written by the helper.
    int plain_len = -1;
    ASSERT_EQ(sm4_ecb_decrypt(u8(key), out, out_len, &plain, &plain_len), 0);
    c_owned<unsigned char> back(plain);
    EXPECT_EQ(plain_len, 0);
    // An empty plaintext still comes back as an allocated buffer holding just the NUL, not as
    // null.
    EXPECT_EQ(plain[0], 0);
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

TEST_F(Sm4, PaddingArgumentOfZeroOrLessKeepsThePadding)
{
    const bytes &key = secret(sample_key);
    // Exactly one block, which makes the padding visible in the length: with padding off, the
    // output would be 16 bytes rather than an error, and the check for 32 would fail.
    const bytes plain = secret("sixteen bytes!!!");
    bytes reference;
    for (int padding : {1, 0, -1}) {
        SCOPED_TRACE(padding);
        unsigned char *out = nullptr;
        int out_len = 0;
        ASSERT_EQ(evp_deal(EVP_sm4_ecb(), padding, 1, u8(key), nullptr, u8(plain), 16, &out, &out_len), 0);
        c_owned<unsigned char> cipher(out);
        ASSERT_EQ(out_len, 32);
        // The first round, with padding 1, sets the reference that the rounds with 0 and -1 must
        // match.
        if (reference.empty())
            reference = as_bytes(out, 32);
        EXPECT_EQ(as_bytes(out, 32), reference);
    }
    secret(reference);
}

TEST_F(Sm4, EveryFailureLogsOneWarningAndHandsNothingOut)
{
    const bytes key = sample_key;
    const bytes other_key = unhex("fedcba98765432100123456789abcdef");
    const bytes plain = "a plaintext of thirty-one bytes";
    // AES-128-XTS takes a 32-byte key made of two 16-byte halves, and OpenSSL refuses to encrypt
    // when they are equal. This key fails at initialisation; the next one has different halves and
    // gets past it.
    const bytes xts_same_halves(32, 'k');
    const bytes xts_key = bytes(16, 'k') + bytes(16, 'K');
    const bytes iv(16, '\x01');

    // A valid ciphertext of plain under key, and a damaged CBC one.
    unsigned char *made = nullptr;
    int made_len = 0;
    ASSERT_EQ(sm4_ecb_encrypt(u8(key), u8(plain), static_cast<int>(plain.size()), &made, &made_len), 0);
    const bytes ecb_cipher = as_bytes(made, static_cast<std::size_t>(made_len));
    std::free(made);
    // Overwrites made_len, which the ECB cases below still use. That works because both modes pad
    // the 31 bytes to 32.
    ASSERT_EQ(sm4_cbc_encrypt(u8(key), u8(iv), u8(plain), static_cast<int>(plain.size()), &made, &made_len), 0);
    bytes cbc_damaged = as_bytes(made, static_cast<std::size_t>(made_len));
    std::free(made);
    // The plaintext leaves room for a single padding byte. Changing one bit of the last ciphertext
    // block scrambles that whole block on decryption, so the padding no longer checks out.
    cbc_damaged[cbc_damaged.size() - 1] ^= 0x01;
    // Keys, IV and plaintext are fixed, so these two checks give the same result on each run. They
    // keep a leading 0 byte from being a possible cause of the failures below.
    ASSERT_NE(ecb_cipher[0], 0);
    ASSERT_NE(cbc_damaged[0], 0);
    for (const bytes *s : std::initializer_list<const bytes *>{&key, &other_key, &plain, &ecb_cipher, &cbc_damaged})
        secret(*s);

    using call = std::function<int(unsigned char **, int *)>;
    struct case_ {
        const char *name;
        call run;
        const char *text;
        bool slots_given = true;
    };
    const int n = static_cast<int>(plain.size());
    const case_ cases[] = {
        {"no cipher", [&](auto o, auto l) { return evp_deal(nullptr, 1, 1, u8(key), nullptr, u8(plain), n, o, l); },
         "invalid params."},
        {"no key", [&](auto o, auto l) { return sm4_ecb_encrypt(nullptr, u8(plain), n, o, l); }, "invalid params."},
        {"no input", [&](auto o, auto l) { return sm4_ecb_encrypt(u8(key), nullptr, n, o, l); }, "invalid params."},
        {"negative length", [&](auto o, auto l) { return sm4_ecb_encrypt(u8(key), u8(plain), -1, o, l); },
         "invalid params."},
        // The output, a padding block and a NUL must fit an int; nothing is read.
        {"length beyond INT_MAX - 32",
         [&](auto o, auto l) { return sm4_ecb_encrypt(u8(key), u8(plain), INT_MAX - 31, o, l); },
         "invalid params."},
        {"length INT_MAX", [&](auto o, auto l) { return sm4_cbc_decrypt(u8(key), u8(iv), u8(plain), INT_MAX, o, l); },
         "invalid params."},
        {"no output slot", [&](auto, auto l) { return sm4_ecb_encrypt(u8(key), u8(plain), n, nullptr, l); },
         "invalid params."},
        {"no length slot", [&](auto o, auto) { return sm4_ecb_encrypt(u8(key), u8(plain), n, o, nullptr); },
         "invalid params."},
        {"cipher refuses the key",
         [&](auto o, auto l) {
             // Initialisation fails on the equal key halves before any input is processed.
             return evp_deal(EVP_aes_128_xts(), 1, 1, u8(xts_same_halves), u8(iv), u8(plain), n, o, l);
         },
         "failed to call EVP_CipherInit."},
        {"cipher refuses the input",
         [&](auto o, auto l) { return evp_deal(EVP_aes_128_xts(), 1, 1, u8(xts_key), u8(iv), u8(plain), 1, o, l); },
         "failed to call EVP_CipherUpdate."},
        {"ciphertext one byte short",
         [&](auto o, auto l) { return sm4_ecb_decrypt(u8(key), u8(ecb_cipher), made_len - 1, o, l); },
         "failed to call EVP_CipherFinal_ex."},
        {"ciphertext one byte long",
         [&](auto o, auto l) {
             // At 33 bytes, as at 31, the input is not a whole number of blocks. The update step
             // accepts that and holds back the rest, so the error appears only in the final step,
             // when some plaintext has already been produced. None of it may reach the caller.
             const bytes longer = ecb_cipher + "z";
             return sm4_ecb_decrypt(u8(key), u8(longer), made_len + 1, o, l);
         },
         "failed to call EVP_CipherFinal_ex."},
        {"wrong key",
         [&](auto o, auto l) { return sm4_ecb_decrypt(u8(other_key), u8(ecb_cipher), made_len, o, l); },
         "failed to call EVP_CipherFinal_ex."},
        {"damaged last block",
         [&](auto o, auto l) {
             return sm4_cbc_decrypt(u8(key), u8(iv), u8(cbc_damaged), static_cast<int>(cbc_damaged.size()), o, l);
         },
         "failed to call EVP_CipherFinal_ex."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the lines of the previous case, so the count of one below belongs to this case
        // alone.
        cap.clear();
        unsigned char *out = untouched;
        int out_len = untouched_len;
        EXPECT_EQ(c.run(&out, &out_len), -1);
        // Both slots are checked in each case, so when one slot is missing the other must still be
        // left alone.
        EXPECT_EQ(out, untouched);
        EXPECT_EQ(out_len, untouched_len);
        auto lines = cap.lines();
        // Fatal, because the checks that follow index the first line.
        ASSERT_EQ(lines.size(), 1u) << cap.dump();
        EXPECT_EQ(lines[0].text, c.text);
        EXPECT_EQ(lines[0].ident, evp_ident);
        EXPECT_EQ(lines[0].level, LOG_WARNING);
        // The syslog constants hold the facility shifted left by three bits, while the captured
        // line has the plain number: LOG_DAEMON is 24, which gives 3.
        EXPECT_EQ(lines[0].facility, LOG_DAEMON >> 3);
    }
}

// Keys, inputs and ciphertexts are bytes: a first byte of 0 is one value
// among 256. Under the sample key the ECB ciphertext of "tok768" begins
// 00 64 f9; it decrypts, and so do zero-led plaintexts and keys, all as the
// tool has them.
TEST_F(Sm4, ZeroLedKeysInputsAndCiphertextsAreBytesLikeAnyOther)
{
    const bytes zero_key = unhex("00112233445566778899aabbccddeeff");
    const bytes iv = unhex("000102030405060708090a0b0c0d0e0f");
    struct case_ {
        const char *name;
        const char *mode;
        bytes key;
        bytes plain;
        std::string cipher_hex;  // "": whatever the tool makes of it
    };
    // Texts with 0 bytes are built with an explicit length, since a string made from a bare
    // literal would end at the first 0.
    const case_ cases[] = {
        {"ciphertext starting 00 64 f9", "ecb", sample_key, "tok768", "0064f9f6af8fc23833fd3d3ed8097b41"},
        {"plaintext starting with 0", "ecb", sample_key, bytes("\0\x01binary", 8), ""},
        {"plaintext of one zero byte", "cbc", sample_key, bytes(1, '\0'), ""},
        {"plaintext of 16 zero bytes", "ecb", sample_key, bytes(16, '\0'), ""},
        {"key starting with 0", "ecb", zero_key, "token", ""},
        {"key starting with 0, CBC", "cbc", zero_key, bytes("\0\0zero-led", 10), ""},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bool cbc = std::strcmp(c.mode, "cbc") == 0;
        const std::string stem = dir.file(std::to_string(round++));
        write_file(stem + ".plain", c.plain);
        std::vector<std::string> args{"enc", "-e", cbc ? "-sm4-cbc" : "-sm4-ecb", "-K", hex(c.key)};
        if (cbc)
            args.insert(args.end(), {"-iv", hex(iv)});
        args.insert(args.end(), {"-in", stem + ".plain", "-out", stem + ".tool"});
        auto tool = openssl(dir, args);
        ASSERT_EQ(tool.status, 0) << tool.output;
        const bytes tool_cipher = read_file(stem + ".tool");
        // Pins the tool's own answer for the row that depends on it, so the case can't quietly
        // stop covering a ciphertext that starts with 0.
        if (!c.cipher_hex.empty()) {
            EXPECT_EQ(hex(tool_cipher), c.cipher_hex);
        }

        const int n = static_cast<int>(c.plain.size());
        // Starting from the marker rather than null means that a helper which reports success
        // without setting its slots can't pass for one that returned an empty result.
        unsigned char *out = untouched;
        int out_len = untouched_len;
        ASSERT_EQ(cbc ? sm4_cbc_encrypt(u8(c.key), u8(iv), u8(c.plain), n, &out, &out_len)
                      : sm4_ecb_encrypt(u8(c.key), u8(c.plain), n, &out, &out_len),
                  0);
        c_owned<unsigned char> cipher(out);
        EXPECT_EQ(as_bytes(out, static_cast<std::size_t>(out_len)), tool_cipher);

        out = untouched;
        const int m = static_cast<int>(tool_cipher.size());
        ASSERT_EQ(cbc ? sm4_cbc_decrypt(u8(c.key), u8(iv), u8(tool_cipher), m, &out, &out_len)
                      : sm4_ecb_decrypt(u8(c.key), u8(tool_cipher), m, &out, &out_len),
                  0);
        c_owned<unsigned char> back(out);
        // Compares by the returned length, so a plaintext of 16 zero bytes must come back in full
        // and not as an empty text.
        EXPECT_EQ(as_bytes(out, static_cast<std::size_t>(out_len)), c.plain);
        EXPECT_EQ(out[out_len], 0);
    }
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

// Every byte of a key is uniform over all 256 values, 0 included: over
// 4096 keys each value is expected 256 times (standard deviation 16).
TEST_F(Sm4, GeneratedKeysAreSixteenUniformRandomBytes)
{
    // One byte longer than a key. The last byte keeps its 0xee fill unless the generator writes
    // more than 16 bytes.
    unsigned char first[17], second[17];
    std::memset(first, 0xee, sizeof first);
    std::memset(second, 0xee, sizeof second);
    ASSERT_EQ(generate_sm4_key(first), 0);
    ASSERT_EQ(generate_sm4_key(second), 0);
    secret(as_bytes(first, 16));
    secret(as_bytes(second, 16));
    EXPECT_EQ(first[16], 0xee) << "wrote past the key";
    // Two random 16-byte keys are equal with a chance of 1 in 2^128, so a match means the
    // generator repeats itself.
    EXPECT_NE(std::memcmp(first, second, 16), 0);
    // A null target is refused with -1 and, by the empty-log check at the end, without a log line,
    // unlike the cipher helpers.
    EXPECT_EQ(generate_sm4_key(nullptr), -1);

    // Pools all 16 positions of a key: 4096 * 16 = 65536 bytes over 256 values.
    std::size_t counts[256] = {};
    for (int i = 0; i < 4096; ++i) {
        unsigned char key[16];
        ASSERT_EQ(generate_sm4_key(key), 0);
        for (unsigned char byte : key)
            ++counts[byte];
    }
    for (int value = 0; value < 256; ++value) {
        SCOPED_TRACE(value);
        // The bounds lie more than six standard deviations from the mean, so chance alone hardly
        // ever fails them, while a generator that avoids 0 would leave that count at 0.
        EXPECT_GT(counts[value], 150u);
        EXPECT_LT(counts[value], 370u);
    }

    // A generated key works as a key.
    const bytes plain = secret("text");
    unsigned char *out = nullptr;
    int out_len = 0;
    ASSERT_EQ(sm4_ecb_encrypt(first, u8(plain), 4, &out, &out_len), 0);
    c_owned<unsigned char> cipher(out);
    EXPECT_EQ(out_len, 16);
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

}  // namespace
}  // namespace vorlix::test::gm
