// SPDX-License-Identifier: LGPL-2.1-or-later
// Every PEM reader of the helpers: an encrypted text is refused without a
// pass phrase being asked for or read, on a terminal or from standard
// input, and a failed load leaves nothing in the crypto library's error
// queue for a later helper to report as its own.
//
// The encrypted texts in data/ all hold the pass phrase "hunter2" (one the
// empty pass phrase); the tool loads each of them when given it, so a
// reader that asked for it would load the key.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <vorlix/gm.h>
#include <vorlix/keyx.h>

#include "tests/gm/support.hpp"
#include "tests/harness/pam_client.hpp"

namespace vorlix::test::gm {
namespace {

constexpr char pass_phrase_line[] = "hunter2\n";

std::string data_file(const std::string &name)
{
    return std::string(VORLIX_GM_TEST_DATA) + "/" + name;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void release_rsa(RSA *key)
{
    RSA_free(key);
}
#pragma GCC diagnostic pop

// One PEM reader of the helpers with a text: its result, and whether it
// handed out a key.
struct load_result {
    int rc;
    bool key_out;
};
using loader = std::function<load_result(const char *pem)>;

struct reader {
    const char *name;
    loader load;
    int refused_rc;  // what the reader returns for a text it does not read
};

std::vector<reader> pem_readers(pam_handle_t *pamh)
{
    return {
        {"sm2_public_key_create_by_string",
         [](const char *pem) {
             EVP_PKEY *key = nullptr;
             int rc = sm2_public_key_create_by_string(pem, &key);
             EVP_PKEY_free(key);
             return load_result{rc, key != nullptr};
         },
         -1},
        {"sm2_private_key_create_by_string",
         [](const char *pem) {
             EVP_PKEY *key = nullptr;
             int rc = sm2_private_key_create_by_string(pem, &key);
             EVP_PKEY_free(key);
             return load_result{rc, key != nullptr};
         },
         -1},
        {"gen_sm2_pubkey",
         [pamh](const char *pem) {
             EVP_PKEY *key = nullptr;
             int rc = gen_sm2_pubkey(pamh, &key, pem);
             EVP_PKEY_free(key);
             return load_result{rc, key != nullptr};
         },
         -1},
        {"gen_rsa_pubkey",
         [pamh](const char *pem) {
             RSA *key = nullptr;
             int rc = gen_rsa_pubkey(pamh, &key, pem);
             release_rsa(key);
             return load_result{rc, key != nullptr};
         },
         0},
    };
}

// The encrypted texts, each with the readers that would load it if they
// asked for its pass phrase.
struct encrypted_text {
    const char *file;
    std::vector<std::string> readers;
};
const encrypted_text encrypted_texts[] = {
    {"sm2-pkcs8-encrypted.pem", {"sm2_private_key_create_by_string"}},
    {"sm2-pkcs8-encrypted-empty-pass-phrase.pem", {"sm2_private_key_create_by_string"}},
    {"sm2-public-encrypted.pem", {"sm2_public_key_create_by_string", "gen_sm2_pubkey"}},
    {"rsa-public-encrypted.pem", {"gen_rsa_pubkey"}},
    {"rsa-pkcs1-public-encrypted.pem", {"gen_rsa_pubkey"}},
};

// What a child process that ran one load saw.
struct child_outcome {
    bool ran = false;     // exited normally, not killed by the alarm
    load_result result{};
    std::string stdin_left;  // what was still unread on standard input
};

// Runs load in a child with no controlling terminal (or, with a pty, one
// whose input already holds the pass phrase) and with standard input a
// pipe that holds the pass phrase. A reader that asks for a pass phrase
// finds one at once, so nothing blocks; the alarm only bounds a fault.
child_outcome run_in_child(const std::function<load_result()> &load, int tty_slave)
{
    int input[2], report[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0)
        return {};
    (void)!write(input[1], pass_phrase_line, std::strlen(pass_phrase_line));
    close(input[1]);

    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        setsid();
        if (tty_slave >= 0)
            ioctl(tty_slave, TIOCSCTTY, 0);
        dup2(input[0], STDIN_FILENO);
        alarm(20);
        load_result result = load();
        char left[64] = {};
        // Non-blocking: the writer is closed, so read returns at once.
        ssize_t got = read(STDIN_FILENO, left, sizeof left - 1);
        (void)!write(report[1], &result, sizeof result);
        if (got > 0)
            (void)!write(report[1], left, static_cast<std::size_t>(got));
        _exit(0);
    }
    close(input[0]);
    close(report[1]);
    child_outcome outcome;
    std::string reported;
    char buffer[256];
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;)
        reported.append(buffer, static_cast<std::size_t>(got));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    outcome.ran = WIFEXITED(status) && reported.size() >= sizeof(load_result);
    if (outcome.ran) {
        std::memcpy(&outcome.result, reported.data(), sizeof(load_result));
        outcome.stdin_left = reported.substr(sizeof(load_result));
    }
    return outcome;
}

class Pem : public fixture {
protected:
    Pem() { cap.clear(); }  // pam_start's own lines about the empty service
    bare_pam_handle pam;
};

TEST_F(Pem, TheEncryptedTextsLoadWithTheirPassPhrase)
{
    for (const auto &text : encrypted_texts) {
        SCOPED_TRACE(text.file);
        const std::string path = data_file(text.file);
        const std::string pass = std::strstr(text.file, "empty") ? "pass:" : "pass:hunter2";
        std::vector<std::string> args;
        if (std::strstr(text.file, "pkcs1"))
            args = {"rsa", "-RSAPublicKey_in", "-in", path, "-passin", pass, "-noout"};
        else if (std::strstr(text.file, "public"))
            args = {"pkey", "-pubin", "-in", path, "-passin", pass, "-noout"};
        else
            args = {"pkey", "-in", path, "-passin", pass, "-noout"};
        auto tool = openssl(dir, args);
        EXPECT_EQ(tool.status, 0) << tool.output;
    }
}

TEST_F(Pem, EncryptedTextsAreRefusedAndStandardInputIsNotRead)
{
    for (const auto &r : pem_readers(pam.get())) {
        for (const auto &text : encrypted_texts) {
            SCOPED_TRACE(std::string(r.name) + ", " + text.file);
            const std::string pem = read_file(data_file(text.file));
            ASSERT_FALSE(pem.empty());
            child_outcome outcome = run_in_child([&] { return r.load(pem.c_str()); }, -1);
            ASSERT_TRUE(outcome.ran) << "the reader blocked or crashed";
            EXPECT_EQ(outcome.result.rc, r.refused_rc);
            EXPECT_FALSE(outcome.result.key_out);
            EXPECT_EQ(outcome.stdin_left, pass_phrase_line) << "the pass phrase was read";
        }
    }
}

// Whether the terminal's input queue holds at least length bytes within a
// second.
bool input_queued(int terminal, std::size_t length)
{
    for (int tries = 0; tries < 100; ++tries) {
        int queued = 0;
        if (ioctl(terminal, FIONREAD, &queued) == 0 && queued >= static_cast<int>(length))
            return true;
        usleep(10'000);
    }
    return false;
}

TEST_F(Pem, NoPassPhrasePromptOnTheTerminal)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios modes{};
    ASSERT_EQ(tcgetattr(slave, &modes), 0);
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &modes), 0);
    fcntl(master, F_SETFL, O_NONBLOCK);

    for (const auto &r : pem_readers(pam.get())) {
        for (const auto &text : encrypted_texts) {
            SCOPED_TRACE(std::string(r.name) + ", " + text.file);
            // What a user typed ahead on the terminal.
            tcflush(slave, TCIFLUSH);
            ASSERT_EQ(write(master, pass_phrase_line, std::strlen(pass_phrase_line)),
                      static_cast<ssize_t>(std::strlen(pass_phrase_line)));
            // The kernel moves what the master wrote to the slave's input
            // queue a moment later; the reader must meet it there.
            ASSERT_TRUE(input_queued(slave, std::strlen(pass_phrase_line))) << "the terminal never had the input";
            const std::string pem = read_file(data_file(text.file));
            child_outcome outcome = run_in_child([&] { return r.load(pem.c_str()); }, slave);
            ASSERT_TRUE(outcome.ran) << "the reader blocked or crashed";
            EXPECT_EQ(outcome.result.rc, r.refused_rc);
            EXPECT_FALSE(outcome.result.key_out);
            EXPECT_EQ(outcome.stdin_left, pass_phrase_line);

            char shown[256];
            ssize_t got = read(master, shown, sizeof shown);
            EXPECT_LE(got, 0) << "written on the terminal: " << std::string(shown, got > 0 ? got : 0);
            int unread = 0;
            ASSERT_EQ(ioctl(slave, FIONREAD, &unread), 0);
            EXPECT_EQ(unread, static_cast<int>(std::strlen(pass_phrase_line))) << "the terminal was read";
        }
    }
    close(master);
    close(slave);
}

