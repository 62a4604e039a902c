#include "common/process_lock.hpp"

namespace vorlix {

pthread_mutex_t &process_mutex()
{
    static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    return mutex;
}

}  // namespace vorlix
