// SPDX-License-Identifier: LGPL-2.1-or-later
// SM2 keys, encryption and signatures, and SM3: round trips, the openssl
// tool as a peer, refusals with their log lines.
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <vorlix/gm.h>

#include "tests/gm/support.hpp"

namespace vorlix::test::gm {
namespace {

using Sm2 = fixture;
using Sm3 = fixture;

constexpr char error_prefix[] = "OpenSSL Error: ";

owned_pkey generate()
{
    EVP_PKEY *key = nullptr;
    EXPECT_EQ(sm2_key_generate(&key), 0);
    return owned_pkey(key);
}

std::string public_pem(EVP_PKEY *key)
{
    char *pem = nullptr;
    EXPECT_EQ(sm2_get_public_key(key, &pem), 0);
    c_owned<char> owner(pem);
    return pem ? pem : "";
}

std::string private_pem(EVP_PKEY *key)
{
    char *pem = nullptr;
    EXPECT_EQ(sm2_get_private_key(key, &pem), 0);
    c_owned<char> owner(pem);
    return pem ? pem : "";
}

owned_pkey load_public(const std::string &pem)
{
    EVP_PKEY *key = nullptr;
    EXPECT_EQ(sm2_public_key_create_by_string(pem.c_str(), &key), 0);
    return owned_pkey(key);
}

owned_pkey load_private(const std::string &pem)
{
    EVP_PKEY *key = nullptr;
    EXPECT_EQ(sm2_private_key_create_by_string(pem.c_str(), &key), 0);
    return owned_pkey(key);
}

// Any key the crypto library reads, for keys the SM2 loaders refuse.
owned_pkey library_key(const std::string &pem, bool is_private)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                     BIO_free);
    return owned_pkey(is_private ? PEM_read_bio_PrivateKey(source.get(), nullptr, nullptr, nullptr)
                                 : PEM_read_bio_PUBKEY(source.get(), nullptr, nullptr, nullptr));
}

bytes encrypt(EVP_PKEY *key, const bytes &plain)
{
    unsigned char *out = nullptr;
    std::size_t out_len = 0;
    EXPECT_EQ(sm2_encrypt(key, u8(plain), plain.size(), &out, &out_len), 0);
    crypto_owned<unsigned char> owner(out);
    return out ? as_bytes(out, out_len) : bytes();
}

bytes decrypt(EVP_PKEY *key, const bytes &cipher)
{
    unsigned char *out = nullptr;
    std::size_t out_len = 0;
    EXPECT_EQ(sm2_decrypt(key, u8(cipher), cipher.size(), &out, &out_len), 0);
    crypto_owned<unsigned char> owner(out);
    if (!out)
        return {};
    EXPECT_EQ(out[out_len], 0) << "no NUL behind the plaintext";
    return as_bytes(out, out_len);
}

bytes sign(EVP_PKEY *key, const bytes &msg)
{
    unsigned char *out = nullptr;
    std::size_t out_len = 0;
    EXPECT_EQ(sm2_sign(key, u8(msg), msg.size(), &out, &out_len), 0);
    crypto_owned<unsigned char> owner(out);
    return out ? as_bytes(out, out_len) : bytes();
}

bytes sm3(const bytes &msg)
{
    unsigned char digest[32];
    EXPECT_EQ(sm3_hash(u8(msg), msg.size(), digest), 0);
    return as_bytes(digest, sizeof digest);
}

// Plain SM2 verification by the crypto library over a 32-byte digest, with
// no signer identity entered.
int library_verify(EVP_PKEY *key, const bytes &digest, const bytes &sig)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sm3()) <= 0)
        return -1;
    return EVP_PKEY_verify(ctx.get(), u8(sig), sig.size(), u8(digest), digest.size());
}

