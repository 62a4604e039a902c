// SPDX-License-Identifier: LGPL-2.1-or-later
// The token helpers: RSA keys from PEM and RSA encryption, AES-CBC, and
// SM4-ECB of a token under the session key; the openssl tool decrypts.
#include <syslog.h>

#include <climits>
#include <cstring>
#include <functional>

#include <openssl/rsa.h>

#include <vorlix/gm.h>
#include <vorlix/keyx.h>

#include "tests/gm/support.hpp"
#include "tests/harness/pam_client.hpp"

namespace vorlix::test::gm {
namespace {

// The helpers hand RSA keys around as RSA *, which OpenSSL 3 deprecates.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void release_rsa(RSA *key)
{
    // The deprecated calls are confined to these two wrappers, so the warning stays active for the
    // rest of the tests. RSA_free accepts null.
    RSA_free(key);
}
int rsa_size(const RSA *key)
{
    return RSA_size(key);
}
#pragma GCC diagnostic pop

struct rsa_deleter {
    void operator()(RSA *key) const { release_rsa(key); }
};
using owned_rsa = std::unique_ptr<RSA, rsa_deleter>;

// Markers for output slots, compared but never dereferenced or freed. They tell a slot that was
// left alone from one set to null or 0.
unsigned char *const untouched = reinterpret_cast<unsigned char *>(0x5a5a5a5a);
constexpr int untouched_len = -77;

// Holds one context wired to one key record. The record never owns an RSA key here: tests lend it
// one for a call and take it back, while an owned_rsa keeps the ownership.
class Token : public fixture {
protected:
    // The body runs after all members are built, so pam.get() and the address of info are valid
    // although both are declared further down.
    Token()
    {
        cap.clear();  // pam_start's own complaint about the empty service
        ctx.pamh = pam.get();
        ctx.key = &info;
    }

    // A 2048-bit key pair from the tool, with the public key in both PEM forms.
    struct rsa_pair {
        tool_key files;
        std::string pkcs1_pem;
    };
    rsa_pair make_rsa(const std::string &prefix)
    {
        // The prefix names the files, so two pairs can live in the same directory, as "d" and "e"
        // do below.
        rsa_pair pair{tool_genpkey(dir, prefix, {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}), {}};
        secret_pem(pair.files.private_pem);
        const std::string pkcs1 = dir.file(prefix + "pkcs1.pem");
        // Turns the SubjectPublicKeyInfo form (BEGIN PUBLIC KEY) into the PKCS#1 form (BEGIN RSA
        // PUBLIC KEY) of the same key.
        auto tool = openssl(dir, {"rsa", "-pubin", "-in", pair.files.public_file, "-RSAPublicKey_out", "-out", pkcs1});
        EXPECT_EQ(tool.status, 0) << tool.output;
        pair.pkcs1_pem = read_file(pkcs1);
        return pair;
    }

    // A result of 0 does not prove that a key was read, since unusable text gives 0 as well.
    // Callers must check the returned pointer.
    owned_rsa load(const std::string &pem)
    {
        RSA *key = nullptr;
        EXPECT_EQ(gen_rsa_pubkey(pam.get(), &key, pem.c_str()), 0);
        return owned_rsa(key);
    }

    // Encrypts text under key through rsa_encrypt_data; the ciphertext or "".
    bytes rsa_encrypt(RSA *key, const std::string &text)
    {
        info.rsa_key = key;
        unsigned char *out = nullptr;
        const int n = rsa_encrypt_data(&ctx, text.c_str(), &out);
        // Takes the buffer before n is looked at, because a failed encryption can hand one out
        // too.
        c_owned<unsigned char> owner(out);
        // The caller owns the key and may free it right after this call, so the record must not
        // keep the pointer.
        info.rsa_key = nullptr;
        return n > 0 ? secret(as_bytes(out, static_cast<std::size_t>(n))) : bytes();
    }

