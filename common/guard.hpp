// No C++ exception may leave a function that C code calls. Only the
// standard library throws here (memory exhaustion, mostly), so only its
// exceptions are caught: a thread cancellation unwinds as a foreign
// exception and must go on unwinding untouched.
#pragma once

#include <exception>

namespace vorlix {

template <class Result, class Body>
Result guarded(Result on_failure, Body &&body)
{
    try {
        return body();
    } catch (const std::exception &) {
        return on_failure;
    }
}

}  // namespace vorlix
