// lock/cfg_lock.cc - lock front end: whole-store read and write locks by record
// locks or through the lock daemon, and the lock-holder question.
//
// How mutual exclusion is kept, whatever the daemon does
// ------------------------------------------------------
// Every lock is a record lock: the store's lock, taken with F_SETLKW and
// counted per handle in the per-file accounting (filelock/cfg_filelocks.cc).  For a
// regular store it is the whole-file lock on the store itself; for a device
// store it is one byte of the lock file at CFG_DEVICE_LOCK_OFFSET, past any
// slot the slot table can ever use, so that it never waits for the slot
// locks of the daemon's clients, while a whole-file lock of the lock file
// (taken by any process that locks a device store that way) still covers
// it.  When the lock daemon runs, its grant comes first and the same record
// lock is then taken under it: the daemon orders and queues the requests,
// the record lock is the proof.
//
// So a process that found the daemon gone and goes on with record locks, a
// process that opened the store before the daemon started, a client of a
// daemon started again, and the clients of the first daemon always exclude
// each other: each of them holds the record lock while it holds the store
// lock.  Among the clients of one daemon the record lock is free whenever
// the daemon grants (a holder gives its record lock back before it tells
// the daemon), so it costs one uncontended fcntl and never reorders them.
// A daemon that goes (killed, restarted) takes away nothing that a writer
// relies on: its record lock stays, and so its commit stays safe; the
// process goes on with record locks alone.
//
// Order of the two steps: a lock that becomes stronger asks the daemon
// first and then takes the record lock; one that becomes weaker or goes
// changes the record lock first and then tells the daemon.  A record lock
// that cannot be taken after a grant gives the grant back.
//
// cfg_lock's steps: (1) the host-local lock above, then on a cluster node
// the store's cluster lease (lease/cfg_lease.cc), (2) bring the image up to date,
// (3) set the lock bits and, for the write lock, prepare the working copy.
#include "lease/cfg_lease.h"
#include "lock/cfg_lock.h"
#include "codec/cfg_format.h"
#include "codec/cfg_io.h"
#include "base/cfg_error.h"
#include "filelock/cfg_lock_layout.h"
#include "filelock/cfg_filelocks.h"
#include "lockd/cfg_lockd_proto.h"
#include "lockd/cfg_lockd.h"
#include "filelock/cfg_lockdlck.h"
#include "codec/cfg_paths.h"
#include "base/cfg_process.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <new>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace mervane {
namespace {

bool is_device(const cfg_handle *h) { return (h->handle_flags & CFH_DEVICE) != 0; }

cfg_lockmode lockmode_of(int mode) {
    return mode == CFG_LOCK_WRITE ? cfg_lockmode::write : cfg_lockmode::read;
}

// ---------------------------------------------------------------------------
// The lock file as the lock of a device store
// ---------------------------------------------------------------------------

// Whether user `uid` belongs to group `gid`, by the user database.
bool user_in_group(uid_t uid, gid_t gid) {
    struct passwd pw {};
    struct passwd *found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return false;
    if (pw.pw_gid == gid)
        return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0)
            return false;
    }
    groups.resize(static_cast<size_t>(count));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Whether user `uid` may open the store for writing, as its owner, group
// and permission bits tell.
bool may_write_store(uid_t uid, const struct stat &store) {
    if (uid == 0)
        return true;
    if (uid == store.st_uid)
        return (store.st_mode & S_IWUSR) != 0;
    if (user_in_group(uid, store.st_gid))
        return (store.st_mode & S_IWGRP) != 0;
    return (store.st_mode & S_IWOTH) != 0;
}

// The read and write bits of the lock file that give some user more than
// the store gives him: its other bits beyond the store's, its group bits
// beyond what the store gives that group (the store's group bits when the
// groups are the same, its other bits when not).
mode_t bits_beyond_store(const struct stat &lock_file, const struct stat &store) {
    const mode_t other_allowed = store.st_mode & (S_IROTH | S_IWOTH);
    const mode_t group_allowed = lock_file.st_gid == store.st_gid
                                     ? store.st_mode & (S_IRGRP | S_IWGRP)
                                     : (store.st_mode & (S_IROTH | S_IWOTH)) << 3;
    return (lock_file.st_mode & (S_IROTH | S_IWOTH) & ~other_allowed) |
           (lock_file.st_mode & (S_IRGRP | S_IWGRP) & ~group_allowed);
}

