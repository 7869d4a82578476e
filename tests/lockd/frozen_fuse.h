// A one-file FUSE filesystem that stops answering on request: the
// fixture for a descriptor whose filesystem never answers (another user's
// FUSE server).  Root only; usable() is false where FUSE cannot be
// mounted.
#ifndef MERVANE_TESTS_LOCKD_FROZEN_FUSE_H
#define MERVANE_TESTS_LOCKD_FROZEN_FUSE_H

#include <atomic>
#include <string>
#include <thread>

namespace lockd_test {

class frozen_fuse {
  public:
    // Mounts the filesystem on `dir` (an empty folder); its one file is
    // file().  Its attributes are never cached, so every plain stat asks
    // the server.
    explicit frozen_fuse(const std::string &dir);
    ~frozen_fuse(); // unmounts, ending every request that waits
    frozen_fuse(const frozen_fuse &) = delete;
    frozen_fuse &operator=(const frozen_fuse &) = delete;

    bool usable() const { return serving_.joinable(); }
    std::string file() const { return dir_ + "/f"; }
    // From now on requests are read and never answered.
    void freeze() { frozen_ = true; }

  private:
    void serve();

    std::string dir_;
    int fd_ = -1;
    unsigned connection_ = 0; // in /sys/fs/fuse/connections
    std::atomic<bool> frozen_{false};
    std::atomic<bool> stop_{false};
    std::thread serving_;
};

} // namespace lockd_test

#endif