// The lines of a refused encrypted text are those of any unreadable one.
TEST_F(Pem, EncryptedTextsFailWithTheLinesOfAnUnreadableText)
{
    const std::string sm2_public = read_file(data_file("sm2-public-encrypted.pem"));
    const std::string sm2_private = read_file(data_file("sm2-pkcs8-encrypted.pem"));
    struct case_ {
        const char *name;
        std::function<int()> run;
        std::vector<std::pair<int, std::string>> fixed;  // level, text; "OpenSSL Error" lines aside
        bool errors;
    };
    EVP_PKEY *key = nullptr;
    const case_ cases[] = {
        {"public loader", [&] { return sm2_public_key_create_by_string(sm2_public.c_str(), &key); },
         {{LOG_WARNING, "failed to read public key with PEM_read_bio_PUBKEY"}}, false},
        {"private loader", [&] { return sm2_private_key_create_by_string(sm2_private.c_str(), &key); },
         {{LOG_WARNING, "failed to read private key with PEM_read_bio_PrivateKey"}}, true},
        {"gen_sm2_pubkey", [&] { return gen_sm2_pubkey(pam.get(), &key, sm2_public.c_str()); },
         {{LOG_WARNING, "failed to read public key with PEM_read_bio_PUBKEY"},
          {LOG_ERR, "failed to create SM2 public key"}},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cap.clear();
        EXPECT_EQ(c.run(), -1);
        EXPECT_EQ(key, nullptr);
        std::vector<std::pair<int, std::string>> fixed;
        std::size_t errors = 0;
        for (const auto &line : cap.lines()) {
            if (line.text.rfind("OpenSSL Error: ", 0) == 0)
                ++errors;
            else
                fixed.emplace_back(line.level, line.text);
        }
        EXPECT_EQ(fixed, c.fixed) << cap.dump();
        EXPECT_EQ(errors > 0, c.errors) << cap.dump();
    }
}

// After any failed load the error queue is empty: the next helper that
// reports the queue reports only its own errors.
TEST_F(Pem, AFailedLoadLeavesNoErrorsBehind)
{
    const tool_key rsa = tool_genpkey(dir, "rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
    const tool_key ec = tool_genpkey(dir, "ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    secret_pem(rsa.private_pem);
    secret_pem(ec.private_pem);
    const std::string damaged = "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n";
    const std::string damaged_pkcs1 = "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n";
    const std::string encrypted = read_file(data_file("sm2-public-encrypted.pem"));
    const std::string encrypted_rsa = read_file(data_file("rsa-pkcs1-public-encrypted.pem"));
    const std::string encrypted_private = read_file(data_file("sm2-pkcs8-encrypted.pem"));
    struct case_ {
        const char *reader;
        std::string pem;
    };
    const case_ cases[] = {
        {"sm2_public_key_create_by_string", damaged},
        {"sm2_public_key_create_by_string", "no PEM text"},
        {"sm2_public_key_create_by_string", ""},
        {"sm2_public_key_create_by_string", encrypted},
        {"sm2_public_key_create_by_string", rsa.public_pem},
        {"sm2_public_key_create_by_string", ec.public_pem},
        {"sm2_private_key_create_by_string", damaged},
        {"sm2_private_key_create_by_string", encrypted_private},
        {"sm2_private_key_create_by_string", rsa.private_pem},
        {"sm2_private_key_create_by_string", ec.private_pem},
        {"gen_sm2_pubkey", damaged},
        {"gen_sm2_pubkey", encrypted},
        {"gen_rsa_pubkey", damaged},
        {"gen_rsa_pubkey", damaged_pkcs1},
        {"gen_rsa_pubkey", encrypted_rsa},
    };
    EVP_PKEY *sm2 = nullptr;
    ASSERT_EQ(sm2_key_generate(&sm2), 0);
    owned_pkey sm2_owner(sm2);
    const bytes msg = "message";
    for (const auto &r : pem_readers(pam.get())) {
        for (const auto &c : cases) {
            if (c.reader != std::string(r.name))
                continue;
            SCOPED_TRACE(std::string(r.name) + ": " + c.pem.substr(0, 40));
            ERR_clear_error();
            load_result result = r.load(c.pem.c_str());
            EXPECT_FALSE(result.key_out);
            EXPECT_EQ(ERR_peek_error(), 0u);

            // A later failure that reports the queue: a P-256 key cannot
            // encrypt. Its error lines are its own, none of the reader's.
            cap.clear();
            owned_pkey p256;
            {
                EVP_PKEY *loaded = nullptr;
                std::unique_ptr<BIO, decltype(&BIO_free)> in(
                    BIO_new_mem_buf(ec.public_pem.data(), static_cast<int>(ec.public_pem.size())), BIO_free);
                loaded = PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr);
                p256.reset(loaded);
            }
            ASSERT_TRUE(p256);
            unsigned char *out = nullptr;
            std::size_t out_len = 0;
            EXPECT_EQ(sm2_encrypt(p256.get(), u8(msg), msg.size(), &out, &out_len), -1);
            for (const auto &line : cap.containing("OpenSSL Error: ")) {
                EXPECT_EQ(line.text.find("PEM routines"), std::string::npos) << line.text;
                EXPECT_EQ(line.text.find("DECODER routines"), std::string::npos) << line.text;
                EXPECT_EQ(line.text.find("asn1"), std::string::npos) << line.text;
            }
        }
    }
}

}  // namespace
}  // namespace vorlix::test::gm