// A device store's lock lies in the lock file, in a world-writable
// directory: whoever can open that file can take or block the lock.  It is
// trusted for a store only when it is a regular file with one name, its
// owner may write the store (root, the store's owner, a user the store's
// bits let write it: nobody else can change its bits), and its bits let
// nobody open it who may not open the store the same way, or this process
// may take the bits beyond away (it is root or the owner).  A process that
// holds a store's lock holds it in a file it found trusted by this rule,
// which depends only on the file's and the store's owners and bits: every
// process that locks the store judges one file alike, so none of them can
// hold its lock in a file that another one finds untrusted.
bool lock_file_acceptable(const struct stat &lf, const struct stat &store) {
    if (!S_ISREG(lf.st_mode) || lf.st_nlink != 1 || !may_write_store(lf.st_uid, store))
        return false;
    const uid_t me = ::geteuid();
    return bits_beyond_store(lf, store) == 0 || me == 0 || me == lf.st_uid;
}

// Whether a character device is a terminal (majors 2-5 and 136-143 on
// Linux): every shell holds its user's terminal open.
bool is_terminal(const struct stat &device) {
    const unsigned major_no = ::major(device.st_rdev);
    return (major_no >= 2 && major_no <= 5) || (major_no >= 136 && major_no <= 143);
}

// Whether a process that holds `device` open may be a user of a store on it
// who trusts the lock file (and may hold a store lock in it): the file is
// one that the device's users may trust (its owner may write the device;
// the bits are left aside, as its owner or root would take those beyond
// away), and the device could carry a store: a block device, or a
// character device that is no terminal and that not every user may write
// (null, zero, tun and the like; a store that every user may write is not
// kept by its lock anyway).  A holder of the device stores' byte in the
// file who holds open no such device is a stranger to it: the file is
// replaced under him (see cfg_replace_lock_file).
bool trusted_by_user_of(const struct stat &lf, const struct stat &device) {
    const bool may_carry_store =
        S_ISBLK(device.st_mode) ||
        (S_ISCHR(device.st_mode) && !is_terminal(device) && (device.st_mode & S_IWOTH) == 0);
    return may_carry_store && S_ISREG(lf.st_mode) && lf.st_nlink == 1 &&
           may_write_store(lf.st_uid, device);
}

// Whether the open lock file is trusted for the store; bits beyond the
// store's are taken away.
bool lock_file_trusted(int fd, const struct stat &store) {
    struct stat lf {};
    if (::fstat(fd, &lf) != 0 || !lock_file_acceptable(lf, store))
        return false;
    const mode_t beyond = bits_beyond_store(lf, store);
    return beyond == 0 || ::fchmod(fd, lf.st_mode & 07777 & ~beyond) == 0;
}

// What stood at the lock file's path, for the log.
std::string planted_kind(const struct stat &lf, const struct stat &store) {
    if (S_ISLNK(lf.st_mode))
        return "a symbolic link";
    if (S_ISFIFO(lf.st_mode))
        return "a FIFO";
    if (!S_ISREG(lf.st_mode))
        return "not a regular file";
    if (lf.st_nlink != 1)
        return "a second name of another file";
    if (!may_write_store(lf.st_uid, store))
        return "a file of uid " + std::to_string(lf.st_uid) + ", who may not write the store";
    return "a file whose bits give more than the store's";
}

// How often the lock file is looked at again when it changes under a
// replacement (other processes replacing or adopting it at once).
constexpr int kLockFileAttempts = 8;

// The lock file's descriptor for a device store's lock: the process's one
// descriptor of the file (shared with the slot table, never closed while a
// lock lies on it, since closing any descriptor of the file would drop
// every lock the process holds on it).  Opened when needed, created to
// follow the store.  A file at the path that the store's users must not
// trust (see lock_file_acceptable) - a link, a FIFO, a second name, a file
// of a user who may not write the store - is replaced by a new one when
// this process's user is one whose file they would trust
// (cfg_replace_lock_file), and the replacement is logged; one replaced by
// another process is taken up (cfg_adopt_lock_file).  -1 with errno (and,
// for a lock file not trusted, a message) on failure.
int device_lock_fd(const cfg_handle *h) {
    struct stat store {};
    if (::fstat(h->store_fd, &store) != 0)
        return -1;
    const char *path = paths::lock_file();
    for (int attempt = 0; attempt < kLockFileAttempts; ++attempt) {
        if (cfg_lock_file_fds().fd >= 0 && !cfg_lock_file_current())
            (void)cfg_adopt_lock_file(-1); // replaced meanwhile: opened again below
        if (cfg_lock_file_fds().fd < 0)
            cfg_lock_file_fds().fd = cfg_open_lock_file(&store);
        if (cfg_lock_file_fds().fd >= 0 && lock_file_trusted(cfg_lock_file_fds().fd, store))
            return cfg_lock_file_fds().fd;
        struct stat seen {};
        if (::lstat(path, &seen) != 0) {
            if (errno == ENOENT)
                continue; // gone meanwhile: made again
            return -1;
        }
        if (cfg_lock_file_fds().fd >= 0 && !cfg_lock_file_current())
            continue; // replaced since it was opened: the new one is taken up
        if (lock_file_acceptable(seen, store) || !may_write_store(::geteuid(), store) ||
            (cfg_lock_file_fds().fd >= 0 && cfg_filelock_any(cfg_lock_file_fds().fd)))
            break; // trusted but not for this process to open, or not this one's to replace
        const int fresh =
            cfg_replace_lock_file(h->store_fd, store, {lock_file_acceptable, trusted_by_user_of});
        if (fresh < 0 && errno == EAGAIN)
            continue;
        if (fresh < 0)
            break;
        ::syslog(LOG_AUTH | LOG_WARNING,
                 "libmervane: replaced the lock file %s, which was %s, by a new one (pid %d)", path,
                 planted_kind(seen, store).c_str(), static_cast<int>(cfg_process_id()));
        if (!cfg_adopt_lock_file(fresh)) {
            ::close(fresh);
            break;
        }
    }
    cfg_set_error("cfg_lock: lock file not trusted");
    errno = EACCES;
    return -1;
}

