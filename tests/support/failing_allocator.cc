// Test support: an operator new that fails on demand (failing_allocator.h).
#include "failing_allocator.h"

#include <cstdlib>
#include <new>

namespace mervane_test::allocator {

bool failing = false;
long allocations_left = 0;

namespace {

void *allocate(std::size_t n) {
    if (failing && allocations_left-- <= 0)
        throw std::bad_alloc();
    if (void *p = std::malloc(n != 0 ? n : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace
} // namespace mervane_test::allocator

// The sanitizer's own operator new serves what the C++ runtime allocates
// for itself, and this one the rest: a block of one freed by the other is
// no fault here.
#if defined(__SANITIZE_ADDRESS__)
#define MERVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MERVANE_ASAN 1
#endif
#endif
#ifdef MERVANE_ASAN
extern "C" const char *__asan_default_options() { return "alloc_dealloc_mismatch=0"; }
#endif

void *operator new(std::size_t n) { return mervane_test::allocator::allocate(n); }
void *operator new[](std::size_t n) { return mervane_test::allocator::allocate(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
