// SPDX-License-Identifier: LGPL-2.1-or-later
// The GM helpers' log lines leave the host's own log settings alone: after
// a failing helper, the host's next line still carries the ident and
// facility it chose, and no descriptor of the helpers stays open.
#include <syslog.h>
#include <unistd.h>

#include <vorlix/gm.h>

#include "tests/gm/support.hpp"
#include "tests/harness/descriptors.hpp"

namespace vorlix::test::gm {
namespace {

using GmLog = fixture;

TEST_F(GmLog, TheHostKeepsItsIdentAndFacility)
{
    openlog("host-ident", LOG_NDELAY, LOG_LOCAL3);
    syslog(LOG_NOTICE, "before the helpers");
    const std::size_t descriptors = descriptor_count();

    const unsigned char in[] = "input";
    unsigned char *out = nullptr;
    int out_len = 0;
    EXPECT_EQ(sm4_ecb_encrypt(nullptr, in, 5, &out, &out_len), -1);
    EVP_PKEY *key = nullptr;
    EXPECT_EQ(sm2_public_key_create_by_string("", &key), -1);
    syslog(LOG_NOTICE, "after the helpers");
    EXPECT_EQ(descriptor_count(), descriptors);
    closelog();

    struct expected {
        std::string ident;
        int facility;
        int level;
        std::string text;
    };
    const expected lines[] = {
        {"host-ident", LOG_LOCAL3 >> 3, LOG_NOTICE, "before the helpers"},
        {evp_ident, LOG_DAEMON >> 3, LOG_WARNING, "invalid params."},
        {sm2_ident, LOG_DAEMON >> 3, LOG_WARNING, "failed to call BIO_puts."},
        {"host-ident", LOG_LOCAL3 >> 3, LOG_NOTICE, "after the helpers"},
    };
    auto logged = cap.lines();
    ASSERT_EQ(logged.size(), std::size(lines)) << cap.dump();
    for (std::size_t i = 0; i < logged.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(logged[i].ident, lines[i].ident);
        EXPECT_EQ(logged[i].facility, lines[i].facility);
        EXPECT_EQ(logged[i].level, lines[i].level);
        EXPECT_EQ(logged[i].text, lines[i].text);
        EXPECT_EQ(logged[i].pid, getpid());
    }
}

// The host's log mask applies to the helpers' lines as to its own, and
// stays as the host set it.
TEST_F(GmLog, TheHostsLogMaskApplies)
{
    const int mask = LOG_UPTO(LOG_ERR);
    const int previous = setlogmask(mask);
    const unsigned char in[] = "input";
    unsigned char *out = nullptr;
    int out_len = 0;
    EXPECT_EQ(sm4_ecb_encrypt(nullptr, in, 5, &out, &out_len), -1);
    EXPECT_EQ(setlogmask(previous), mask);
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();

    EXPECT_EQ(sm4_ecb_encrypt(nullptr, in, 5, &out, &out_len), -1);
    EXPECT_EQ(warnings(evp_ident, "invalid params."), 1u) << cap.dump();
}

// The log socket's queue holds a few lines only; a burst is waited out
// while the reader catches up, and no line is lost.
TEST_F(GmLog, ABurstOfLinesArrivesWhole)
{
    const unsigned char in[] = "input";
    unsigned char *out = nullptr;
    int out_len = 0;
    constexpr int burst = 200;
    for (int i = 0; i < burst; ++i)
        EXPECT_EQ(sm4_ecb_encrypt(nullptr, in, 5, &out, &out_len), -1);
    EXPECT_EQ(warnings(evp_ident, "invalid params."), static_cast<std::size_t>(burst));
}

}  // namespace
}  // namespace vorlix::test::gm
