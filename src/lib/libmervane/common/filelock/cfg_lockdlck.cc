// filelock/cfg_lockdlck.cc - the process slot table kept in the lock file.
//
// The lock file is an array of 4-byte words in host byte order.  Slot i is
// the word at offset 4 * i; it holds the process id of its owner, which
// keeps a write record lock on those four bytes while it is a client of the
// daemon (for life, unless the daemon goes).  A word of 0 marks a free slot.
// The lock daemon uses the table to see which of its clients are still
// alive.  The same file carries the device stores' locks (lock/cfg_lock.cc), on a
// byte past every slot.
#include "mervane.h"
#include "filelock/cfg_filelocks.h"
#include "codec/cfg_io.h"
#include "filelock/cfg_lock_layout.h"
#include "codec/cfg_scoped_fd.h"
#include "filelock/cfg_lockdlck.h"
#include "codec/cfg_paths.h"
#include "codec/cfg_proc_locks.h"
#include "base/cfg_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace mervane {

namespace {
// Process-wide descriptors of the lock file (filelock/cfg_lockdlck.h).
cfg_lock_file_descriptors lock_file;
} // namespace

cfg_lock_file_descriptors &cfg_lock_file_fds() { return lock_file; }

namespace {

// The slot this process claimed, and the process that claimed it (a child
// inherits the number but not the lock).
struct slot_claim {
    int slot = -1;
    pid_t by = 0;
    bool mine() const { return slot >= 0 && by == cfg_process_id(); }
};
slot_claim claim;

static_assert(sizeof(pid_t) == CFG_SLOT_SIZE, "a slot word holds one pid_t");

constexpr off_t slot_offset(int slot) { return static_cast<off_t>(slot) * CFG_SLOT_SIZE; }

// Sets or clears the write lock on one slot's word, without waiting.
int set_slot_lock(int slot, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = slot_offset(slot);
    fl.l_len = CFG_SLOT_SIZE;
    int r = retry_on_eintr([&] { return ::fcntl(lock_file.fd, F_SETLK, &fl); });
    return r;
}

// The size of the lock file, or -1 when it cannot be asked.
off_t lock_file_size() {
    struct stat st {};
    int r = retry_on_eintr([&] { return ::fstat(lock_file.fd, &st); });
    return r < 0 ? -1 : st.st_size;
}

// The lock file opened again in append mode, never created: only while it
// is still the file that lock_file.fd has open, so that appended words
// always land in the table whose slots are locked.
int open_append_descriptor() {
    if (lock_file.fd < 0)
        return -1;
    int fd = ::open(paths::lock_file(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat st {};
    struct stat table {};
    if (::fstat(fd, &st) != 0 || ::fstat(lock_file.fd, &table) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != table.st_dev || st.st_ino != table.st_ino) {
        ::close(fd); // another file: no lock of ours lies on it
        return -1;
    }
    return fd;
}

} // namespace

// Claims the lowest slot that this process can lock and whose word is 0,
// appending a word when every slot reached is taken.  The walk is bounded:
// it ends when the lock file cannot be used, when a locked slot's word
// cannot be read, or after CFG_SLOT_WALK_GROWTH slots past the table's size
// at the start (for instance while another process holds a whole-file lock
// on the lock file, every slot is busy).  Without a slot the process still
// works; the daemon then sees its end through its process id alone.
void cfg_enterpid() {
    const off_t size = lock_file_size();
    if (size < 0)
        return;
    const off_t start_slots = size / CFG_SLOT_SIZE;
    const off_t limit = std::min<off_t>(start_slots + CFG_SLOT_WALK_GROWTH, CFG_SLOT_WALK_MAX);
    for (off_t slot = 0; slot < limit; ++slot) {
        const int s = static_cast<int>(slot);
        const int got = cfg_slot_lock(s, CFG_SLOT_APPEND);
        if (got == 0)
            continue; // another process owns it
        if (got != 1)
            return; // the lock file cannot be used
        pid_t word = 0;
        if (cfg_slot_read_pid(s, &word) != CFG_SLOT_SIZE) {
            cfg_slot_unlock(s);
            return;
        }
        if (word == 0) {
            cfg_slot_write_pid(s, cfg_process_id());
            claim = {s, cfg_process_id()};
            return; // held while the process is a client of the daemon
        }
        cfg_slot_unlock(s); // left over by a process that has ended
    }
}

void cfg_leave_slot() {
    if (!claim.mine())
        return;
    cfg_slot_write_pid(claim.slot, 0);
    cfg_slot_unlock(claim.slot);
    claim = {};
}

namespace {

// A new lock file follows the store: its owner (when root makes it) and
// group, and its permission bits, which the umask must not narrow: every
// user who may open the store must be able to open this file the same way.
void follow_store(int fd, const struct stat &store) {
    if (::geteuid() == 0)
        (void)!::fchown(fd, store.st_uid, store.st_gid);
    else
        (void)!::fchown(fd, static_cast<uid_t>(-1), store.st_gid);
    (void)::fchmod(fd, store.st_mode & 0666);
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Sets or clears a write lock on the device stores' byte of fd's file.
int set_device_byte_lock(int fd, short type, int command = F_SETLK) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = CFG_DEVICE_STORE_RANGE.start;
    fl.l_len = CFG_DEVICE_STORE_RANGE.len;
    // A wait (F_SETLKW) ends at a signal; a look (F_SETLK) is made again.
    const auto set = [&] { return ::fcntl(fd, command, &fl); };
    return command == F_SETLK ? retry_on_eintr(set) : set();
}

// The replacements of one store's lock file take turns under a write lock
// on that byte of the store's own device node, which only a process that
// may write the store can take (one that may read it can hold it off, as
// it can hold off every writer with its read locks).
class replacement_turn {
  public:
    explicit replacement_turn(int store_fd) : fd_(store_fd) {
        held_ = set_device_byte_lock(fd_, F_WRLCK, F_SETLKW) == 0;
    }
    ~replacement_turn() {
        if (held_)
            (void)set_device_byte_lock(fd_, F_UNLCK);
    }
    replacement_turn(const replacement_turn &) = delete;
    replacement_turn &operator=(const replacement_turn &) = delete;
    bool held() const { return held_; }

  private:
    int fd_;
    bool held_ = false;
};

// Whether a process that holds a store lock in the file is a stranger to
// it: it holds open no device whose users could trust the file.
bool holder_is_stranger(const record_lock_holder &holder, const struct stat &file,
                        const lock_file_rules &rules) {
    return std::none_of(
        holder.devices.begin(), holder.devices.end(),
        [&](const struct stat &device) { return rules.trusted_by_user_of(file, device); });
}

// Whether every process that holds a store lock in the file (the device
// stores' byte) is a stranger to it.  The holders are found by their
// descriptors (record_lock_holders); waiters do not count: one that gets
// the lock after the file is out of the way finds that it no longer is the
// lock file.  Locks of open file descriptions are no store's (the library
// takes none).  Not when some process's descriptors cannot be read, or
// the kernel's table names a holder that this pid namespace cannot see.
bool only_strangers_hold_store_locks(const struct stat &file, const lock_file_rules &rules) {
    const auto table = kernel_record_locks();
    if (!table || std::any_of(table->begin(), table->end(), [&](const kernel_record_lock &l) {
            return l.type == kernel_record_lock::kind::posix && !l.waiting && l.pid == 0 &&
                   l.on(file.st_dev, file.st_ino) && l.covers(CFG_DEVICE_LOCK_OFFSET);
        }))
        return false;
    const auto holders = record_lock_holders(file.st_dev, file.st_ino, CFG_DEVICE_LOCK_OFFSET);
    return holders &&
           std::all_of(holders->begin(), holders->end(), [&](const record_lock_holder &holder) {
               return holder_is_stranger(holder, file, rules);
           });
}

} // namespace

int cfg_replace_lock_file(int store_fd, const struct stat &store, const lock_file_rules &rules) {
    const replacement_turn turn(store_fd);
    if (!turn.held())
        return -1;
    const std::string path = paths::lock_file();
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) == 0 && rules.trusted(seen, store)) {
        errno = EAGAIN; // replaced in the turn before this one
        return -1;
    }
    // A regular file of one name may be the lock file that the holders of
    // another device store trust (its owner may write that store): one that
    // holds its lock in it now would go on holding it in the file that comes
    // out, while the others lock in the new one.  So it is replaced only
    // while nobody holds a store lock in it (and none can take one until it
    // is out), or while only strangers to it do.  (The daemon's clients
    // hold their slots there: theirs move with them to the new file.)
    const bool may_be_trusted = S_ISREG(seen.st_mode) && seen.st_nlink == 1;
    const scoped_fd old_file(
        may_be_trusted ? ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
    bool strangers_hold_locks = false;
    if (may_be_trusted) {
        struct stat opened {};
        if (old_file.get() < 0 || ::fstat(old_file.get(), &opened) != 0 ||
            !same_file(opened, seen)) {
            errno = EAGAIN; // changed meanwhile: looked at again
            return -1;
        }
        if (set_device_byte_lock(old_file.get(), F_WRLCK) != 0) {
            if (!only_strangers_hold_store_locks(seen, rules)) {
                errno = EBUSY;
                return -1;
            }
            strangers_hold_locks = true;
        }
    }
    std::string temp = path + ".XXXXXX";
    // Made with O_EXCL (never through a link), mode 0600 and ours until it
    // has its lock.
    scoped_fd fresh(::mkostemp(temp.data(), O_CLOEXEC));
    if (fresh.get() < 0)
        return -1;
    const auto fail = [&](int err) {
        ::unlink(temp.c_str());
        errno = err;
        return -1;
    };
    // Locked before it is seen under the lock file's name: a locker that
    // opens it in a moment it stands there in vain waits for this lock,
    // and then finds it is not the lock file (cfg_lock_file_current).
    if (set_device_byte_lock(fresh.get(), F_WRLCK) != 0)
        return fail(errno);
    follow_store(fresh.get(), store);
    // Exchanged, not renamed over: what the name held comes out under the
    // temporary name, and goes only when it is not to be trusted.  In this
    // turn nobody but its owner can change the name's file, and only he a
    // file that is not to be trusted; the new file is root's or the store
    // owner's.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
        const int err = errno;
        if (err == ENOENT &&
            ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
            (void)set_device_byte_lock(fresh.get(), F_UNLCK);
            return fresh.release(); // the name was free meanwhile
        }
        return fail(err == ENOENT || err == EEXIST ? EAGAIN : err);
    }
    struct stat displaced {};
    if (::lstat(temp.c_str(), &displaced) != 0 || rules.trusted(displaced, store) ||
        (strangers_hold_locks && !only_strangers_hold_store_locks(displaced, rules))) {
        // Made by a process that found the name free meanwhile: it may be
        // in use, and goes back.  So does a file in which one who may trust
        // it took a store lock while only strangers held theirs: it may
        // have found it the lock file before the exchange.  Nobody holds a
        // lock in the new file yet (its byte is still this process's).
        (void)::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
        return fail(EAGAIN);
    }
    if (::unlink(temp.c_str()) != 0 && S_ISDIR(displaced.st_mode))
        (void)::rmdir(temp.c_str()); // an empty directory planted there
    (void)set_device_byte_lock(fresh.get(), F_UNLCK);
    return fresh.release();
}

