// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/harness/client_context.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/secret.hpp"
#include "core/context.hpp"

namespace vorlix::test {
namespace {

void free_factors(factors_state *factors)
{
    if (!factors)
        return;
    std::free(factors->order);
    std::free(factors->items);
    std::free(factors);
}

}  // namespace

bool process_until(sd_bus *bus, const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // A handler may have met the condition before the failure, so done() gets one last look
        // here, as it does at the deadline.
        if (sd_bus_process(bus, nullptr) < 0)
            return done();
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0s)
            return done();
        // A busy connection is handled in one go; the deadline still holds.
        const auto wait = std::min<std::chrono::microseconds>(
            std::chrono::duration_cast<std::chrono::microseconds>(left), 20ms);
        // Waits at most 20 ms, so a condition that changes off the bus, in another thread for
        // instance, is still noticed. With 7 ms left it waits no longer than 7 ms.
        sd_bus_wait(bus, static_cast<uint64_t>(wait.count()));
    }
    return true;
}

void process_for(sd_bus *bus, std::chrono::milliseconds time)
{
    const auto deadline = std::chrono::steady_clock::now() + time;
    // The predicate itself ends the loop at the deadline; the extra second keeps the timeout from
    // coming first.
    process_until(bus, [&] { return std::chrono::steady_clock::now() >= deadline; }, time + 1s);
}

client_context::client_context(pam_handle_t *pamh)
    : ctx_(static_cast<auth_ctx *>(std::calloc(1, sizeof(auth_ctx))))
{
    if (!ctx_)
        throw std::bad_alloc();
    ctx_->pamh = pamh;
    ctx_->result = result_pending_value;
    pthread_mutex_init(&module_state(ctx_.get()).token_lock, nullptr);
}

client_context::~client_context()
{
    join_token_thread();
    disconnect();
    free_secret(ctx_->token);
    free_secret(ctx_->symmetric_key);
    free_factors(ctx_->factors);
    pthread_mutex_destroy(&module_state(ctx_.get()).token_lock);
}

void client_context::connect() const
{
    if (int status = sd_bus_open_system(&ctx_->bus); status < 0)
        throw std::runtime_error(std::string("cannot connect to the test's system bus: ") + std::strerror(-status));
}

void client_context::disconnect() const
{
    // The call returns null, which clears the field, so a later disconnect(), the destructor's
    // included, has nothing left to close.
    ctx_->bus = sd_bus_flush_close_unref(ctx_->bus);
}

std::string client_context::unique_name() const
{
    const char *name = nullptr;
    return ctx_->bus && sd_bus_get_unique_name(ctx_->bus, &name) >= 0 ? name : "";
}

void client_context::set_factors(bool is_mfa, const std::vector<factor_info> &items,
                                 const std::vector<int32_t> &order) const
{
    if (!ctx_->factors)
        ctx_->factors = static_cast<factors_state *>(std::calloc(1, sizeof(factors_state)));
    factors_state &factors = *ctx_->factors;
    std::free(factors.order);
    std::free(factors.items);
    factors.is_mfa = is_mfa ? 1 : 0;
    // Taken from items alone; the length of order is not recorded.
    factors.count = static_cast<int32_t>(items.size());
    // The extra slot keeps the size above zero for an empty list. Two items give three slots, the
    // last one zeroed, and a count of 2.
    factors.items = static_cast<factor_info *>(std::calloc(items.size() + 1, sizeof(factor_info)));
    factors.order = static_cast<int32_t *>(std::calloc(order.size() + 1, sizeof(int32_t)));
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!items.empty())
        std::memcpy(factors.items, items.data(), items.size() * sizeof(factor_info));
    if (!order.empty())
        std::memcpy(factors.order, order.data(), order.size() * sizeof(int32_t));
}

void client_context::join_token_thread() const
{
    if (!ctx_->token_thread)
        return;
    pthread_join(ctx_->token_thread, nullptr);
    // Zero stands for no thread, so a second call returns early instead of joining the same thread
    // twice.
    ctx_->token_thread = 0;
}

std::vector<unsigned char> client_context::bytes() const
{
    // A shallow view: pointers appear as addresses, so a change in what they point to does not
    // show.
    const auto *begin = reinterpret_cast<const unsigned char *>(ctx_.get());
    return {begin, begin + sizeof(auth_ctx)};
}

}  // namespace vorlix::test
