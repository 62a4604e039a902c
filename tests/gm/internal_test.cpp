// SPDX-License-Identifier: LGPL-2.1-or-later
// The SM2 unit's helpers that the module does not export.
#include <syslog.h>

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "gm/sm2/sm2_crypt.hpp"
#include "gm/sm2/sm2_key.hpp"
#include "tests/gm/support.hpp"

namespace vorlix::test::gm {
namespace {

using Sm2Internal = fixture;

// Calls two helpers of the SM2 unit directly: one moves OpenSSL's error queue into the log, the
// other sets the digest of a key context to SM3. Expected log texts are formatted by OpenSSL
// itself through this function, and the digest is read back from the context, so both tests
// compare with the library's own view.
std::string error_text(unsigned long code)
{
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

TEST_F(Sm2Internal, LogOpenSslErrorsWritesTheQueueOldestFirstAndEmptiesIt)
{
    // Errors left in this thread's queue would be logged as well and break the count of three.
    ERR_clear_error();
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    // ERR_PACK rebuilds each code from library and reason, in the order raised.
    const std::string expected[] = {
        "OpenSSL Error: " + error_text(ERR_PACK(ERR_LIB_EVP, 0, EVP_R_BAD_DECRYPT)),
        "OpenSSL Error: " + error_text(ERR_PACK(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE)),
        "OpenSSL Error: " + error_text(ERR_PACK(ERR_LIB_EVP, 0, EVP_R_UNSUPPORTED_ALGORITHM)),
    };

    log_openssl_errors();
    // Peeking removes nothing, so 0 means that the helper emptied the queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 3u) << cap.dump();
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].text, expected[i]);
        EXPECT_EQ(lines[i].ident, sm2_ident);
        EXPECT_EQ(lines[i].level, LOG_WARNING);
        // The captured facility is the plain number, while LOG_DAEMON is already shifted left by 3
        // bits.
        EXPECT_EQ(lines[i].facility, LOG_DAEMON >> 3);
    }

    // An empty queue writes nothing.
    cap.clear();
    log_openssl_errors();
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

TEST_F(Sm2Internal, DigestParameterSelectsSm3AndPassesTheLibraryResultOn)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"),
                                                            EVP_PKEY_free);
    ASSERT_TRUE(key);
    using ctx_owner = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

    for (bool encrypting : {true, false}) {
        SCOPED_TRACE(encrypting ? "encryption" : "decryption");
        // Each operation gets a fresh context, so a digest set for encryption cannot carry over
        // into decryption.
        ctx_owner ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
        ASSERT_TRUE(ctx);
        ASSERT_GT(encrypting ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get()), 0);
        // Another digest first, so that the call is seen to change it.
        char sha[] = "SHA256";
        // The length leaves out the terminator: sizeof sha is 7, the name has 6 characters.
        const OSSL_PARAM other[] = {OSSL_PARAM_utf8_string("digest", sha, sizeof sha - 1), OSSL_PARAM_END};
        ASSERT_GT(EVP_PKEY_CTX_set_params(ctx.get(), other), 0);

        EXPECT_EQ(set_sm3_digest_param(ctx.get()), 1);
        char name[32] = "";
        // For a query the entry describes a buffer to fill: the library writes the current digest
        // name into name.
        OSSL_PARAM query[] = {OSSL_PARAM_utf8_string("digest", name, sizeof name), OSSL_PARAM_END};
        ASSERT_GT(EVP_PKEY_CTX_get_params(ctx.get(), query), 0);
        EXPECT_STREQ(name, "SM3");
    }

    // A context set up for no operation refuses the parameter; the result
    // comes back as the library gave it.
    ctx_owner idle(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    ASSERT_TRUE(idle);
    EXPECT_LE(set_sm3_digest_param(idle.get()), 0);
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

}  // namespace
}  // namespace vorlix::test::gm