TEST_F(Sm2, KeysRoundTripThroughPem)
{
    owned_pkey key = generate();
    ASSERT_TRUE(key);
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "SM2"));

    const std::string pub = public_pem(key.get());
    EXPECT_EQ(pub.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << pub;
    // The public key is logged whole, once; nothing else is.
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u) << cap.dump();
    EXPECT_EQ(lines[0].text, "public key:" + pub);
    EXPECT_EQ(lines[0].ident, sm2_ident);
    EXPECT_EQ(lines[0].level, LOG_WARNING);

    const std::string priv = private_pem(key.get());
    secret_pem(priv);
    EXPECT_EQ(priv.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(cap.lines().size(), 1u) << "the private key text is not logged";

    owned_pkey pub_back = load_public(pub);
    owned_pkey priv_back = load_private(priv);
    ASSERT_TRUE(pub_back);
    ASSERT_TRUE(priv_back);
    EXPECT_EQ(EVP_PKEY_eq(pub_back.get(), key.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(priv_back.get(), key.get()), 1);
    EXPECT_EQ(private_pem(priv_back.get()), priv);

    // The halves still belong together after the trip.
    const bytes plain = secret("round trip through both texts");
    EXPECT_EQ(decrypt(priv_back.get(), secret(encrypt(pub_back.get(), plain))), plain);

    // The tool reads the private text and derives the same public text.
    write_file(dir.file("priv.pem"), priv);
    auto tool = openssl(dir, {"pkey", "-in", dir.file("priv.pem"), "-pubout", "-out", dir.file("pub.pem")});
    ASSERT_EQ(tool.status, 0) << tool.output;
    EXPECT_EQ(read_file(dir.file("pub.pem")), pub);
}

TEST_F(Sm2, EncryptionIsRandomAndEveryCiphertextDecrypts)
{
    owned_pkey key = generate();
    const char raw[] = "session key \x01\x02 with inner \0 byte";
    const bytes plain = secret(bytes(raw, sizeof raw - 1));
    const bytes first = secret(encrypt(key.get(), plain));
    const bytes second = secret(encrypt(key.get(), plain));
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(decrypt(key.get(), first), plain);
    EXPECT_EQ(decrypt(key.get(), second), plain);
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

TEST_F(Sm2, KeysOfTheOpensslToolLoadAndInteroperate)
{
    const tool_key tool_pair = tool_genpkey(dir, "sm2", {"-algorithm", "SM2"});
    secret_pem(tool_pair.private_pem);
    owned_pkey pub = load_public(tool_pair.public_pem);
    owned_pkey priv = load_private(tool_pair.private_pem);
    ASSERT_TRUE(pub);
    ASSERT_TRUE(priv);
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), priv.get()), 1);

    const bytes plain = secret("a symmetric key for the daemon");
    write_file(dir.file("plain"), plain);

    // Our ciphertext through the tool, and the tool's through us.
    write_file(dir.file("mine.enc"), secret(encrypt(pub.get(), plain)));
    auto tool = openssl(dir, {"pkeyutl", "-decrypt", "-inkey", tool_pair.private_file, "-in", dir.file("mine.enc"),
                              "-out", dir.file("mine.dec")});
    ASSERT_EQ(tool.status, 0) << tool.output;
    EXPECT_EQ(read_file(dir.file("mine.dec")), plain);

    tool = openssl(dir, {"pkeyutl", "-encrypt", "-pubin", "-inkey", tool_pair.public_file, "-in", dir.file("plain"),
                         "-out", dir.file("tool.enc")});
    ASSERT_EQ(tool.status, 0) << tool.output;
    EXPECT_EQ(decrypt(priv.get(), secret(read_file(dir.file("tool.enc")))), plain);

    // Signatures over the bare SM3 digest, both ways.
    const bytes msg = "message to sign";
    write_file(dir.file("msg"), msg);
    tool = openssl(dir, {"dgst", "-sm3", "-binary", "-out", dir.file("digest"), dir.file("msg")});
    ASSERT_EQ(tool.status, 0) << tool.output;
    EXPECT_EQ(read_file(dir.file("digest")), sm3(msg));

    write_file(dir.file("mine.sig"), sign(priv.get(), msg));
    tool = openssl(dir, {"pkeyutl", "-verify", "-pubin", "-inkey", tool_pair.public_file, "-in", dir.file("digest"),
                         "-sigfile", dir.file("mine.sig")});
    EXPECT_EQ(tool.status, 0) << tool.output;

    tool = openssl(dir, {"pkeyutl", "-sign", "-inkey", tool_pair.private_file, "-in", dir.file("digest"), "-out",
                         dir.file("tool.sig")});
    ASSERT_EQ(tool.status, 0) << tool.output;
    const bytes tool_sig = read_file(dir.file("tool.sig"));
    EXPECT_EQ(sm2_verify(pub.get(), u8(msg), msg.size(), u8(tool_sig), tool_sig.size()), 0) << cap.dump();
}