    // What the tool's RSA decryption with PKCS#1 padding makes of cipher.
    std::string tool_rsa_decrypt(const tool_key &key, const bytes &cipher)
    {
        write_file(dir.file("rsa.enc"), cipher);
        auto tool = openssl(dir, {"pkeyutl", "-decrypt", "-inkey", key.private_file, "-pkeyopt",
                                  "rsa_padding_mode:pkcs1", "-in", dir.file("rsa.enc"), "-out", dir.file("rsa.dec")});
        EXPECT_EQ(tool.status, 0) << tool.output;
        return read_file(dir.file("rsa.dec"));
    }

    // info and ctx are value-initialised, so their pointers start as null and a test sets just
    // what it needs.
    bare_pam_handle pam;
    key_info info{};
    auth_ctx ctx{};
};

TEST_F(Token, RsaKeyLoadsFromBothPemForms)
{
    set_debug_flag(1);
    const rsa_pair pair = make_rsa("a");
    struct case_ {
        const char *name;
        std::string pem;
    };
    const case_ cases[] = {{"SubjectPublicKeyInfo", pair.files.public_pem}, {"PKCS#1", pair.pkcs1_pem}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared in each round, so that the count of two lines below covers a single load.
        cap.clear();
        owned_rsa key = load(c.pem);
        ASSERT_TRUE(key);
        // 2048 bits are 256 bytes, which is also the length of every ciphertext under this key.
        EXPECT_EQ(rsa_size(key.get()), 256);
        // Read before the encryption further down, so lines logged there do not count.
        auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 2u) << cap.dump();
        EXPECT_EQ(lines[0].text, "bio puts finished\n");
        EXPECT_EQ(lines[1].text, "gen pubkey finished\n");
        EXPECT_EQ(lines[0].level, LOG_DEBUG);
        EXPECT_EQ(lines[1].level, LOG_DEBUG);

        // The text contains the case name, so a decrypted file left from the round before cannot
        // match.
        const std::string text = secret("token for " + std::string(c.name));
        EXPECT_EQ(tool_rsa_decrypt(pair.files, rsa_encrypt(key.get(), text)), text);
    }

