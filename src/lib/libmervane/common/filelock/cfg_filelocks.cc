// filelock/cfg_filelocks.cc - per-file accounting of the process's store record
// locks.
//
// POSIX record locks belong to the process and to the file, not to a
// descriptor: a second handle's read lock would turn the process's write
// lock into a read lock, its unlock would release it, and closing any
// descriptor of the file drops every lock the process holds there.  So the
// library keeps, per locked range of a file (device, inode, range), what
// each owner (handle) holds, sets the record lock only to the strongest
// mode still held, and keeps descriptors of a locked file open until its
// last lock is gone.
#include "filelock/cfg_filelocks.h"
#include "filelock/cfg_lock_layout.h"
#include "base/cfg_process.h"
#include "codec/cfg_io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mervane {
namespace {

struct file_locks {
    dev_t dev;
    ino_t ino;
    cfg_lock_range range;
    cfg_lockmode held = cfg_lockmode::none; // the record lock now set
    cfg_lock_owners owners;
    std::vector<int> pending_close;
};

// The file a descriptor was last found to be, so that the lock and the
// unlock of one store cost no fstat each.  Valid until the descriptor is
// closed, which the library does only through cfg_filelock_close.
struct known_descriptor {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Process-wide state: the table, and the process it describes (a child
// after fork holds no record lock, whatever its copy of its parent's table
// says), and the descriptor last looked at.
struct record_lock_table {
    std::vector<file_locks> files;
    pid_t pid = 0;
    known_descriptor known_fd;
};
record_lock_table table;

void forget_parent_table() {
    const pid_t me = cfg_process_id();
    if (table.pid == me)
        return;
    for (file_locks &f : table.files)
        for (int fd : f.pending_close)
            ::close(fd);
    table.files.clear();
    table.known_fd = {};
    table.pid = me;
}

// The device and inode of fd's file; false with errno when fstat fails.
bool file_of(int fd, dev_t &dev, ino_t &ino) {
    if (fd >= 0 && fd == table.known_fd.fd) {
        dev = table.known_fd.dev;
        ino = table.known_fd.ino;
        return true;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    table.known_fd = {fd, st.st_dev, st.st_ino};
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

file_locks *find(dev_t dev, ino_t ino, cfg_lock_range range) {
    for (file_locks &f : table.files)
        if (f.dev == dev && f.ino == ino && f.range == range)
            return &f;
    return nullptr;
}

// Any locked range of the file.
file_locks *find_file(dev_t dev, ino_t ino) {
    for (file_locks &f : table.files)
        if (f.dev == dev && f.ino == ino)
            return &f;
    return nullptr;
}

int set_record_lock(int fd, cfg_lockmode mode, cfg_lock_range range, bool wait) {
    struct flock fl {};
    fl.l_type = mode == cfg_lockmode::write  ? F_WRLCK
                : mode == cfg_lockmode::read ? F_RDLCK
                                             : F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = range.start;
    fl.l_len = range.len;
    const int r = ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
    if (r != 0 && errno == EACCES && !wait)
        errno = EAGAIN; // F_SETLK may say either for a lock held against it
    return r;
}

// Forgets a range no longer locked; descriptors waiting to be closed go
// with the file's last locked range (or move to one still locked).
void drop_if_unlocked(file_locks *f) {
    if (f->held != cfg_lockmode::none)
        return;
    std::vector<int> pending = std::move(f->pending_close);
    const dev_t dev = f->dev;
    const ino_t ino = f->ino;
    table.files.erase(table.files.begin() + (f - table.files.data()));
    if (file_locks *other = find_file(dev, ino); other != nullptr) {
        other->pending_close.insert(other->pending_close.end(), pending.begin(), pending.end());
        return;
    }
    for (int fd : pending) {
        if (fd == table.known_fd.fd)
            table.known_fd = {};
        ::close(fd);
    }
}

} // namespace

int cfg_filelock_set(int fd, const void *owner, cfg_lockmode mode, cfg_lock_range range,
                     bool wait) {
    forget_parent_table();
    dev_t dev = 0;
    ino_t ino = 0;
    if (!file_of(fd, dev, ino))
        return -1;
    try {
        file_locks *f = find(dev, ino, range);
        if (f == nullptr) {
            if (mode == cfg_lockmode::none)
                return 0;
            table.files.push_back(file_locks{dev, ino, range, {}, {}, {}});
            f = &table.files.back();
        }
        const cfg_lockmode previous = f->owners.mode_of(owner);
        f->owners.set(owner, mode);
        const cfg_lockmode wanted = f->owners.strongest();
        if (wanted != f->held && set_record_lock(fd, wanted, range, wait) != 0) {
            keeping_errno([&] {
                f->owners.set(owner, previous); // an entry that was there: no allocation
                drop_if_unlocked(f);
            });
            return -1;
        }
        f->held = wanted;
        drop_if_unlocked(f);
        return 0;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

void cfg_filelock_release(int fd, const void *owner, cfg_lock_range range) {
    (void)cfg_filelock_set(fd, owner, cfg_lockmode::none, range);
}

cfg_lockmode cfg_filelock_held(int fd, const void *owner, cfg_lock_range range) {
    forget_parent_table();
    dev_t dev = 0;
    ino_t ino = 0;
    if (!file_of(fd, dev, ino))
        return cfg_lockmode::none;
    const file_locks *f = find(dev, ino, range);
    return f != nullptr ? f->owners.mode_of(owner) : cfg_lockmode::none;
}

bool cfg_filelock_any(int fd) {
    forget_parent_table();
    dev_t dev = 0;
    ino_t ino = 0;
    return file_of(fd, dev, ino) && find_file(dev, ino) != nullptr;
}

int cfg_filelock_close(int fd) {
    forget_parent_table();
    struct stat st {};
    // The number may name another file once closed.
    if (fd == table.known_fd.fd)
        table.known_fd = {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
        if (file_locks *f = find_file(st.st_dev, st.st_ino); f != nullptr) {
            try {
                f->pending_close.push_back(fd);
                return 0;
            } catch (const std::bad_alloc &) {
                // Closing now would drop the other handles' lock; keeping
                // the descriptor open is the lesser harm.
                return 0;
            }
        }
    }
    return ::close(fd);
}

size_t cfg_filelock_pending() {
    forget_parent_table();
    size_t n = 0;
    for (const file_locks &f : table.files)
        n += f.pending_close.size();
    return n;
}

} // namespace mervane