bool cfg_lock_file_current() {
    struct stat at_path {};
    struct stat open_file {};
    return lock_file.fd >= 0 && ::lstat(paths::lock_file(), &at_path) == 0 &&
           ::fstat(lock_file.fd, &open_file) == 0 && same_file(at_path, open_file);
}

bool cfg_adopt_lock_file(int fd) {
    if (lock_file.fd >= 0 && cfg_filelock_any(lock_file.fd))
        return false; // another handle's lock lies on the file in use
    const bool had_slot = claim.mine();
    claim = {};
    for (int *old : {&lock_file.fd, &lock_file.append_fd}) {
        if (*old >= 0)
            (void)cfg_filelock_close(*old);
        *old = -1;
    }
    lock_file.fd = fd;
    lock_file.append_fd = open_append_descriptor();
    if (had_slot && lock_file.fd >= 0)
        cfg_enterpid(); // the slot moves with the process to the file in use
    return true;
}

int cfg_open_lock_file(const struct stat *store) {
    const char *path = paths::lock_file();
    // Never through a link, and never waiting for a FIFO's other end.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const int saved_errno = errno; // kept when the file is opened at last
    bool created = false;
    int fd = ::open(path, O_RDWR | kFlags);
    if (fd < 0 && errno == ENOENT) {
        const mode_t mode = store != nullptr ? store->st_mode & 0666 : 0644;
        fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | kFlags, mode);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST)
            fd = ::open(path, O_RDWR | kFlags);
    }
    // A user who may only read the file may still take read locks on it.
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = ::open(path, O_RDONLY | kFlags);
    if (fd < 0)
        return -1;
    // The file lies in a world-writable directory: a name that is a second
    // link of some other file (made there by anyone) would have the slot
    // words written into that file.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        const int err = S_ISREG(st.st_mode) && st.st_nlink > 1 ? EMLINK : EINVAL;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (created && store != nullptr)
        follow_store(fd, *store);
    errno = saved_errno;
    return fd;
}