    // Without the debug switch nothing is logged.
    set_debug_flag(0);
    // Drops what the loop logged while the switch was on.
    cap.clear();
    owned_rsa quiet = load(pair.files.public_pem);
    EXPECT_TRUE(quiet);
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

TEST_F(Token, RsaEncryptionIsRandomAndLimitedToSizeMinusEleven)
{
    const rsa_pair pair = make_rsa("b");
    owned_rsa key = load(pair.files.public_pem);
    ASSERT_TRUE(key);

    const std::string text = secret("the user's one-time token");
    const bytes first = rsa_encrypt(key.get(), text);
    const bytes second = rsa_encrypt(key.get(), text);
    ASSERT_EQ(first.size(), 256u);
    // PKCS#1 padding contains random bytes, so equal texts give different ciphertexts. That is why
    // ciphertexts are checked by decrypting them, not by comparing.
    EXPECT_NE(first, second);
    EXPECT_EQ(tool_rsa_decrypt(pair.files, first), text);
    EXPECT_EQ(tool_rsa_decrypt(pair.files, second), text);

    struct case_ {
        std::size_t length;
        int result;
    };
    // The padding takes at least 11 bytes: 256 - 11 = 245 is the longest text that fits, and 246
    // is the first refused. An empty text is valid and still gives a full 256 bytes.
    const case_ cases[] = {{0, 256}, {1, 256}, {245, 256}, {246, -1}, {400, -1}};
    // The rsa_encrypt helper would hide the result code and the output pointer, so the loop calls
    // the function itself and lends the key by hand until the end.
    info.rsa_key = key.get();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        const std::string long_text = secret(std::string(c.length, 'q'));
        // Starting from the marker shows that the slot is set even when the result is -1, as for
        // 246 bytes.
        unsigned char *out = untouched;
        EXPECT_EQ(rsa_encrypt_data(&ctx, long_text.c_str(), &out), c.result);
        // The buffer is the caller's in both cases.
        EXPECT_NE(out, untouched);
        c_owned<unsigned char> owner(out);
        if (c.result > 0) {
            EXPECT_EQ(tool_rsa_decrypt(pair.files, secret(as_bytes(out, 256))), long_text);
        }
    }
    info.rsa_key = nullptr;
}

TEST_F(Token, RsaEncryptionWithoutAKeyIsRefused)
{
    set_debug_flag(1);
    key_info empty{};
    struct case_ {
        const char *name;
        auth_ctx *ctx;
        key_info *key;
    };
    const case_ cases[] = {
        {"no key record", &ctx, nullptr}, {"no RSA key", &ctx, &empty}, {"no context", nullptr, nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cap.clear();
        // The cases share the fixture's context and vary its key. In the row without a context a
        // null pointer is passed instead, and this assignment has no effect on the call.
        ctx.key = c.key;
        unsigned char *out = untouched;
        EXPECT_EQ(rsa_encrypt_data(c.ctx, "text", &out), -1);
        // A missing key is refused before anything is allocated, so there is nothing to free. A
        // text that is too long differs: there the caller does get a buffer.
        EXPECT_EQ(out, untouched);
        auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u) << cap.dump();
        EXPECT_EQ(lines[0].text, "[DEBUG] pubkey is null ptr, abort");
        EXPECT_EQ(lines[0].level, LOG_DEBUG);
    }
}

// Text that yields no RSA public key is not reported by the result, which is 0 in every case. The
// sign is the slot, which keeps its old value, whether that is null or a key in use.
TEST_F(Token, TextsWithoutAnRsaKeyLeaveTheSlotAsItWas)
{
    const rsa_pair pair = make_rsa("c");
    const tool_key sm2 = tool_genpkey(dir, "sm2", {"-algorithm", "SM2"});
    secret_pem(sm2.private_pem);
    std::string body = pair.files.public_pem;
    // Cuts through the first newline, which removes the BEGIN line and leaves the base64 body and
    // the END line.
    body = body.substr(body.find('\n') + 1);  // no header line
    struct case_ {
        const char *name;
        const char *pem;
    };
    // The BEGIN and END lines are well formed in both damaged texts, but four base64 characters
    // hold three bytes, too few for a key. The failure thus lies in the content, not in the frame.
    const std::string damaged = "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n";
    const std::string spki_damaged = "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n";
    const case_ cases[] = {
        {"SM2 public key", sm2.public_pem.c_str()},
        {"text without header", body.c_str()},
        {"empty text", ""},
        {"no text", nullptr},
        {"damaged PKCS#1 key", damaged.c_str()},
        {"damaged SubjectPublicKeyInfo", spki_damaged.c_str()},
        {"RSA private key", pair.files.private_pem.c_str()},
    };
    owned_rsa held = load(pair.files.public_pem);
    ASSERT_TRUE(held);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RSA *empty_slot = nullptr;
        EXPECT_EQ(gen_rsa_pubkey(pam.get(), &empty_slot, c.pem), 0);
        EXPECT_EQ(empty_slot, nullptr);

        // slot borrows the pointer while held remains the owner. That works only because the call
        // must not replace or free the key, which the next check and the decryption confirm.
        RSA *slot = held.get();
        EXPECT_EQ(gen_rsa_pubkey(pam.get(), &slot, c.pem), 0);
        EXPECT_EQ(slot, held.get());
        // The held key is whole and still works.
        const std::string text = secret("still usable");
        EXPECT_EQ(tool_rsa_decrypt(pair.files, rsa_encrypt(held.get(), text)), text);
    }
}

