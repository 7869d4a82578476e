// init.cc - `mervane init`: writes an empty store (no declarations, no
// entries) to a medium that holds nothing yet, or with --force over
// whatever it holds.
#include "command.h"
#include "image_access.h"
#include "json.h"
#include "codec/cfg_format.h"
#include "filelock/cfg_lock_layout.h"
#include "codec/cfg_paths.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mervane::cmd {
namespace {

// Whether any byte of the store's image area is not zero.
bool medium_holds_data(int fd) {
    std::array<char, 65536> chunk;
    for (off_t at = 0; at < static_cast<off_t>(CFG_STORE_SIZE);) {
        const ssize_t n = read_store_at(fd, chunk.data(), chunk.size(), at);
        if (n < 0)
            fail(EXIT_FAILURE_OTHER, std::string("store: read: ") + std::strerror(errno));
        if (n == 0)
            return false;
        for (ssize_t i = 0; i < n; ++i)
            if (chunk[static_cast<size_t>(i)] != 0)
                return true;
        at += n;
    }
    return false;
}

// A whole-file write record lock of this process, released (by closing its
// own descriptor, when it has one) only after the library's handle is gone.
struct erase_lock {
    int own_fd = -1;
    ~erase_lock() {
        if (own_fd >= 0)
            ::close(own_fd);
    }
};

// The lock file of a device store, for the erase's own lock: opened without
// following a link or waiting on a FIFO, and used only when it is a regular
// file of one name that root or this user owns.  The library's lock, taken
// just before, replaced a lock file that the store's users must not trust
// (also where it then refused the damaged header), and made a missing one.
int open_lock_file_to_erase() {
    const int fd = ::open(paths::lock_file(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fail(EXIT_FAILURE_OTHER, std::string(paths::lock_file()) + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (st.st_uid != 0 && st.st_uid != ::geteuid())) {
        ::close(fd);
        fail(EXIT_FAILURE_OTHER,
             std::string(paths::lock_file()) + ": not a lock file to trust; nothing was changed");
    }
    return fd;
}

// Clears the header under the write record lock, so that the library takes
// the medium for one never written and starts a fresh image.  The library
// refuses the lock on some damaged headers, so this lock is taken here, where
// the library takes it: the whole store file, or the device's byte of the
// lock file (past the slots that the lock daemon's clients hold for life).
// The library's own lock comes first, within --wait: it waits for the
// store's holders and deals with the lock file as every locker does.
void erase_header(session &s, erase_lock &held) {
    cfg_handle *h = s.handle();
    s.lock(CFG_LOCK_WRITE);
    s.unlock();
    int fd = h->store_fd;
    cfg_lock_range range = CFG_LOCK_WHOLE_FILE;
    if ((cfg_hint(h, 0) & CFH_DEVICE) != 0) {
        held.own_fd = open_lock_file_to_erase();
        fd = held.own_fd;
        range = CFG_DEVICE_STORE_RANGE;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = range.start;
    lock.l_len = range.len;
    if (::fcntl(fd, F_SETLKW, &lock) != 0)
        fail(EXIT_FAILURE_OTHER, std::string("write lock: ") + std::strerror(errno));
    const std::array<char, CFG_HEADER_SIZE> zeros{};
    if (::pwrite(h->store_fd, zeros.data(), zeros.size(), 0) !=
            static_cast<ssize_t>(zeros.size()) ||
        ::fdatasync(h->store_fd) != 0)
        fail(EXIT_FAILURE_OTHER, std::string("store: write: ") + std::strerror(errno));
}

} // namespace

int cmd_init(const invocation &inv) {
    if (!inv.args.empty())
        usage_error("too many operands");
    invocation whole_medium = inv;
    whole_medium.examines_damage = true;
    erase_lock held;
    session s(whole_medium, session::creation::allowed);
    cfg_handle *h = s.handle();
    // A device shorter than the image would take the header and the first
    // copies, and every later lock would fail reading past its end.
    if (const off_t size = store_size(s); size >= 0 && (cfg_hint(h, 0) & CFH_DEVICE) != 0 &&
                                          static_cast<size_t>(size) < CFG_STORE_SIZE)
        fail(EXIT_FAILURE_OTHER, s.store_path() + ": a device of " + std::to_string(size) +
                                     " bytes, smaller than a store (" +
                                     std::to_string(CFG_STORE_SIZE) +
                                     " bytes); nothing was changed");
    const header_verdict v = examine_header(h->store_fd);
    if (v.state != header_verdict::blank || medium_holds_data(h->store_fd)) {
        if (!inv.force) {
            const std::string what = v.state == header_verdict::valid ? "a valid store"
                                     : v.state == header_verdict::damaged
                                         ? "a damaged header (" + v.why + ")"
                                         : "data";
            fail(EXIT_FAILURE_OTHER,
                 s.store_path() + " holds " + what + "; nothing was changed (--force replaces it)");
        }
        if (v.state != header_verdict::blank)
            erase_header(s, held);
    }
    s.lock(CFG_LOCK_WRITE);
    s.commit();
    if (inv.json)
        out(json::object().str("initialised", s.store_path()).text() + "\n");
    else
        out("initialised " + s.store_path() + "\n");
    return EXIT_OK;
}

} // namespace mervane::cmd
