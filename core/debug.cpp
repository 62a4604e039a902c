// The debug switch is one byte for the whole process: once any call has been
// given the option, every later call writes its debug lines too.
#include <atomic>
#include <cstdarg>

#include <vorlix/context.h>

#include "core/log.hpp"

namespace {
std::atomic<uint8_t> debug_flag{0};
}

extern "C" void set_debug_flag(int flag)
{
    debug_flag.store(static_cast<uint8_t>(flag & 0xff), std::memory_order_relaxed);
}

extern "C" uint8_t get_debug_flag(void)
{
    return debug_flag.load(std::memory_order_relaxed);
}

namespace vorlix {

void debug_log(const pam_handle_t *pamh, const char *format, ...)
{
    if (!get_debug_flag())
        return;
    va_list args;
    va_start(args, format);
    pam_vsyslog(pamh, LOG_DEBUG, format, args);
    va_end(args);
}

}  // namespace vorlix
