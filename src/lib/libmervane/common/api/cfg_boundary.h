// api/cfg_boundary.h - the edge of the C interface: no exception leaves an
// exported function.  Its callers are C programs (or C++ built apart from
// the library), for which an exception thrown through the call ends the
// process.
#ifndef MERVANE_API_BOUNDARY_H
#define MERVANE_API_BOUNDARY_H

#include <cerrno>
#include <new>
#include <utility>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace mervane {

// Runs the body of an exported function and returns what it returns.  An
// exception that leaves the body becomes the function's failure result:
// errno ENOMEM when memory ran short (std::bad_alloc), EIO for any other.
// The unwinding of a cancelled thread passes on: it must reach the thread's
// start.
template <class Result, class Body> Result cfg_boundary(Result failure, Body &&body) {
    try {
        return std::forward<Body>(body)();
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind &) {
        throw;
#endif
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
    } catch (...) {
        errno = EIO;
    }
    return failure;
}

// The same for an exported function that returns nothing: an exception
// leaves errno set as above and the call returns.
template <class Body> void cfg_boundary_void(Body &&body) {
    (void)cfg_boundary<int>(0, [&]() -> int {
        std::forward<Body>(body)();
        return 0;
    });
}

} // namespace mervane

#endif
