/*
 * Runs one PAM attempt against a test daemon started for the given scenario: both run() overloads
 * end in the one that opens a new client on the shared stack, and call_trace() then lists what
 * reached the daemon.
 */
#include "tests/attempt/attempt.hpp"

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

}  // namespace vorlix::test
