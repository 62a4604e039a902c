// No C++ exception may leave a function that C code calls. A thread
// cancellation unwinds as an exception too and must go on unwinding.
#pragma once

#include <cxxabi.h>

namespace vorlix {

template <class Result, class Body>
Result guarded(Result on_failure, Body &&body)
{
    try {
        return body();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        return on_failure;
    }
}

}  // namespace vorlix
