// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/attempt/attempt.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/harness/daemon_scenario.hpp"
#include "tests/harness/test_users.hpp"

namespace vorlix::test {

// bus, data and log are declared ahead of daemon and stack in the class, so they exist before the
// daemon starts.
attempt_setup::attempt_setup(const std::string &scenario, const std::string &kind, std::vector<std::string> options)
    : daemon(std::make_unique<test_daemon>(scenario)), stack(std::move(options))
{
    data.write("app-type-list", app_type_list(module_data::this_program(), kind));
}

attempt_result attempt_setup::run(const std::string &user, std::vector<std::string> answers)
{
    conversation conv;
    conv.answers = std::move(answers);
    return run(user, conv);
}

attempt_result attempt_setup::run(const std::string &user, conversation &conv)
{
    pam_client client(stack, user.c_str(), conv);
    attempt_result out;
    out.result = client.module_result();
    out.authtok = client.env("PAM_AUTHTOK");
    out.messages = conv.messages();
    return out;
}

std::vector<std::string> attempt_setup::call_trace() const
{
    std::vector<std::string> trace;
    for (const auto &call : daemon->calls()) {
        std::string line = call.member + "(";
        for (std::size_t i = 0; i < call.arg_count(); ++i) {
            json_object *arg = json_object_array_get_idx(call.args(), i);
            // Strings come without quotes and numbers as JSON text, which gives
            // "Authenticate(alice, 3, 1)".
            line += (i ? ", " : "") + std::string(json_object_get_string(arg));
        }
        trace.push_back(line + ")");
    }
    return trace;
}

std::string user_name(int n)
{
    return "user" + std::to_string(n);
}

std::string password_of(int n)
{
    return "pw" + std::to_string(n);
}

users_with_locale_files::users_with_locale_files(int count, const std::function<std::string(int)> &text_of)
{
    std::vector<test_user> users;
    for (int n = 0; n < count; ++n) {
        const uid_t uid = 2000 + n;
        const std::string folder = homes_.file(user_name(n));
        std::filesystem::create_directory(folder);
        write_file(folder + "/.locale", text_of(n));
        for (const std::string &path : {folder, folder + "/.locale"})
            EXPECT_EQ(chown(path.c_str(), uid, uid), 0) << path;
        users.push_back({user_name(n), uid, folder});
    }
    std::filesystem::permissions(homes_.path(),
                                 std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    set_test_users(users);
}

std::string users_with_locale_files::scenario_for(int count)
{
    daemon_scenario scenario;
    for (int n = 0; n < count; ++n)
        scenario.user(user_name(n), password_of(n));
    return scenario;
}

}  // namespace vorlix::test