TEST_F(Sm2, SignaturesVerifyAndBreakOnAnyChange)
{
    owned_pkey key = generate();
    owned_pkey other = generate();
    const bytes msg = "authenticate user u, session 42";
    const bytes sig = sign(key.get(), msg);
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(warnings(sm2_ident, "SM3 hash calculated: 32 bytes"), 1u) << cap.dump();

    EXPECT_EQ(sm2_verify(key.get(), u8(msg), msg.size(), u8(sig), sig.size()), 0) << cap.dump();
    EXPECT_EQ(warnings(sm2_ident, "SM3 hash calculated for verification: 32 bytes"), 1u) << cap.dump();
    // The signed value is SM3(message) itself.
    EXPECT_EQ(library_verify(key.get(), sm3(msg), sig), 1);
    EXPECT_NE(library_verify(key.get(), sm3(msg + "."), sig), 1);

    // Every signature is new, and every one writes its digest line.
    const bytes again = sign(key.get(), msg);
    EXPECT_NE(again, sig);
    EXPECT_EQ(library_verify(key.get(), sm3(msg), again), 1);
    EXPECT_EQ(warnings(sm2_ident, "SM3 hash calculated: 32 bytes"), 2u) << cap.dump();

    auto flipped = [](bytes data, std::size_t at) {
        data[at] = static_cast<char>(data[at] ^ 0x01);
        return data;
    };
    struct case_ {
        const char *name;
        EVP_PKEY *key;
        bytes msg;
        bytes sig;
    };
    const case_ cases[] = {
        {"first message byte", key.get(), flipped(msg, 0), sig},
        {"last message byte", key.get(), flipped(msg, msg.size() - 1), sig},
        {"longer message", key.get(), msg + " ", sig},
        {"empty message", key.get(), "", sig},
        {"first signature byte", key.get(), msg, flipped(sig, 0)},
        {"middle signature byte", key.get(), msg, flipped(sig, sig.size() / 2)},
        {"last signature byte", key.get(), msg, flipped(sig, sig.size() - 1)},
        {"short signature", key.get(), msg, sig.substr(0, sig.size() - 1)},
        {"empty signature", key.get(), msg, ""},
        {"another key", other.get(), msg, sig},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cap.clear();
        ERR_clear_error();
        EXPECT_EQ(sm2_verify(c.key, u8(c.msg), c.msg.size(), u8(c.sig), c.sig.size()), -1);
        auto lines = cap.lines();
        ASSERT_GE(lines.size(), 2u) << cap.dump();
        EXPECT_EQ(lines[0].text, "SM3 hash calculated for verification: 32 bytes");
        EXPECT_EQ(lines[1].text, "failed to verify signature.");
        for (std::size_t i = 2; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].text.rfind(error_prefix, 0), 0u) << lines[i].text;
    }
}

