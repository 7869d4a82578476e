// A writer that dies in the middle of its commit: the local provider, with
// the process ended just after its medium operation number n (a write or a
// flush).  For a forked child only; header-only, for the tests that link the
// library's internals.
#ifndef MERVANE_TEST_DYING_PROVIDER_H
#define MERVANE_TEST_DYING_PROVIDER_H

#include "provider/cfg_provider.h"

#include <unistd.h>

namespace mervane_test {

namespace dying_detail {
inline int die_after = 0;
inline int operations = 0;
inline mervane::cfg_io_provider provider;

inline void count_operation() {
    if (++operations == die_after)
        ::_exit(0);
}
inline ssize_t write(cfg_handle *h, const void *buf, size_t count) {
    const ssize_t n = mervane::_cfg_local_def.write(h, buf, count);
    count_operation();
    return n;
}
inline int sync(cfg_handle *h) {
    const int r = mervane::_cfg_local_def.sync(h);
    count_operation();
    return r;
}
} // namespace dying_detail

// From now on this process ends (exit status 0) just after its medium
// operation number n.
inline void die_after_medium_operation(int n) {
    dying_detail::provider = mervane::_cfg_local_def;
    dying_detail::provider.write = dying_detail::write;
    dying_detail::provider.sync = dying_detail::sync;
    mervane::_io_providers = &dying_detail::provider;
    dying_detail::die_after = n;
    dying_detail::operations = 0;
}

} // namespace mervane_test

#endif
