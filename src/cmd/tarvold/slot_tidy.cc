// slot_tidy.cc - freeing the left-over slots of the lock file, in slices.
#include "mervane.h"
#include "slot_tidy.h"

#include "codec/cfg_io.h"
#include "filelock/cfg_lock_layout.h"
#include "filelock/cfg_lockdlck.h"
#include "codec/cfg_paths.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvold {

// The lock file at its path, open in cfg_lock_file_fds().fd (the descriptor
// through which the library's slot functions work).  The file is only
// opened, never created.
bool slot_tidy::open_table() {
    using mervane::cfg_lock_file_fds;
    // A lock file removed (a cleaner of /var/tmp) or replaced since it was
    // opened: the clients that start now claim their slots in the file now
    // at the path, so tidy that one.  Between two slices the daemon holds no
    // slot lock, so closing the old descriptor drops nothing.
    if (cfg_lock_file_fds().fd >= 0) {
        struct stat at_path {};
        struct stat open_file {};
        if (::stat(mervane::paths::lock_file(), &at_path) != 0 ||
            ::fstat(cfg_lock_file_fds().fd, &open_file) != 0 ||
            at_path.st_dev != open_file.st_dev || at_path.st_ino != open_file.st_ino) {
            ::close(cfg_lock_file_fds().fd);
            cfg_lock_file_fds().fd = -1;
        }
    }
    if (cfg_lock_file_fds().fd < 0) {
        int fd = ::open(mervane::paths::lock_file(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        // A second link of another file, made in the world-writable
        // directory, would have that file's words cleared.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
            ::close(fd);
            return false;
        }
        cfg_lock_file_fds().fd = fd; // kept open: closing it would drop our slot locks
    }
    return true;
}

bool slot_tidy::free_if_left_over(int slot) {
    if (cfg_filelock(slot, 0) != 1)
        return false;
    pid_t word = 0;
    bool freed = false;
    if (cfg_readpid(slot, &word) == mervane::CFG_SLOT_SIZE && word != 0) {
        cfg_writepid(slot, 0);
        freed = true;
    }
    cfg_fileunlock(slot);
    return freed;
}

namespace {

// Whether a slot's word names a process that runs (a pid of this host's
// view; a word that is no valid pid names none).
bool names_running_process(pid_t word) {
    return word > 0 && (::kill(word, 0) == 0 || errno == EPERM);
}

} // namespace

slot_tidy::walk_result slot_tidy::step(clock::time_point until) {
    if (!walking_) {
        if (!open_table())
            return {};
        struct stat st {};
        if (::fstat(mervane::cfg_lock_file_fds().fd, &st) != 0)
            return {};
        slots_ = static_cast<long>(
            std::min<off_t>(st.st_size / mervane::CFG_SLOT_SIZE, mervane::CFG_SLOT_WALK_MAX));
        next_slot_ = 0;
        full_walk_ = ++walks_ % kFullWalkEvery == 0;
        result_ = {};
        result_.slots = slots_;
        walking_ = true;
    } else if (!open_table()) {
        walking_ = false; // the file went: the next walk starts on the new one
        return {};
    }

    constexpr long kChunk = 1024;
    pid_t words[kChunk];
    while (next_slot_ < slots_ && clock::now() < until) {
        const long count = std::min(kChunk, slots_ - next_slot_);
        const ssize_t got = mervane::pread_whole(
            mervane::cfg_lock_file_fds().fd, words, static_cast<size_t>(count) * sizeof(pid_t),
            static_cast<off_t>(next_slot_) * mervane::CFG_SLOT_SIZE);
        if (got <= 0) {
            slots_ = next_slot_; // the file was cut short
            break;
        }
        const long have = got / static_cast<ssize_t>(sizeof(pid_t));
        long i = 0;
        // The clock is read every 64 words, and after every lock attempt:
        // with many slot locks on the file one attempt costs far more than
        // looking at a word.
        bool look_at_clock = false;
        for (; i < have; ++i) {
            if ((look_at_clock || (i & 63) == 63) && clock::now() >= until)
                break;
            look_at_clock = false;
            const pid_t word = words[i];
            if (word == 0) {
                ++result_.free;
                continue;
            }
            if (!full_walk_ && names_running_process(word))
                continue;
            look_at_clock = true;
            if (free_if_left_over(static_cast<int>(next_slot_ + i))) {
                ++result_.freed;
                ++result_.free;
            }
        }
        next_slot_ += i;
        if (have < count && i == have) {
            slots_ = next_slot_; // the file was cut short
            break;
        }
    }
    if (next_slot_ < slots_)
        return {};
    walking_ = false;
    result_.complete = true;
    result_.full = result_.free == 0 && slots_ >= mervane::CFG_SLOT_WALK_MAX;
    return result_;
}

} // namespace tarvold
