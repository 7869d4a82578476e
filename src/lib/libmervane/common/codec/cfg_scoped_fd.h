// codec/cfg_scoped_fd.h - a descriptor that a function opened, closed when the
// scope ends.
#ifndef MERVANE_CODEC_SCOPED_FD_H
#define MERVANE_CODEC_SCOPED_FD_H

#include "codec/cfg_io.h"

#include <unistd.h>
#include <utility>

namespace mervane {

// Closes a descriptor that a function opened when the scope ends, keeping
// errno as it was.  Not for a descriptor that may carry a record lock of
// the store (cfg_filelock_close closes those).
class scoped_fd {
  public:
    explicit scoped_fd(int fd) : fd_(fd) {}
    scoped_fd(const scoped_fd &) = delete;
    scoped_fd &operator=(const scoped_fd &) = delete;
    ~scoped_fd() {
        if (fd_ >= 0)
            keeping_errno([this] { return ::close(fd_); });
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

} // namespace mervane

#endif
