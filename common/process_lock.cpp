#include "common/process_lock.hpp"

namespace vorlix {
namespace {

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

void take_before_fork()
{
    pthread_mutex_lock(&mutex);
}

void free_after_fork()
{
    pthread_mutex_unlock(&mutex);
}

// Registered once, when the lock is first used; the module is never
// unloaded, so the handlers stay valid.
int register_fork_handlers()
{
    return pthread_atfork(take_before_fork, free_after_fork, free_after_fork);
}

}  // namespace

pthread_mutex_t &process_mutex()
{
    [[maybe_unused]] static const int registered = register_fork_handlers();
    return mutex;
}

}  // namespace vorlix
