// provider/cfg_local.cc - the provider "Local": the store in a local regular file or
// on a local device, and the entry lines of the image walked in place.
#include "codec/cfg_format.h"
#include "codec/cfg_io.h"
#include "provider/cfg_provider.h"
#include "base/cfg_error.h"
#include "filelock/cfg_filelocks.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mervane {
namespace {

// ---------------------------------------------------------------------------
// Medium operations
// ---------------------------------------------------------------------------

// The bytes of a device that a store can use: its size, at most a store's;
// 0 when the device does not tell its size.
uint32_t device_room(int fd, const struct stat &st) {
    off_t size = -1;
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0)
            size = static_cast<off_t>(std::min<uint64_t>(bytes, CFG_STORE_SIZE));
    } else {
        size = ::lseek(fd, 0, SEEK_END);
        if (::lseek(fd, 0, SEEK_SET) != 0)
            size = -1;
    }
    return size > 0 ? static_cast<uint32_t>(std::min<off_t>(size, CFG_STORE_SIZE)) : 0;
}

cfg_handle *localcf_open(cfg_handle *h, const char *path) {
    if (path == nullptr || h == nullptr) {
        cfg_set_error("cfg_open: unable to open configuration location");
        return nullptr;
    }
    // No O_DSYNC: a commit flushes its data and its header explicitly.
    h->store_fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    // A store this process may only read (its permissions, a read-only
    // mount) is opened for reading: read locks and lookups work, and
    // cfg_lock refuses the write lock on such a descriptor.
    if (h->store_fd == -1 && (errno == EACCES || errno == EROFS))
        h->store_fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (h->store_fd == -1)
        return nullptr;
    struct stat st {};
    if (::fstat(h->store_fd, &st) != 0) {
        keeping_errno([h] { return ::close(h->store_fd); });
        return nullptr;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        h->handle_flags |= CFH_DEVICE;
        h->store_size = device_room(h->store_fd, st);
        return h;
    }
    if (S_ISREG(st.st_mode)) {
        h->handle_flags |= CFH_REGULAR;
        return h;
    }
    cfg_set_error("cfg_open: unknown file type");
    ::close(h->store_fd);
    return nullptr;
}

// Reads past this host's page cache, for a store that other nodes write:
// a cached read would return what this host read or wrote before their
// commits.  The store is read through a second descriptor opened with
// O_DIRECT (aligned offsets, lengths and buffer, so a bounce buffer), the
// only route that never returns a cached page; dropping the cached range
// before a plain read leaves pages the kernel chose not to drop.  The load
// of a whole image starts at offset 0: there the store's cached pages are
// dropped as well, so that a commit's partly written first and last pages
// are completed from the medium and not from this host's old copy.
constexpr size_t DIRECT_ALIGN = 4096;

int direct_descriptor(cfg_handle *h) {
    int &fd = cfg_provider_state_of(h).direct_fd;
    if (fd < 0) {
        char proc[40];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", h->store_fd);
        fd = ::open(proc, O_RDONLY | O_DIRECT | O_CLOEXEC);
    }
    return fd;
}

ssize_t read_at_position(cfg_handle *h, void *buf, size_t count);

ssize_t read_past_cache(cfg_handle *h, void *buf, size_t count) {
    off_t &position = cfg_provider_state_of(h).position;
    const off_t pos = position;
    if (pos == 0)
        (void)::posix_fadvise(h->store_fd, 0, 0, POSIX_FADV_DONTNEED);
    const int fd = direct_descriptor(h);
    if (fd < 0) {
        // A file system without direct I/O (tmpfs) belongs to this host
        // alone: no other node writes it, its cache is the medium.
        if (errno != EINVAL)
            return -1;
        return read_at_position(h, buf, count);
    }
    const off_t start = pos & ~static_cast<off_t>(DIRECT_ALIGN - 1);
    const auto lead = static_cast<size_t>(pos - start);
    const size_t span = (lead + count + DIRECT_ALIGN - 1) & ~(DIRECT_ALIGN - 1);
    void *mem = nullptr;
    if (::posix_memalign(&mem, DIRECT_ALIGN, span) != 0) {
        errno = ENOMEM;
        return -1;
    }
    std::unique_ptr<char, decltype(&std::free)> bounce(static_cast<char *>(mem), &std::free);
    const ssize_t read = pread_whole(fd, bounce.get(), span, start);
    if (read < 0)
        return -1;
    const auto got = static_cast<size_t>(read);
    const size_t n = got > lead ? std::min(count, got - lead) : 0;
    std::memcpy(buf, bounce.get() + lead, n);
    position = pos + static_cast<off_t>(n);
    return static_cast<ssize_t>(n);
}

