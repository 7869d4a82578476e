// cfg_lock.cc - lock front end: whole-store read and write locks by record
// locks or through the lock daemon, and the lock-holder question.
#include "cfg_private.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mervane {
namespace {

bool is_device(const cfg_handle *h) { return (h->handle_flags & CFH_DEVICE) != 0; }

// Gives the handle the descriptor that carries its record lock: the store
// itself, or (for a device store) the lock file, kept open while locked.
bool open_lock_fd(cfg_handle *h) {
    if (!is_device(h)) {
        h->lock_fd = h->store_fd;
        return true;
    }
    if (h->lock_fd < 0)
        h->lock_fd = cfg_open_lock_file(0);
    return h->lock_fd >= 0;
}

void close_device_lock_fd(cfg_handle *h) {
    if (is_device(h) && h->lock_fd >= 0) {
        cfg_filelock_close(h->lock_fd);
        h->lock_fd = -1;
    }
}

// The daemon's locks belong to the process as record locks do: it knows
// only the process id, so one handle's unlock would release another's lock
// and one handle's read request would downgrade another's write lock.  What
// each handle holds is kept here; a request goes out only when the
// process's strongest mode changes (or when no other handle holds a lock),
// and the unlock only when no handle holds one any more.  A child after
// fork holds no daemon lock, whatever its copy of the table says.
cfg_lock_owners daemon_holds;
pid_t daemon_holds_pid = 0;

cfg_lock_owners &current_daemon_holds() {
    const pid_t me = ::getpid();
    if (daemon_holds_pid != me) {
        daemon_holds.clear();
        daemon_holds_pid = me;
    }
    return daemon_holds;
}

// The daemon has gone and with it every lock it granted: no handle of the
// process holds one any more, and each image must be loaded again, under
// the record lock the next cfg_lock takes.
void drop_daemon_holds() {
    for (const cfg_lock_owners::entry &d : current_daemon_holds().entries()) {
        const auto *owner = static_cast<const cfg_handle *>(d.owner);
        if (owner->header == nullptr)
            continue;
        owner->header->state &= ~static_cast<uint32_t>(HDR_READ_LOCKED | HDR_WRITE_LOCKED);
        owner->header->state |= HDR_STALE;
    }
    daemon_holds.clear();
}

// False (errno ENOLCK) when the daemon has gone.
bool daemon_request(cfg_lockmode mode) {
    if (mode == cfg_lockmode::write)
        return cfg_lockd_wrlock() == 1;
    if (mode == cfg_lockmode::read)
        return cfg_lockd_rdlock() == 1;
    cfg_lockd_unlock();
    return true;
}

// Sets h's daemon lock to mode (none: released) and asks the daemon for
// the process's new strongest mode when that changes.
bool set_daemon_lock(cfg_handle *h, cfg_lockmode mode) {
    cfg_lock_owners &holds = current_daemon_holds();
    const cfg_lockmode others = holds.strongest(h);
    const cfg_lockmode before = std::max(others, holds.mode_of(h));
    try {
        holds.set(h, mode);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    const cfg_lockmode after = std::max(others, mode);
    if ((others == cfg_lockmode::none || after != before) && !daemon_request(after)) {
        const int saved = errno;
        drop_daemon_holds();
        errno = saved;
        return false;
    }
    return true;
}

// Takes the lock of the back end in use.  Returns false with errno set.
// A daemon found gone leaves record locks in use, from this request on.
bool take_lock(cfg_handle *h, int mode) {
    if (cfg_lockd) {
        if (set_daemon_lock(h, mode == CFG_LOCK_WRITE ? cfg_lockmode::write
                                                      : cfg_lockmode::read))
            return true;
        if (cfg_lockd)
            return false;
    }
    if (!open_lock_fd(h))
        return false;
    const cfg_lockmode want = mode == CFG_LOCK_READ ? cfg_lockmode::read : cfg_lockmode::write;
    return cfg_filelock_set(h->lock_fd, h, want) == 0;
}

void release_lock(cfg_handle *h) {
    if (cfg_lockd) {
        (void)set_daemon_lock(h, cfg_lockmode::none);
        return;
    }
    cfg_filelock_release(h->lock_fd, h);
    close_device_lock_fd(h);
}

enum class image_state { current, loaded, no_header, medium_error };

// Loads the image when the handle has none yet or it is stale.  Tells
// whether it was loaded, that no header record could be allocated, or that
// the medium failed (errno set).
image_state bring_image_up_to_date(cfg_handle *h) {
    if (h->header != nullptr && (h->header->state & HDR_STALE) == 0)
        return image_state::current;
    const int loaded = cfg_read(&h);
    if (loaded > 0) {
        cfg_read_parser_config(h);
    } else {
        if (h->header == nullptr)
            return image_state::no_header;
        if (loaded < 0) {
            // Leave an empty, stale record: nothing of a partial read is
            // interpreted, and the next lock loads the store again.
            const int saved = errno;
            cfg_start_fresh_image(h);
            h->header->state = HDR_STALE;
            errno = saved;
            return image_state::medium_error;
        }
        // An empty store declares nothing: the tables of a store loaded
        // before must not refuse or shape this one's declarations.
        cfg_start_fresh_image(h);
        cfg_read_parser_config(h);
    }
    h->cf_cursor = h->header->cf_current;
    h->pf_cursor = h->header->pf_current;
    return image_state::loaded;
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
    if (cfg_lockd && !cfg_lockd_write_lock_holds()) {
        // Every lock of the process went with the daemon that granted it.
        drop_daemon_holds();
        errno = EPERM;
        return 0;
    }
    return 1;
}

int cfg_open_lock_file(int extra_flags) {
    int fd = ::open(paths::lock_file(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extra_flags,
                    0644);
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
    return fd;
}

} // namespace mervane

using namespace mervane;

extern "C" int cfg_lock(cfg_handle *h, int mode) {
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
    const uint32_t held = h->header != nullptr ? h->header->state : 0;
    if (!take_lock(h, mode)) {
        // A handle that held a lock before keeps it, and its descriptor.
        if ((held & HDR_READ_LOCKED) == 0)
            close_device_lock_fd(h);
        return 0;
    }
    const image_state image = bring_image_up_to_date(h);
    if (image == image_state::no_header) {
        // No header record: the lock is of no use, give it back.
        release_lock(h);
        errno = ENOMEM;
        return 0;
    }
    if (image == image_state::medium_error) {
        // A read error is not an empty store: starting a fresh header here
        // would let the first commit write over everything the store holds.
        const int saved = errno;
        release_lock(h);
        errno = saved;
        return 0;
    }
    cfg_header *hdr = h->header;
    hdr->state |= HDR_READ_LOCKED;
    if (mode == CFG_LOCK_READ) {
        // The handle now holds only the read lock; a commit needs the write
        // lock again.
        hdr->state &= ~static_cast<uint32_t>(HDR_WRITE_LOCKED);
        return 1;
    }
    // A handle whose current copy is not the one the sequence numbers select
    // already edits a working copy (a load always makes the selected copy
    // current; a write lock or a commit moves to the other): it keeps it and
    // with it the changes not yet committed, also when it went down to the
    // read lock in between.  Preparing it again would copy the selected copy
    // over it with the working copy's used counts, turning bytes past the
    // selected copy's own count into entries.
    if (hdr->cf_current == (cfg_copy_a_selected(*hdr) ? hdr->cf_copy_a : hdr->cf_copy_b))
        cfg_prepare_working_copy(h);
    hdr->state |= HDR_WRITE_LOCKED;
    h->cf_cursor = hdr->cf_current;
    h->pf_cursor = hdr->pf_current;
    return 1;
}

extern "C" void cfg_unlock(cfg_handle *h) {
    if (h == nullptr || h->header == nullptr)
        return;
    if (!cfg_lockd && h->lock_fd == -1)
        return;
    h->header->state &= ~static_cast<uint32_t>(HDR_READ_LOCKED | HDR_WRITE_LOCKED);
    h->header->state |= HDR_STALE;
    release_lock(h);
}

extern "C" int cfg_get_lock(cfg_handle *h, int *mode, pid_t *pid) {
    if (cfg_wrlock(h)) {
        *mode = CFG_LOCK_WRITE;
        *pid = ::getpid();
        return 1;
    }
    if (cfg_rdlock(h)) {
        *mode = CFG_LOCK_READ;
        *pid = ::getpid();
        return 1;
    }
    if (h == nullptr)
        return 0;
    if (cfg_lockd) {
        const int type = cfg_lockedby(pid);
        if (cfg_lockd) {
            switch (type) {
            case 1:
                *mode = CFG_LOCK_READ;
                return 1;
            case 2:
                *mode = CFG_LOCK_WRITE;
                return 1;
            default:
                return 0;
            }
        }
        // The question found the daemon gone: its locks are void, and the
        // record locks now in use are asked instead.
        drop_daemon_holds();
    }
    // A device store is asked through the lock file; its descriptor is
    // closed through the accounting so that another handle's lock survives.
    const int fd = is_device(h) ? cfg_open_lock_file(0) : h->store_fd;
    if (fd < 0)
        return 0;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int result = 0;
    if (::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) {
        *pid = fl.l_pid;
        *mode = fl.l_type == F_WRLCK ? CFG_LOCK_WRITE : CFG_LOCK_READ;
        result = 1;
    }
    if (is_device(h)) {
        cfg_filelock_close(fd);
        h->lock_fd = -1;
    } else {
        h->lock_fd = fd;
    }
    return result;
}
