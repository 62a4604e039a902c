// The debug switch is one byte for the whole process: once any call has been
// given the option, every later call writes its debug lines too, for as long
// as a PAM handle that the module served is open. libpam used to unload the
// module at the pam_end of the last such handle, which turned the switch off;
// the module now stays loaded, so the handles hold the switch instead, and
// the release of the last hold turns it off.
#include <atomic>
#include <cstdarg>

#include <security/pam_modules.h>

#include <vorlix/context.h>

#include "core/log.hpp"

namespace {

// The switch in the low byte, the number of holds above it: one word, so
// that the last release turns off exactly the switch it saw, and a call
// that takes its hold and then sets the switch never loses it to a release
// on another thread. Relaxed order is enough: nothing else is published
// through it.
constexpr uint32_t switch_bits = 0xff;
constexpr uint32_t one_hold = 0x100;
std::atomic<uint32_t> debug_state{0};

// A handle's hold is PAM data of its own. Its data is this marker while the
// hold lasts; a released hold leaves an entry without data or clean-up.
constexpr const char *hold_name = "vorlix-authenticate-debug-hold";
char hold_marker;

void take_hold()
{
    debug_state.fetch_add(one_hold, std::memory_order_relaxed);
}

void drop_hold()
{
    uint32_t state = debug_state.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        if (state < one_hold)
            return;
        next = state - one_hold;
        if (next < one_hold)
            next = 0;
    } while (!debug_state.compare_exchange_weak(state, next, std::memory_order_relaxed));
}

void release_hold(pam_handle_t *, void *data, int)
{
    if (data)
        drop_hold();
}

bool holds_switch(pam_handle_t *pamh)
{
    const void *data = nullptr;
    return pam_get_data(pamh, hold_name, &data) == PAM_SUCCESS && data;
}

}  // namespace

extern "C" void set_debug_flag(int flag)
{
    const auto value = static_cast<uint32_t>(flag) & switch_bits;
    uint32_t state = debug_state.load(std::memory_order_relaxed);
    while (!debug_state.compare_exchange_weak(state, (state & ~switch_bits) | value, std::memory_order_relaxed))
        ;
}

extern "C" uint8_t get_debug_flag(void)
{
    return static_cast<uint8_t>(debug_state.load(std::memory_order_relaxed) & switch_bits);
}

namespace vorlix {

void hold_debug_switch(pam_handle_t *pamh)
{
    if (holds_switch(pamh))
        return;
    take_hold();
    if (pam_set_data(pamh, hold_name, &hold_marker, release_hold) != PAM_SUCCESS)
        drop_hold();
}

void release_debug_switch(pam_handle_t *pamh)
{
    // Replacing the hold runs its clean-up now, and only once.
    if (holds_switch(pamh))
        pam_set_data(pamh, hold_name, nullptr, nullptr);
}

void debug_log(const pam_handle_t *pamh, const char *format, ...)
{
    if (!get_debug_flag())
        return;
    va_list args;
    va_start(args, format);
    log_vline(pamh, LOG_DEBUG, format, args);
    va_end(args);
}

}  // namespace vorlix