// Reads and writes at the handle's position, which they move past what they
// transferred.  A medium without positional transfers (ESPIPE) is sought
// and read as a stream.
ssize_t read_at_position(cfg_handle *h, void *buf, size_t count) {
    off_t &position = cfg_provider_state_of(h).position;
    ssize_t n = ::pread(h->store_fd, buf, count, position);
    if (n < 0 && errno == ESPIPE && ::lseek(h->store_fd, position, SEEK_SET) >= 0)
        n = ::read(h->store_fd, buf, count);
    if (n > 0)
        position += n;
    return n;
}

ssize_t write_at_position(cfg_handle *h, const void *buf, size_t count) {
    off_t &position = cfg_provider_state_of(h).position;
    ssize_t n = ::pwrite(h->store_fd, buf, count, position);
    if (n < 0 && errno == ESPIPE && ::lseek(h->store_fd, position, SEEK_SET) >= 0)
        n = ::write(h->store_fd, buf, count);
    if (n > 0)
        position += n;
    return n;
}

int localcf_close(cfg_handle *h) {
    (void)::fsync(h->store_fd);
    // Only a handle that was loaded (it has a header) has read past the
    // cache; the record that cfg_open closes on a failure has no state.
    if (h->header != nullptr) {
        int &direct = cfg_provider_state_of(h).direct_fd;
        if (direct >= 0)
            ::close(direct);
        direct = -1;
    }
    // The store's descriptor may carry the process's record lock for
    // another handle of the same store: the accounting defers its close.
    return cfg_filelock_close(h->store_fd);
}