// The record lock that is the store's lock: its descriptor and range.
struct store_lock {
    int fd = -1;
    cfg_lock_range range = CFG_LOCK_WHOLE_FILE;
};

store_lock held_store_lock(const cfg_handle *h) {
    if (is_device(h))
        return {h->lock_fd, CFG_DEVICE_STORE_RANGE};
    return {h->store_fd, CFG_LOCK_WHOLE_FILE};
}

// Gives the handle the descriptor that carries its store lock: the store
// itself, or (for a device store) the lock file while locked.
bool open_lock_fd(cfg_handle *h) {
    if (!is_device(h)) {
        h->lock_fd = h->store_fd;
        return true;
    }
    const int fd = device_lock_fd(h);
    if (fd < 0)
        return false;
    h->lock_fd = fd;
    return true;
}

// A device store's handle holds no lock-file descriptor while unlocked (the
// descriptor itself is the process's and stays open).
void drop_device_lock_fd(cfg_handle *h) {
    if (is_device(h))
        h->lock_fd = -1;
}

// ---------------------------------------------------------------------------
// The daemon's part
// ---------------------------------------------------------------------------

// The daemon's locks belong to the process as record locks do: it knows
// only the process id, so one handle's unlock would release another's lock
// and one handle's read request would downgrade another's write lock.  What
// each handle holds is kept here; a request goes out only when the
// process's strongest mode changes, and the unlock when no handle holds a
// lock any more (also for a handle that held none).  A child after
// fork holds no daemon lock, whatever its copy of the table says, and a
// process whose daemon has gone holds none either.
struct daemon_lock_owners {
    cfg_lock_owners holds;
    pid_t of = 0; // the process they belong to
};
daemon_lock_owners daemon_holds;

cfg_lock_owners &current_daemon_holds() {
    const pid_t me = cfg_process_id();
    if (daemon_holds.of != me || !cfg_lockd_in_use()) {
        daemon_holds.holds.clear();
        daemon_holds.of = me;
    }
    return daemon_holds.holds;
}

int32_t request_type(cfg_lockmode mode) {
    return mode == cfg_lockmode::write  ? LOCKD_WRITE_LOCK
           : mode == cfg_lockmode::read ? LOCKD_READ_LOCK
                                        : LOCKD_UNLOCK;
}

