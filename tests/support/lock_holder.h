// Test support: a child process that holds the store's lock.  Header-only,
// so that it calls whichever build of the library the test links (the
// static test build, or the shared one that the C++ tests link).
#ifndef MERVANE_TEST_LOCK_HOLDER_H
#define MERVANE_TEST_LOCK_HOLDER_H

#include "mervane.h"
#include "mervane_test.h"

#include <chrono>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace mervane_test {

// A child that opens the store the location file names, takes its lock in
// `mode` (waiting as cfg_lock waits), tells so, and holds it until
// released, or for `hold` when that is given.  `name` is its name in the
// process table.  It exits 0, or 1 when it could not lock.
class lock_holder {
  public:
    explicit lock_holder(int mode, std::chrono::milliseconds hold = {},
                         const char *name = "dumper") {
        pid_ = ::fork();
        if (pid_ != 0)
            return;
        ::prctl(PR_SET_NAME, name);
        cfg_handle *h = cfg_open(nullptr);
        if (h == nullptr || cfg_lock(h, mode) != 1)
            ::_exit(1);
        locked_.post();
        if (hold.count() > 0)
            ::usleep(static_cast<useconds_t>(hold.count() * 1000));
        else
            release_.wait(60000);
        cfg_close(h);
        ::_exit(0);
    }
    ~lock_holder() { release(); }
    lock_holder(const lock_holder &) = delete;
    lock_holder &operator=(const lock_holder &) = delete;

    // Waits (bounded) until it holds the lock; false when it could not.
    bool locked() { return pid_ > 0 && locked_.wait() == '!'; }
    pid_t pid() const { return pid_; }
    // Lets it unlock and end; its exit status (-1 when killed or never
    // started).
    int release() {
        if (pid_ <= 0)
            return status_;
        release_.post();
        status_ = wait_child(pid_);
        pid_ = -1;
        return status_;
    }

  private:
    Signal locked_, release_;
    pid_t pid_ = -1;
    int status_ = -1;
};

} // namespace mervane_test

#endif
