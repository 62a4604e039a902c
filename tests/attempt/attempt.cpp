#include "tests/attempt/attempt.hpp"

#include <filesystem>
#include <thread>

namespace vorlix::test {

attempt_setup::attempt_setup(const std::string &scenario, const std::string &kind, std::vector<std::string> options)
    : daemon(std::make_unique<test_daemon>(scenario)), stack(std::move(options))
{
    data.write("app-type-list",
               R"({"app-type": [{"app": ")" + module_data::this_program() + R"(", "type": ")" + kind + R"("}]})");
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
            line += (i ? ", " : "") + std::string(json_object_get_string(arg));
        }
        trace.push_back(line + ")");
    }
    return trace;
}

std::string session_path(int n)
{
    return "/org/vorlix/tavu/Authenticate1/Session" + std::to_string(n);
}

namespace {

std::size_t entries(const char *folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

}  // namespace

std::size_t open_descriptors()
{
    return entries("/proc/self/fd");
}

std::size_t running_threads()
{
    // A thread that comes and goes first: the thread sanitizer starts a
    // helper thread of its own with the first thread of the process.
    std::thread([] {}).join();
    return entries("/proc/self/task");
}

}  // namespace vorlix::test