TEST_F(Token, ReadingOverAHeldKeyReplacesAndReleasesIt)
{
    const rsa_pair first = make_rsa("d");
    const rsa_pair second = make_rsa("e");
    for (const std::string *pem : {&second.files.public_pem, &second.pkcs1_pem}) {
        // release() gives up ownership, because the call frees the key it finds in the slot; an
        // owner kept here would free it a second time.
        RSA *slot = load(first.files.public_pem).release();
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(gen_rsa_pubkey(pam.get(), &slot, pem->c_str()), 0);
        owned_rsa now(slot);
        ASSERT_TRUE(now);
        const std::string text = secret("under the second key");
        // Decrypting with the second private key proves the replacement. Comparing pointers would
        // not, since the new key may be allocated at the old address.
        EXPECT_EQ(tool_rsa_decrypt(second.files, rsa_encrypt(now.get(), text)), text);
    }
}

TEST_F(Token, AesCbcPadsAndAgreesWithTheTool)
{
    struct case_ {
        int length;
        int key_len;
        int out_len;
    };
    // Padding always adds 1 to 16 bytes, so the output is (length / 16 + 1) * 16: 0 gives 16, 17
    // and 31 give 32, and the full blocks of 16 and 32 grow to 32 and 48. The key lengths cover
    // AES-128, AES-192 and AES-256.
    const case_ cases[] = {{16, 16, 32}, {0, 16, 16}, {17, 16, 32}, {1, 24, 16}, {31, 32, 32}, {32, 32, 48}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, key " + std::to_string(c.key_len));
        bytes in(static_cast<std::size_t>(c.length), '\0');
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<char>('a' + i % 26);
        bytes key(static_cast<std::size_t>(c.key_len), '\0');
        // No two key bytes are equal (0x41, 0x44, 0x47 and so on, up to 0x9e for 32 bytes), so a
        // key that is cut short or shifted would change the result.
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<char>(0x41 + 3 * i);
        // An empty text is contained in every line, so it cannot serve as a secret to look for.
        if (!in.empty())
            secret(in);
        secret(key);

        unsigned char *out = untouched;
        int out_len = untouched_len;
        ASSERT_EQ(aes_cbc_encrypt(u8(in), c.length, u8(key), c.key_len, &out, &out_len), 0);
        // Taken over only after the assertion: on a refusal out would still be the marker, which
        // must not reach free.
        c_owned<unsigned char> owner(out);
        ASSERT_EQ(out_len, c.out_len);
        const bytes cipher = secret(as_bytes(out, static_cast<std::size_t>(out_len)));

        // The same input and key give the same output.
        unsigned char *again = nullptr;
        int again_len = 0;
        ASSERT_EQ(aes_cbc_encrypt(u8(in), c.length, u8(key), c.key_len, &again, &again_len), 0);
        c_owned<unsigned char> again_owner(again);
        EXPECT_EQ(as_bytes(again, static_cast<std::size_t>(again_len)), cipher);

        // Without padding removal the tool shows the padding bytes.
        const std::string name = "-aes-" + std::to_string(c.key_len * 8) + "-cbc";
        // 32 hex digits make the 16-byte IV. The comparisons with the tool hold only while the
        // helper uses this same fixed IV.
        const std::string zero_iv(32, '0');
        write_file(dir.file("aes.enc"), cipher);
        auto tool = openssl(dir, {"enc", "-d", name, "-nopad", "-K", hex(key), "-iv", zero_iv, "-in",
                                  dir.file("aes.enc"), "-out", dir.file("aes.dec")});
        ASSERT_EQ(tool.status, 0) << tool.output;
        // 17 bytes leave 1 in the last block, so 15 bytes of value 15 follow. For 16 bytes the
        // remainder is 0 and a whole block of 16s is added.
        const int pad = 16 - c.length % 16;
        EXPECT_EQ(read_file(dir.file("aes.dec")), in + bytes(static_cast<std::size_t>(pad), static_cast<char>(pad)));

        // The tool's own encryption gives the same bytes.
        write_file(dir.file("aes.in"), in);
        tool = openssl(dir, {"enc", "-e", name, "-K", hex(key), "-iv", zero_iv, "-in", dir.file("aes.in"), "-out",
                             dir.file("aes.tool")});
        ASSERT_EQ(tool.status, 0) << tool.output;
        EXPECT_EQ(read_file(dir.file("aes.tool")), cipher);
    }
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

TEST_F(Token, AesRefusesOtherKeyLengthsSilently)
{
    // 16 bytes of input pad to 32, the length expected in every case below.
    const bytes in = secret("sixteen bytes in");
    const bytes key = secret("0123456789abcdef0123456789abcdef");
    struct case_ {
        const char *name;
        const unsigned char *key;
        int key_len;
    };
    // The buffer has 32 bytes, so the huge lengths must be refused before the key is read. The row
    // without a key has a valid length of 16, which leaves the null pointer as the sole reason.
    const case_ cases[] = {
        {"10 bytes", u8(key), 10}, {"no bytes", u8(key), 0}, {"20 bytes", u8(key), 20}, {"no key", nullptr, 16},
        // Their bits do not fit an int: refused, not multiplied into an overflow.
        {"INT_MAX / 8 + 1 bytes", u8(key), INT_MAX / 8 + 1}, {"INT_MAX bytes", u8(key), INT_MAX},
        {"negative length", u8(key), -16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char *out = untouched;
        int out_len = untouched_len;
        EXPECT_EQ(aes_cbc_encrypt(u8(in), 16, c.key, c.key_len, &out, &out_len), -1);
        EXPECT_EQ(out, untouched);
        // The length is reported before the key is examined.
        EXPECT_EQ(out_len, 32);
    }
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

// An input whose padded length does not fit the int that reports it is
// refused before anything is read or written.
TEST_F(Token, AesRefusesInputsWhosePaddedLengthOverflows)
{
    const bytes in = secret("sixteen bytes in");
    const bytes key = secret("0123456789abcdef");
    // INT_MAX - 15 is 2147483632, a multiple of 16. Padding adds a full block and gives
    // 2147483648, one more than an int holds, so this is the smallest length that overflows. The
    // buffer has just 16 bytes, so reading by any of these lengths would leave it.
    for (int length : {INT_MAX - 15, INT_MAX - 1, INT_MAX, -1}) {
        SCOPED_TRACE(length);
        unsigned char *out = untouched;
        int out_len = untouched_len;
        EXPECT_EQ(aes_cbc_encrypt(u8(in), length, u8(key), 16, &out, &out_len), -1);
        EXPECT_EQ(out, untouched);
        // Unlike a refused key length, a refused input length leaves this slot alone too, because
        // there is no valid length to report.
        EXPECT_EQ(out_len, untouched_len);
    }
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

// Tokens are bytes: one that begins with 0, or whose ciphertext does
// ("tok357" under this key begins 00 d3 05), travels like any other.
TEST_F(Token, Sm4TokenDecryptsUnderTheSessionKey)
{
    const std::string key = secret("3141592653589793");
    struct case_ {
        const char *name;
        bytes token;
        int cipher_len;
        std::string cipher_hex;  // "": not fixed here
    };
    // The token starting with 0 needs its explicit length of 4, as a plain C string would end at
    // the first byte. The token of 16 bytes gets a whole block of padding and so 32 bytes of
    // ciphertext.
    const case_ cases[] = {
        {"8 bytes", "pin-7294", 16, ""},
        {"ciphertext starting with 0", "tok357", 16, "00d30541f7e57ad82379544a7b24a68e"},
        {"token starting with 0", bytes("\0abc", 4), 16, ""},
        {"16 bytes", "0123456789abcdef", 32, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        secret(c.token);
        unsigned char *out = untouched;
        int out_len = untouched_len;
        // The token travels with its length because it may contain zero bytes, while the key is a
        // C string of digits whose characters are the 16 key bytes themselves.
        ASSERT_EQ(sm4_encrypt(&ctx, u8(c.token), static_cast<int>(c.token.size()), key.c_str(), &out, &out_len), 0);
        c_owned<unsigned char> owner(out);
        ASSERT_EQ(out_len, c.cipher_len);
        const bytes cipher = secret(as_bytes(out, static_cast<std::size_t>(out_len)));
        if (!c.cipher_hex.empty()) {
            EXPECT_EQ(hex(cipher), c.cipher_hex);
        }

        write_file(dir.file("token.enc"), cipher);
        // ECB takes no IV, so none is given. The tool removes the padding here, and its success
        // also shows that the padding was well formed.
        auto tool = openssl(dir, {"enc", "-d", "-sm4-ecb", "-K", hex(key), "-in", dir.file("token.enc"), "-out",
                                  dir.file("token.dec")});
        ASSERT_EQ(tool.status, 0) << tool.output;
        EXPECT_EQ(read_file(dir.file("token.dec")), c.token);
    }
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

TEST_F(Token, Sm4TokenRefusalsLogBothLines)
{
    const std::string key = secret("3141592653589793");
    const bytes token = secret("pin-7294");
    // With its terminator this text fills exactly 16 bytes, so a read of 16 would stay inside the
    // buffer and go unnoticed. The shorter heap key below covers that.
    const std::string short_key = secret("314159265358979");
    // Exactly 9 bytes: a read of 16 shows under valgrind and the address sanitizer.
    c_owned<char> heap_key(strdup(secret("31415926").c_str()));
    struct case_ {
        const char *name;
        auth_ctx *ctx;
        const unsigned char *token;
        int length;
        const char *key;
        // Only the last row sets this to false; both output pointers are then null.
        bool slots = true;
    };
    // A valid pointer with length 0, so that row is refused for its length and not for a missing
    // token.
    const unsigned char empty[] = "";
    const case_ cases[] = {
        {"empty token", &ctx, empty, 0, key.c_str()},
        // The SM4 key is the text's first 16 bytes: a shorter text is not read past its end.
        {"key text of 15 characters", &ctx, u8(token), 8, short_key.c_str()},
        {"key text of 8 characters on the heap", &ctx, u8(token), 8, heap_key.get()},
        {"empty key text", &ctx, u8(token), 8, ""},
        {"no token", &ctx, nullptr, 8, key.c_str()},
        {"no key exchange yet", &ctx, u8(token), 8, nullptr},
        {"no context, no key", nullptr, u8(token), 8, nullptr},
        {"no output slots", &ctx, u8(token), 8, key.c_str(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cap.clear();
        unsigned char *out = untouched;
        int out_len = untouched_len;
        EXPECT_EQ(sm4_encrypt(c.ctx, c.token, c.length, c.key, c.slots ? &out : nullptr,
                              c.slots ? &out_len : nullptr),
                  -1);
        EXPECT_EQ(out, untouched);
        EXPECT_EQ(out_len, untouched_len);
        auto lines = cap.lines();
        // Two lines per refusal, in this order: first the warning under evp_ident that names the
        // cause, then the error that reports the failed encryption.
        ASSERT_EQ(lines.size(), 2u) << cap.dump();
        EXPECT_EQ(lines[0].text, "invalid params.");
        EXPECT_EQ(lines[0].ident, evp_ident);
        EXPECT_EQ(lines[0].level, LOG_WARNING);
        EXPECT_EQ(lines[1].text, "SM4 encryption failed");
        EXPECT_EQ(lines[1].level, LOG_ERR);
        // syslog keeps the facility above the three priority bits, so LOG_AUTHPRIV is shifted down
        // to compare with the plain facility number, 10.
        EXPECT_EQ(lines[1].facility, LOG_AUTHPRIV >> 3);
    }
}

}  // namespace
}  // namespace vorlix::test::gm