// Every refusal: -1, no out slot written, and the lines it logs.
TEST_F(Sm2, EveryFailureLogsItsLinesAndHandsNothingOut)
{
    owned_pkey key = generate();
    owned_pkey other = generate();
    owned_pkey public_only = load_public(public_pem(key.get()));
    const std::string pub_text = public_pem(key.get());
    const std::string priv_text = private_pem(key.get());
    secret_pem(priv_text);
    const tool_key rsa = tool_genpkey(dir, "rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
    const tool_key ec = tool_genpkey(dir, "ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    secret_pem(rsa.private_pem);
    secret_pem(ec.private_pem);
    owned_pkey rsa_key = library_key(rsa.private_pem, true);
    owned_pkey ec_key = library_key(ec.private_pem, true);
    ASSERT_TRUE(rsa_key && ec_key);

    const bytes plain = secret("the plaintext");
    const bytes cipher = secret(encrypt(key.get(), plain));
    bytes damaged = cipher;
    damaged.back() = static_cast<char>(damaged.back() ^ 0x01);
    const bytes garbage = "this is not an SM2 ciphertext at all";
    const bytes msg = "message";
    const bytes sig = sign(key.get(), msg);

    // What the library itself makes with the other key types: an RSA
    // ciphertext of plain, an ECDSA signature over SM3(msg).
    write_file(dir.file("plain"), plain);
    auto tool = openssl(dir, {"pkeyutl", "-encrypt", "-pubin", "-inkey", rsa.public_file, "-in", dir.file("plain"),
                              "-out", dir.file("rsa.enc")});
    ASSERT_EQ(tool.status, 0) << tool.output;
    const bytes rsa_cipher = read_file(dir.file("rsa.enc"));
    write_file(dir.file("digest"), sm3(msg));
    tool = openssl(dir, {"pkeyutl", "-sign", "-inkey", ec.private_file, "-in", dir.file("digest"), "-out",
                         dir.file("ecdsa.sig")});
    ASSERT_EQ(tool.status, 0) << tool.output;
    const bytes ecdsa_sig = read_file(dir.file("ecdsa.sig"));
    tool = openssl(dir, {"pkeyutl", "-verify", "-pubin", "-inkey", ec.public_file, "-in", dir.file("digest"),
                         "-sigfile", dir.file("ecdsa.sig")});
    ASSERT_EQ(tool.status, 0) << "the tool's ECDSA signature is valid: " << tool.output;

    // The slots a case may write; all hold sentinels beforehand.
    struct slots {
        EVP_PKEY *key = reinterpret_cast<EVP_PKEY *>(0x5a5a5a5a);
        char *text = reinterpret_cast<char *>(0x5a5a5a5a);
        unsigned char *buffer = reinterpret_cast<unsigned char *>(0x5a5a5a5a);
        std::size_t length = 7777;
        unsigned char digest[32];
        slots() { std::memset(digest, 0xee, sizeof digest); }
    };
    // What follows the fixed lines: nothing, one or more error lines, or any
    // number of them (a wrong signature may leave no error behind).
    enum class errors { none, some, any };
    struct case_ {
        const char *name;
        std::function<int(slots &)> run;
        std::vector<std::string> lines;
        errors after = errors::none;
        bool errors_first = false;  // the error lines come before the fixed ones
    };
    const auto enc = [](EVP_PKEY *k, const bytes &input) {
        return [k, in = input](slots &s) { return sm2_encrypt(k, u8(in), in.size(), &s.buffer, &s.length); };
    };
    const auto dec = [](EVP_PKEY *k, const bytes &input) {
        return [k, in = input](slots &s) { return sm2_decrypt(k, u8(in), in.size(), &s.buffer, &s.length); };
    };
    const std::string not_pem = "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA\n";
    const std::string hash_line = "SM3 hash calculated: 32 bytes";
    const case_ cases[] = {
        // Keys and their texts.
        {"generate without slot", [](slots &) { return sm2_key_generate(nullptr); }, {"invalid params."}},
        {"public text without key", [](slots &s) { return sm2_get_public_key(nullptr, &s.text); },
         {"invalid param."}},
        {"public text without slot", [&](slots &) { return sm2_get_public_key(key.get(), nullptr); },
         {"invalid param."}},
        {"private text without key", [](slots &s) { return sm2_get_private_key(nullptr, &s.text); },
         {"invalid params."}},
        {"private text without slot", [&](slots &) { return sm2_get_private_key(key.get(), nullptr); },
         {"invalid params."}},
        {"private text of a public key", [&](slots &s) { return sm2_get_private_key(public_only.get(), &s.text); },
         {"failed to call PEM_write_bio_PrivateKey."}, errors::some, true},
        {"public load without text", [](slots &s) { return sm2_public_key_create_by_string(nullptr, &s.key); },
         {"invalid params."}},
        {"public load without slot",
         [&](slots &) { return sm2_public_key_create_by_string(pub_text.c_str(), nullptr); }, {"invalid params."}},
        {"public load of empty text", [](slots &s) { return sm2_public_key_create_by_string("", &s.key); },
         {"failed to call BIO_puts."}},
        {"public load of non-PEM text",
         [&](slots &s) { return sm2_public_key_create_by_string(not_pem.c_str(), &s.key); },
         {"failed to read public key with PEM_read_bio_PUBKEY"}},
        {"public load of a private key text",
         [&](slots &s) { return sm2_public_key_create_by_string(priv_text.c_str(), &s.key); },
         {"failed to read public key with PEM_read_bio_PUBKEY"}},
        {"public load of an RSA key",
         [&](slots &s) { return sm2_public_key_create_by_string(rsa.public_pem.c_str(), &s.key); },
         {"public key type not recognized by EVP_PKEY_is_a"}},
        {"public load of a P-256 key",
         [&](slots &s) { return sm2_public_key_create_by_string(ec.public_pem.c_str(), &s.key); },
         {"public key type not recognized by EVP_PKEY_is_a"}},
        {"private load without text", [](slots &s) { return sm2_private_key_create_by_string(nullptr, &s.key); },
         {"invalid params."}},
        {"private load without slot",
         [&](slots &) { return sm2_private_key_create_by_string(priv_text.c_str(), nullptr); },
         {"invalid params."}},
        {"private load of empty text", [](slots &s) { return sm2_private_key_create_by_string("", &s.key); },
         {"failed to call BIO_puts."}},
        {"private load of non-PEM text",
         [&](slots &s) { return sm2_private_key_create_by_string(not_pem.c_str(), &s.key); },
         {"failed to read private key with PEM_read_bio_PrivateKey"}, errors::some},
        {"private load of a public key text",
         [&](slots &s) { return sm2_private_key_create_by_string(pub_text.c_str(), &s.key); },
         {"failed to read private key with PEM_read_bio_PrivateKey"}, errors::some},
        {"private load of an RSA key",
         [&](slots &s) { return sm2_private_key_create_by_string(rsa.private_pem.c_str(), &s.key); },
         {"Key type not recognized by EVP_PKEY_is_a"}},
        {"private load of a P-256 key",
         [&](slots &s) { return sm2_private_key_create_by_string(ec.private_pem.c_str(), &s.key); },
         {"Key type not recognized by EVP_PKEY_is_a"}},

        // Encryption.
        {"encrypt without input",
         [&](slots &s) { return sm2_encrypt(key.get(), nullptr, 4, &s.buffer, &s.length); }, {"invalid params."}},
        {"encrypt without key", enc(nullptr, plain), {"invalid params."}},
        {"encrypt without slot",
         [&](slots &s) { return sm2_encrypt(key.get(), u8(plain), plain.size(), nullptr, &s.length); },
         {"invalid params."}},
        {"encrypt without length slot",
         [&](slots &s) { return sm2_encrypt(key.get(), u8(plain), plain.size(), &s.buffer, nullptr); },
         {"invalid params."}},
        {"encrypt under a P-256 key", enc(ec_key.get(), plain),
         {"SM2 encryption not supported in this OpenSSL version. Error: operation not supported for this keytype"},
         errors::some},
        {"encrypt under an RSA key", enc(rsa_key.get(), plain),
         {"SM2 encryption not supported in this OpenSSL version. Error: operation not supported for this keytype"},
         errors::any},
        {"encrypt nothing", enc(key.get(), ""), {"failed to encrypt data."}},

        // Decryption.
        {"decrypt without input",
         [&](slots &s) { return sm2_decrypt(key.get(), nullptr, 4, &s.buffer, &s.length); }, {"invalid params."}},
        {"decrypt without key", dec(nullptr, cipher), {"invalid params."}},
        {"decrypt without slot",
         [&](slots &s) { return sm2_decrypt(key.get(), u8(cipher), cipher.size(), nullptr, &s.length); },
         {"invalid params."}},
        {"decrypt without length slot",
         [&](slots &s) { return sm2_decrypt(key.get(), u8(cipher), cipher.size(), &s.buffer, nullptr); },
         {"invalid params."}},
        {"decrypt under a P-256 key", dec(ec_key.get(), cipher),
         {"SM2 decryption not supported in this OpenSSL version. Error: operation not supported for this keytype"},
         errors::some},
        {"decrypt under an RSA key", dec(rsa_key.get(), rsa_cipher),
         {"SM2 decryption not supported in this OpenSSL version. Error: operation not supported for this keytype"},
         errors::any},
        {"decrypt garbage", dec(key.get(), garbage), {"failed to get plaintext length."}},
        {"decrypt a cut ciphertext",
         [&](slots &s) { return sm2_decrypt(key.get(), u8(cipher), cipher.size() - 1, &s.buffer, &s.length); },
         {"failed to get plaintext length."}},
        {"decrypt a damaged ciphertext", dec(key.get(), damaged), {"failed to decrypt data."}},
        {"decrypt under the wrong key", dec(other.get(), cipher), {"failed to decrypt data."}},
        {"decrypt under a public key", dec(public_only.get(), cipher), {"failed to decrypt data."}},

        // Signatures.
        {"sign without key", [&](slots &s) { return sm2_sign(nullptr, u8(msg), msg.size(), &s.buffer, &s.length); },
         {"invalid params."}},
        {"sign without message", [&](slots &s) { return sm2_sign(key.get(), nullptr, 3, &s.buffer, &s.length); },
         {"invalid params."}},
        {"sign without slot", [&](slots &s) { return sm2_sign(key.get(), u8(msg), msg.size(), nullptr, &s.length); },
         {"invalid params."}},
        {"sign without length slot",
         [&](slots &s) { return sm2_sign(key.get(), u8(msg), msg.size(), &s.buffer, nullptr); },
         {"invalid params."}},
        {"sign with a public key",
         [&](slots &s) { return sm2_sign(public_only.get(), u8(msg), msg.size(), &s.buffer, &s.length); },
         {hash_line, "failed to sign data."}, errors::some},
        {"sign with an RSA key",
         [&](slots &s) { return sm2_sign(rsa_key.get(), u8(msg), msg.size(), &s.buffer, &s.length); },
         {hash_line, "failed to set SM3 digest for SM2 signature."}},
        {"sign with a P-256 key",
         [&](slots &s) { return sm2_sign(ec_key.get(), u8(msg), msg.size(), &s.buffer, &s.length); },
         {hash_line, "failed to set SM3 digest for SM2 signature."}},
        {"verify without key",
         [&](slots &) { return sm2_verify(nullptr, u8(msg), msg.size(), u8(sig), sig.size()); },
         {"invalid params."}},
        {"verify without message",
         [&](slots &) { return sm2_verify(key.get(), nullptr, 3, u8(sig), sig.size()); }, {"invalid params."}},
        {"verify without signature",
         [&](slots &) { return sm2_verify(key.get(), u8(msg), msg.size(), nullptr, 8); }, {"invalid params."}},
        {"verify under an RSA key",
         [&](slots &) { return sm2_verify(rsa_key.get(), u8(msg), msg.size(), u8(sig), sig.size()); },
         {"SM3 hash calculated for verification: 32 bytes", "failed to set SM3 digest for SM2 verification."}},
        {"verify under a P-256 key",
         [&](slots &) { return sm2_verify(ec_key.get(), u8(msg), msg.size(), u8(sig), sig.size()); },
         {"SM3 hash calculated for verification: 32 bytes", "failed to set SM3 digest for SM2 verification."}},
        // An ECDSA signature over SM3(msg) by the P-256 key is no SM2 signature.
        {"verify an ECDSA signature under its P-256 key",
         [&](slots &) { return sm2_verify(ec_key.get(), u8(msg), msg.size(), u8(ecdsa_sig), ecdsa_sig.size()); },
         {"SM3 hash calculated for verification: 32 bytes", "failed to set SM3 digest for SM2 verification."}},

        // SM3.
        {"hash without message", [](slots &s) { return sm3_hash(nullptr, 0, s.digest); },
         {"invalid params for sm3_hash."}},
        {"hash without digest", [&](slots &) { return sm3_hash(u8(msg), msg.size(), nullptr); },
         {"invalid params for sm3_hash."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ERR_clear_error();
        cap.clear();
        slots s;
        EXPECT_EQ(c.run(s), -1);
        const slots fresh;
        EXPECT_EQ(s.key, fresh.key);
        EXPECT_EQ(s.text, fresh.text);
        EXPECT_EQ(s.buffer, fresh.buffer);
        EXPECT_EQ(s.length, fresh.length);
        EXPECT_EQ(std::memcmp(s.digest, fresh.digest, sizeof s.digest), 0);

        auto lines = cap.lines();
        std::vector<std::string> fixed, error_lines;
        for (const auto &line : lines) {
            EXPECT_EQ(line.ident, sm2_ident) << line.text;
            EXPECT_EQ(line.level, LOG_WARNING) << line.text;
            (line.text.rfind(error_prefix, 0) == 0 ? error_lines : fixed).push_back(line.text);
        }
        EXPECT_EQ(fixed, c.lines) << cap.dump();
        if (c.after == errors::none) {
            EXPECT_TRUE(error_lines.empty()) << cap.dump();
        } else if (c.after == errors::some) {
            EXPECT_FALSE(error_lines.empty()) << cap.dump();
        }
        // The error lines sit together, before or behind the fixed lines.
        const auto is_error = [&](const log_line &line) {
            return (line.text.rfind(error_prefix, 0) == 0) == c.errors_first;
        };
        EXPECT_TRUE(std::is_partitioned(lines.begin(), lines.end(), is_error)) << cap.dump();
    }
}

TEST_F(Sm2, PrintOpenSslErrorEmptiesTheQueueAndLogsNothing)
{
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    ASSERT_NE(ERR_peek_error(), 0u);
    printOpenSSLError();
    EXPECT_EQ(ERR_peek_error(), 0u);
    printOpenSSLError();
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

TEST_F(Sm3, KnownAnswers)
{
    struct case_ {
        const char *name;
        bytes msg;
        const char *digest;
    };
    std::string sixty_four;
    for (int i = 0; i < 16; ++i)
        sixty_four += "abcd";
    const case_ cases[] = {
        {"abc", "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {"abcd x 16", sixty_four, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
        {"empty", "", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(sm3(c.msg)), c.digest);
    }
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

TEST_F(Sm3, AgreesWithTheOpensslTool)
{
    bytes msg;
    for (int i = 0; i < 1000; ++i)
        msg += static_cast<char>((i * 131 + 7) & 0xff);
    write_file(dir.file("msg"), msg);
    auto tool = openssl(dir, {"dgst", "-sm3", "-binary", "-out", dir.file("digest"), dir.file("msg")});
    ASSERT_EQ(tool.status, 0) << tool.output;
    EXPECT_EQ(sm3(msg), read_file(dir.file("digest")));
}

}  // namespace
}  // namespace vorlix::test::gm
