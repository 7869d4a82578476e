// filelock/cfg_filelocks.h - per-file record-lock accounting.  Record locks belong
// to the process and vanish when any descriptor of the file is closed, so
// every store lock of the library and every close of a descriptor that may
// carry one goes through here.  `owner` identifies the holder inside the
// process (a handle).
#ifndef MERVANE_FILELOCK_RECORD_LOCKS_H
#define MERVANE_FILELOCK_RECORD_LOCKS_H

#include "filelock/cfg_lock_layout.h"

#include <cstddef>
#include <vector>

namespace mervane {

enum class cfg_lockmode { none, read, write };

// What each owner (a handle) of the process holds of one lock that belongs
// to the process as a whole (a file's record lock, the daemon's lock, the
// cluster lease): the lock itself must be the strongest mode still held by
// any of them.
class cfg_lock_owners {
  public:
    struct entry {
        const void *owner;
        cfg_lockmode mode;
    };
    cfg_lockmode mode_of(const void *owner) const {
        for (const entry &e : entries_)
            if (e.owner == owner)
                return e.mode;
        return cfg_lockmode::none;
    }
    // The strongest mode held, leaving out `except`.
    cfg_lockmode strongest(const void *except = nullptr) const {
        cfg_lockmode m = cfg_lockmode::none;
        for (const entry &e : entries_)
            if (e.owner != except && e.mode > m)
                m = e.mode;
        return m;
    }
    // Sets owner's mode; none forgets the owner.  May throw std::bad_alloc.
    void set(const void *owner, cfg_lockmode mode) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->owner != owner)
                continue;
            if (mode == cfg_lockmode::none)
                entries_.erase(it);
            else
                it->mode = mode;
            return;
        }
        if (mode != cfg_lockmode::none)
            entries_.push_back(entry{owner, mode});
    }
    const std::vector<entry> &entries() const { return entries_; }
    void clear() { entries_.clear(); }

  private:
    std::vector<entry> entries_;
};

// Sets owner's lock on the range of the file of fd to mode, waiting
// (F_SETLKW) when the process's lock must become stronger, unless `wait` is
// false (F_SETLK: EAGAIN when another process holds it against the mode).
// Returns 0, or -1 with errno from fcntl (the owner then keeps its previous
// mode).
int cfg_filelock_set(int fd, const void *owner, cfg_lockmode mode,
                     cfg_lock_range range = CFG_LOCK_WHOLE_FILE, bool wait = true);
// Releases owner's lock on the range (no-op when it holds none).
void cfg_filelock_release(int fd, const void *owner, cfg_lock_range range = CFG_LOCK_WHOLE_FILE);
// What owner holds of the range.
cfg_lockmode cfg_filelock_held(int fd, const void *owner,
                               cfg_lock_range range = CFG_LOCK_WHOLE_FILE);
// Whether the process holds a lock of the accounting on fd's file.
bool cfg_filelock_any(int fd);
// Closes fd now, or later when the process still holds a lock on its file.
int cfg_filelock_close(int fd);
// Number of descriptors waiting to be closed (for tests).
size_t cfg_filelock_pending();

} // namespace mervane

#endif