// Sets h's daemon lock to mode (none: released) and asks the daemon for the
// process's new strongest mode when that changes.  False with errno ENOLCK
// when the daemon has gone (cfg_lockd_in_use() is then false), EINTR when a signal ended
// the wait for the grant (only when `interruptible`; the request is then
// withdrawn: the daemon is told the mode the process still holds), EAGAIN
// when the request was not to wait (`wait` false) and would have (withdrawn
// as well), ENOMEM.
bool set_daemon_lock(cfg_handle *h, cfg_lockmode mode, bool interruptible, bool wait = true) {
    cfg_lock_owners &holds = current_daemon_holds();
    const cfg_lockmode others = holds.strongest(h);
    const cfg_lockmode mine = holds.mode_of(h);
    const cfg_lockmode before = std::max(others, mine);
    const cfg_lockmode after = std::max(others, mode);
    try {
        holds.set(h, mode);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    if (after == before && after != cfg_lockmode::none)
        return true; // the process's lock stays as it is
    if (after == cfg_lockmode::none) {
        cfg_lockd_unlock();
        return true;
    }
    if (cfg_lockd_request(request_type(after), interruptible, wait) == 1)
        return true;
    const errno_kept kept;
    if (cfg_lockd_in_use()) {
        // Interrupted: the process keeps what it held before.
        holds.set(h, mine); // an entry that was there, or none: no allocation
        (void)cfg_lockd_request(request_type(before), false);
    } else {
        daemon_holds.holds.clear();
    }
    return false;
}

// ---------------------------------------------------------------------------
// The host-local lock: the daemon's grant (when it runs) and the record lock
// ---------------------------------------------------------------------------

// Takes the lock for h in the mode wanted; unless `wait`, only when neither
// the daemon nor another process's record lock would make it wait (else
// EAGAIN).  Returns false with errno set; the handle then keeps whatever it
// held before.
bool take_lock(cfg_handle *h, cfg_lockmode want, bool wait = true) {
    if (!open_lock_fd(h))
        return false;
    store_lock lock = held_store_lock(h);
    const cfg_lockmode before = cfg_filelock_held(lock.fd, h, lock.range);
    if (want < before) {
        // Weaker: the record lock first (a downgrade never waits), then the
        // daemon, which grants a downgrade at once.
        if (cfg_filelock_set(lock.fd, h, want, lock.range) != 0)
            return false;
        if (cfg_lockd_in_use())
            (void)set_daemon_lock(h, want, false);
        return true;
    }
    if (cfg_lockd_in_use() && !set_daemon_lock(h, want, true, wait) && cfg_lockd_in_use())
        return false; // interrupted, would wait, or no memory: the request is withdrawn
    // Granted, or the daemon has gone (the record lock alone decides now).
    int attempt = 0;
    while (cfg_filelock_set(lock.fd, h, want, lock.range, wait) == 0) {
        // A device store's first lock counts only in the file that the lock
        // file's name still gives: one replaced while this process waited
        // for its lock is no longer the others' (see cfg_replace_lock_file).
        if (!is_device(h) || before != cfg_lockmode::none || cfg_lock_file_current())
            return true;
        cfg_filelock_release(lock.fd, h, lock.range);
        if (++attempt >= kLockFileAttempts || !open_lock_fd(h)) {
            if (cfg_lockd_in_use())
                (void)set_daemon_lock(h, before, false);
            errno = EAGAIN;
            return false;
        }
        lock = held_store_lock(h);
    }
    if (errno == EBADF && is_device(h)) {
        // The lock file is open for reading only: this user may read it, not
        // write it, as he may only read the store.
        cfg_set_error("cfg_lock: lock file not writable");
        errno = EACCES;
    }
    if (cfg_lockd_in_use())
        keeping_errno([&] { (void)set_daemon_lock(h, before, false); });
    return false;
}

void release_lock(cfg_handle *h) {
    if (h->lock_fd >= 0) {
        const store_lock lock = held_store_lock(h);
        cfg_filelock_release(lock.fd, h, lock.range);
    }
    if (cfg_lockd_in_use())
        (void)set_daemon_lock(h, cfg_lockmode::none, false);
    drop_device_lock_fd(h);
}

} // namespace

int cfg_rdlock(cfg_handle *h) {
    if (h != nullptr && h->header != nullptr && (h->header->state & HDR_READ_LOCKED) != 0)
        return 1;
    errno = EPERM;
    return 0;
}

int cfg_wrlock(cfg_handle *h) {
    if (h != nullptr && h->header != nullptr && (h->header->state & HDR_WRITE_LOCKED) != 0)
        return 1;
    errno = EPERM;
    return 0;
}

int cfg_wrlock_for_commit(cfg_handle *h) {
    if (!cfg_wrlock(h))
        return 0;
    // errno and the message from the lease layer.
    return cfg_lease_write_allowed(h) ? 1 : 0;
}