// The slot table primitives behind cfg_lfinit, cfg_filelock, cfg_fileunlock,
// cfg_readpid and cfg_writepid.
void cfg_slot_table_open() {
    // A descriptor already open stays: replacing it would leak it, and
    // closing it would drop this process's slot lock.
    if (lock_file.fd < 0)
        lock_file.fd = cfg_open_lock_file(nullptr);
    if (lock_file.append_fd < 0)
        lock_file.append_fd = open_append_descriptor();
}

// Returns 1 when this process holds the slot's lock, 0 when another process
// holds it, and -1 when the slot lies past the end of the file and
// CFG_SLOT_APPEND is not given, or when the lock file cannot be used (errno
// then tells why).
int cfg_slot_lock(int slot, int flags) {
    const off_t size = lock_file_size();
    if (size < 0)
        return -1;
    if (size < slot_offset(slot) + CFG_SLOT_SIZE) {
        if ((flags & CFG_SLOT_APPEND) == 0)
            return -1;
        // One zero word, appended at the end whatever its offset.
        const pid_t zero = 0;
        (void)retry_on_eintr([&] { return ::write(lock_file.append_fd, &zero, sizeof zero); });
    }
    if (set_slot_lock(slot, F_WRLCK) == 0)
        return 1;
    return errno == EAGAIN || errno == EACCES ? 0 : -1;
}

int cfg_slot_unlock(int slot) {
    (void)set_slot_lock(slot, F_UNLCK);
    return 1;
}

// Positioned reads and writes: the descriptor's file offset is shared with
// the children of a fork, so a seek followed by a read could land in
// another process's slot.
int cfg_slot_read_pid(int slot, pid_t *pid) {
    ssize_t n =
        retry_on_eintr([&] { return ::pread(lock_file.fd, pid, sizeof *pid, slot_offset(slot)); });
    return static_cast<int>(n);
}

void cfg_slot_write_pid(int slot, pid_t pid) {
    (void)retry_on_eintr(
        [&] { return ::pwrite(lock_file.fd, &pid, sizeof pid, slot_offset(slot)); });
}

} // namespace mervane
