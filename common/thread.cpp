// SPDX-License-Identifier: LGPL-2.1-or-later
#include "common/thread.hpp"

namespace vorlix {
namespace {

constexpr int no_scope = -1;

// The cancellation state the waits of the calling thread may put back:
// no_scope outside the module's entries.
thread_local int wait_state = no_scope;

}  // namespace

cancellation_scope::cancellation_scope(waits kind) : outer_wait_state_(wait_state)
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_state_);
    if (kind == waits::not_cancellable)
        wait_state = PTHREAD_CANCEL_DISABLE;
    else if (wait_state == no_scope)
        wait_state = previous_state_;
}

cancellation_scope::~cancellation_scope()
{
    wait_state = outer_wait_state_;
    pthread_setcancelstate(previous_state_, nullptr);
}

cancellation_point::cancellation_point()
{
    if (wait_state != no_scope)
        pthread_setcancelstate(wait_state, &previous_state_);
}

cancellation_point::~cancellation_point()
{
    if (previous_state_ != no_scope)
        pthread_setcancelstate(previous_state_, nullptr);
}

}  // namespace vorlix