int cfg_take_store_lock(cfg_handle *h, int mode_and_flags) {
    const bool wait = (mode_and_flags & CFG_LOCK_NOWAIT) == 0;
    const int mode = mode_and_flags & ~CFG_LOCK_NOWAIT;
    if (h == nullptr || (mode != CFG_LOCK_READ && mode != CFG_LOCK_WRITE)) {
        errno = EINVAL;
        return 0;
    }
    if (mode == CFG_LOCK_WRITE && (::fcntl(h->store_fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
        // The store could only be opened for reading: nothing could be
        // committed, and the lock would keep writers out for nothing.
        cfg_set_error("cfg_lock: store is read-only to this process");
        errno = EACCES;
        return 0;
    }
    // Step 1: the host-local lock (the daemon's grant, when it runs, and the
    // record lock under it).
    const uint32_t held = h->header != nullptr ? h->header->state : 0;
    if (!take_lock(h, lockmode_of(mode), wait)) {
        // A handle that held a lock before keeps it, and its descriptor.
        if ((held & HDR_READ_LOCKED) == 0)
            drop_device_lock_fd(h);
        return 0;
    }
    // On a cluster node the store's lease comes next, and only then the
    // image: what another node committed is read once it has let go.  When
    // it fails, or memory runs short on the way, the handle keeps what it
    // held before: a read lock that was to be upgraded, or nothing.
    auto keep_previous_lock = [&] {
        keeping_errno([&] {
            if ((held & HDR_READ_LOCKED) != 0)
                (void)take_lock(h, cfg_lockmode::read);
            else
                release_lock(h);
        });
    };
    // While another node holds the lease, the host-local lock goes back
    // to what the handle held before, so that this host's readers do not
    // wait behind a writer that waits for the cluster.
    struct host_lock_turns final : cfg_lease_host_lock {
        cfg_handle *h;
        cfg_lockmode want;
        bool held_read;
        host_lock_turns(cfg_handle *handle, cfg_lockmode mode, bool read)
            : h(handle), want(mode), held_read(read) {}
        void let_go() override {
            if (held_read)
                (void)take_lock(h, cfg_lockmode::read);
            else
                release_lock(h);
        }
        bool take_again() override { return take_lock(h, want); }
    } turns(h, lockmode_of(mode), (held & HDR_READ_LOCKED) != 0);
    int leased = 0;
    try {
        leased = cfg_lease_lock(
            h, mode == CFG_LOCK_WRITE ? cfg_lockmode::write : cfg_lockmode::read, turns);
    } catch (...) {
        keep_previous_lock();
        throw;
    }
    if (!leased) {
        keep_previous_lock();
        return 0;
    }
    return 1;
}

void cfg_give_back_store_lock(cfg_handle *h) {
    cfg_lease_release(h);
    release_lock(h);
}

void cfg_release_store_lock(cfg_handle *h) {
    if (h == nullptr || h->header == nullptr)
        return;
    // The cluster lease goes whatever became of the host-local lock (a
    // daemon gone meanwhile leaves no descriptor): a closed handle must
    // hold none.
    cfg_lease_release(h);
    if (!cfg_lockd_in_use() && h->lock_fd == -1)
        return;
    h->header->state &= ~static_cast<uint32_t>(HDR_READ_LOCKED | HDR_WRITE_LOCKED);
    h->header->state |= HDR_STALE;
    release_lock(h);
}

int cfg_lock_holder(cfg_handle *h, int *mode_out, pid_t *pid_out) {
    // A caller that asks only whether the lock is held passes no places.
    int mode_unused = 0;
    pid_t pid_unused = 0;
    int *mode = mode_out != nullptr ? mode_out : &mode_unused;
    pid_t *pid = pid_out != nullptr ? pid_out : &pid_unused;
    if (cfg_wrlock(h)) {
        *mode = CFG_LOCK_WRITE;
        *pid = cfg_process_id();
        return 1;
    }
    if (cfg_rdlock(h)) {
        *mode = CFG_LOCK_READ;
        *pid = cfg_process_id();
        return 1;
    }
    if (h == nullptr)
        return 0;
    if (cfg_lockd_in_use()) {
        pid_t holder = 0;
        const int type = cfg_lockedby(&holder);
        if (type == LOCKD_READ_LOCK || type == LOCKD_WRITE_LOCK) {
            *pid = holder;
            *mode = type == LOCKD_WRITE_LOCK ? CFG_LOCK_WRITE : CFG_LOCK_READ;
            return 1;
        }
        // Not locked through the daemon (or it has gone): a process that
        // takes record locks alone may still hold the store's lock.
    }
    // Another process's record lock on the store's lock.  A device store is
    // asked through the process's descriptor of the lock file, which stays
    // open, so no other handle's lock is dropped.
    const bool device = is_device(h);
    const int fd = device ? device_lock_fd(h) : h->store_fd;
    if (!device)
        h->lock_fd = fd;
    if (fd < 0)
        return 0;
    const cfg_lock_range range = device ? CFG_DEVICE_STORE_RANGE : CFG_LOCK_WHOLE_FILE;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = range.start;
    fl.l_len = range.len;
    if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK)
        return 0;
    *pid = fl.l_pid;
    *mode = fl.l_type == F_WRLCK ? CFG_LOCK_WRITE : CFG_LOCK_READ;
    return 1;
}

} // namespace mervane
