// Test support: an operator new that fails on demand.  A test program that
// links the failing allocator (the mervane_failing_allocator object library)
// has every C++ allocation go through it: while `failing` is set, the next
// `allocations_left` allocations succeed and every further one throws
// std::bad_alloc, as an allocation does when memory runs short.
#ifndef MERVANE_TEST_FAILING_ALLOCATOR_H
#define MERVANE_TEST_FAILING_ALLOCATOR_H

namespace mervane_test::allocator {

extern bool failing;
extern long allocations_left;

} // namespace mervane_test::allocator

#endif