// Moves the handle's position as lseek moves a regular file's descriptor,
// with lseek's errors: EINVAL for a position before the start or an unknown
// whence.  A device ends where its size says; a position past its end is
// taken as past the end of a file: a read there gives nothing, and a write
// fails with ENOSPC, as the device cannot grow (what pread and pwrite give
// there), and the offset asked for is returned.
off_t localcf_seek(cfg_handle *h, off_t offset, int whence) {
    off_t &position = cfg_provider_state_of(h).position;
    off_t base = 0;
    if (whence == SEEK_CUR) {
        base = position;
    } else if (whence == SEEK_END) {
        base = ::lseek(h->store_fd, 0, SEEK_END);
        if (base < 0)
            return -1;
    } else if (whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    if (__builtin_add_overflow(base, offset, &base)) {
        errno = EOVERFLOW;
        return -1;
    }
    if (base < 0) {
        errno = EINVAL;
        return -1;
    }
    position = base;
    return position;
}

ssize_t localcf_read(cfg_handle *h, void *buf, size_t count) {
    if (cfg_provider_state_of(h).read_past_cache)
        return read_past_cache(h, buf, count);
    return read_at_position(h, buf, count);
}

ssize_t localcf_write(cfg_handle *h, const void *buf, size_t count) {
    return write_at_position(h, buf, count);
}

int localcf_sync(cfg_handle *h) {
    const int r = retry_on_eintr([h] { return ::fdatasync(h->store_fd); });
    // A character device without a flush of its own (EINVAL, EROFS) has
    // nothing to wait for, as a synchronous write to it had not.
    if (r != 0 && (errno == EINVAL || errno == EROFS) && (h->handle_flags & CFH_DEVICE) != 0)
        return 0;
    return r;
}

// A regular file's inode, size and change times change with every write to
// it, whoever makes it.  A device's node says nothing of what was written
// on it: only the device is given, and the header tells the rest.
int localcf_identity(cfg_handle *h, cfg_medium_id *id) {
    struct stat st {};
    if (::fstat(h->store_fd, &st) != 0)
        return -1;
    *id = {};
    if (S_ISREG(st.st_mode)) {
        id->dev = st.st_dev;
        id->ino = st.st_ino;
        id->size = st.st_size;
        id->mtime = st.st_mtim;
        id->ctime = st.st_ctim;
    } else {
        id->dev = st.st_rdev;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Line operations.  One implementation serves both sections through a view
// of the section's fields.
// ---------------------------------------------------------------------------

struct section {
    char *&cursor;
    char *&last;
    char *current;
    int32_t &used;
    size_t capacity;
};

section cf_section(cfg_handle *h) {
    return {h->cf_cursor, h->cf_last, h->header->cf_current, h->header->cf_used, CFG_CF_SIZE};
}

section pf_section(cfg_handle *h) {
    return {h->pf_cursor, h->pf_last, h->header->pf_current, h->header->pf_used, CFG_PF_SIZE};
}

char *read_line(section s, char *buf) {
    char *end = s.current + s.used;
    if (s.cursor == nullptr || s.cursor >= end || s.cursor < s.current)
        return nullptr;
    char *start = s.cursor;
    const auto left = static_cast<size_t>(end - start);
    auto *nul = static_cast<char *>(std::memchr(start, '\0', left));
    const size_t len = nul != nullptr ? static_cast<size_t>(nul - start) : left;
    if (buf != nullptr) {
        // A line longer than a line buffer (only in a corrupt store) is cut.
        const size_t n = len < CFG_MAX_LINE ? len : CFG_MAX_LINE;
        std::memcpy(buf, start, n);
        buf[n] = '\0';
    }
    s.cursor = nul != nullptr ? nul + 1 : end;
    s.last = start;
    return start;
}

void add_line(cfg_handle *h, section s, const char *line) {
    ++cfg_provider_state_of(h).line_edits;
    const size_t n = std::strlen(line) + 1;
    // Callers check the capacity first; never write past the copy.
    if (static_cast<size_t>(s.used) + n > s.capacity)
        return;
    std::memcpy(s.current + s.used, line, n);
    s.used += static_cast<int32_t>(n);
}

void replace_line(cfg_handle *h, section s, const char *line) {
    ++cfg_provider_state_of(h).line_edits;
    const size_t n = std::strlen(line);
    if (n == 0)
        return;
    std::memcpy(s.last, line, n);
    s.last[n] = '\0';
}

char *readcfline(cfg_handle *h, char *buf) { return read_line(cf_section(h), buf); }
void addcfline(cfg_handle *h, const char *line) { add_line(h, cf_section(h), line); }
void replacecfline(cfg_handle *h, const char *line) { replace_line(h, cf_section(h), line); }
char *readpfline(cfg_handle *h, char *buf) { return read_line(pf_section(h), buf); }
void addpfline(cfg_handle *h, const char *line) { add_line(h, pf_section(h), line); }
void replacepfline(cfg_handle *h, const char *line) { replace_line(h, pf_section(h), line); }

} // namespace

const cfg_io_provider _cfg_local_def = {
    nullptr,      "Local",       localcf_open,  localcf_close, localcf_seek,
    localcf_read, localcf_write, readcfline,    addcfline,     replacecfline,
    readpfline,   addpfline,     replacepfline, localcf_sync,  localcf_identity,
};

const cfg_io_provider *_io_providers = nullptr;

void cfg_local_init() {
    if (_io_providers == nullptr)
        _io_providers = &_cfg_local_def;
}

} // namespace mervane
