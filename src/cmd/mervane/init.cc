// init.cc - `mervane init`: writes an empty store (no declarations, no
// entries) to a medium that holds nothing yet, or with --force over
// whatever it holds.
#include "command.h"
#include "image_access.h"
#include "json.h"
#include "cfg_format.h"
#include "cfg_paths.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

// Clears the header under the write record lock, so that the library takes
// the medium for one never written and starts a fresh image.  The library
// refuses the lock on some damaged headers, so this lock is taken here: on
// the store file, or on the lock file for a device, as the library takes it.
void erase_header(cfg_handle *h, erase_lock &held) {
    int fd = h->store_fd;
    if ((cfg_hint(h, 0) & CFH_DEVICE) != 0) {
        held.own_fd = ::open(paths::lock_file(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (held.own_fd < 0)
            fail(EXIT_FAILURE_OTHER, std::string(paths::lock_file()) + ": " + std::strerror(errno));
        fd = held.own_fd;
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLKW, &whole) != 0)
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
            erase_header(h, held);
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
