// SPDX-License-Identifier: LGPL-2.1-or-later
// A real authentication on this terminal: a private system bus with the
// test daemon on it, and pamtester on a stack with the module. Run it with
// scripts/demo.sh; the user "demo" has the password "demo".
//
//     vorlix-demo [password | locked | mfa]
//
// password  single factor: the daemon's password prompt, fingerprint tips
//           scrolling while it is open, a password-expiry notice; a wrong
//           password shows the chances left
// locked    the password is locked for five minutes
// mfa       two factors: a fingerprint (placed after two seconds), then the
//           password
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string>

#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/pam_client.hpp"
#include "tests/harness/pamtester.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_daemon.hpp"
#include "tests/harness/clock.hpp"

using namespace vorlix::test;

namespace {


// Fingerprint tips the daemon sends while the password prompt is open.
const json_value scrolling_tips = json_value::parse(R"({"start": {"extend": [
    {"type": 2, "code": 5, "msg": {"flag": 2, "code": 3, "msg": "{\"subcode\": 2}"},
     "delay_ms": 1500, "repeat": 10, "interval_ms": 3000},
    {"type": 2, "code": 5, "msg": {"flag": 2, "code": 3, "msg": "{\"subcode\": 4}"},
     "delay_ms": 3000, "repeat": 10, "interval_ms": 3000}]}})");

std::string scenario(const std::string &name)
{
    const json_value factors = json_value::parse(R"([{"type": 1, "priority": 2}, {"type": 2, "priority": 1}])");
    daemon_scenario demo = daemon_scenario().user("demo", "demo").user_field("demo", "factors", factors);
    if (name == "password")
        return demo.user_field("demo", "expiry", json_object_of({{"status", 1}, {"days", 3}}))
            .set("status", scrolling_tips);
    if (name == "locked") {
        const json_value lock = json_object_of({{"numFailures", 5}, {"locked", true}, {"unlockTime", utc_after(300)}});
        return demo.user_field("demo", "limits", json_object_of({{"1", lock}}));
    }
    if (name == "mfa")
        return R"({"device_delay_ms": 2000, "users": {"demo": {"password": "demo", "mfa": true,
                   "factors": [{"type": 2, "priority": 2}, {"type": 1, "priority": 1}]}}})";
    return "";
}

int run_demo(const std::string &name)
{
    const std::string script = scenario(name);
    if (script.empty()) {
        std::fprintf(stderr, "usage: vorlix-demo [password | locked | mfa]\n");
        return 2;
    }
    temp_dir work;
    std::filesystem::create_directory(work.file("vorlix-data"));
    write_file(work.file("vorlix-data/allowlist"), pamtester + "\n");
    write_file(work.file("vorlix-data/app-type-list"), app_type_list(pamtester, "login"));

    private_bus bus;
    test_daemon daemon(script);
    pam_stack stack({"timeout=60000"}, "vorlix-demo");
    std::printf("A private system bus and the test daemon are running; user \"demo\", password \"demo\".\n\n");
    std::fflush(stdout);

    process_options options = pamtester_options(stack, "demo", work.path());
    options.argv.insert(options.argv.begin() + 1, "-v");
    options.inherit_stdio = true;
    process client(options);
    int code = client.wait(std::chrono::minutes(10)).value_or(1);
    std::printf("\npamtester exited with %d; everything it used is stopped and removed now.\n", code);
    return code;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return run_demo(argc > 1 ? argv[1] : "password");
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "vorlix-demo: %s\n", failure.what());
        return 1;
    }
}
