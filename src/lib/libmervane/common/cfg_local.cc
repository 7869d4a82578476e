// cfg_local.cc - the provider "Local": the store in a local regular file or
// on a local device, and the entry lines of the image walked in place.
#include "cfg_private.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mervane {
namespace {

// ---------------------------------------------------------------------------
// Medium operations
// ---------------------------------------------------------------------------

cfg_handle *localcf_open(cfg_handle *h, const char *path) {
    if (path == nullptr || h == nullptr) {
        cfg_set_error("cfg_open: unable to open configuration location");
        return nullptr;
    }
    h->store_fd = ::open(path, O_RDWR | O_CREAT | O_DSYNC | O_RSYNC | O_CLOEXEC, 0640);
    // A store this process may only read (its permissions, a read-only
    // mount) is opened for reading: read locks and lookups work, and
    // cfg_lock refuses the write lock on such a descriptor.
    if (h->store_fd == -1 && (errno == EACCES || errno == EROFS))
        h->store_fd = ::open(path, O_RDONLY | O_RSYNC | O_CLOEXEC);
    if (h->store_fd == -1)
        return nullptr;
    struct stat st {};
    if (::fstat(h->store_fd, &st) != 0) {
        int saved = errno;
        ::close(h->store_fd);
        errno = saved;
        return nullptr;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        h->handle_flags |= CFH_DEVICE;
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

int localcf_close(cfg_handle *h) {
    (void)::fsync(h->store_fd);
    cfg_unlock(h);
    // The store's descriptor may carry the process's record lock for
    // another handle of the same store: the accounting defers its close.
    return cfg_filelock_close(h->store_fd);
}

off_t localcf_seek(cfg_handle *h, off_t offset, int whence) {
    return ::lseek(h->store_fd, offset, whence);
}

ssize_t localcf_read(cfg_handle *h, void *buf, size_t count) {
    return ::read(h->store_fd, buf, count);
}

ssize_t localcf_write(cfg_handle *h, const void *buf, size_t count) {
    return ::write(h->store_fd, buf, count);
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

void add_line(section s, const char *line) {
    const size_t n = std::strlen(line) + 1;
    // Callers check the capacity first; never write past the copy.
    if (static_cast<size_t>(s.used) + n > s.capacity)
        return;
    std::memcpy(s.current + s.used, line, n);
    s.used += static_cast<int32_t>(n);
}

void replace_line(section s, const char *line) {
    const size_t n = std::strlen(line);
    if (n == 0)
        return;
    std::memcpy(s.last, line, n);
    s.last[n] = '\0';
}

char *readcfline(cfg_handle *h, char *buf) { return read_line(cf_section(h), buf); }
void addcfline(cfg_handle *h, const char *line) { add_line(cf_section(h), line); }
void replacecfline(cfg_handle *h, const char *line) { replace_line(cf_section(h), line); }
char *readpfline(cfg_handle *h, char *buf) { return read_line(pf_section(h), buf); }
void addpfline(cfg_handle *h, const char *line) { add_line(pf_section(h), line); }
void replacepfline(cfg_handle *h, const char *line) { replace_line(pf_section(h), line); }

} // namespace

cfg_io_provider _cfg_local_def = {
    nullptr,       "Local",    localcf_open,  localcf_close, localcf_seek,
    localcf_read,  localcf_write, readcfline, addcfline,     replacecfline,
    readpfline,    addpfline,  replacepfline,
};

cfg_io_provider *_io_providers = nullptr;

void cfg_local_init() {
    if (_io_providers == nullptr)
        _io_providers = &_cfg_local_def;
}

} // namespace mervane
