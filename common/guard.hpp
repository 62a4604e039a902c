// SPDX-License-Identifier: LGPL-2.1-or-later
// No C++ exception may leave a function that C code calls. Only the
// standard library throws here (memory exhaustion, mostly), so only its
// exceptions are caught: a thread cancellation unwinds as a foreign
// exception and must go on unwinding untouched.
#pragma once

#include <exception>

namespace vorlix {

// The body's value, or on_failure when it threw.
template <class Result, class Body>
Result guarded(Result on_failure, Body &&body)
{
    try {
        return body();
    } catch (const std::exception &) {
        return on_failure;
    }
}

// For a body without a value: whether it ran to its end.
template <class Body>
bool guarded(Body &&body)
{
    try {
        body();
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

}  // namespace vorlix
