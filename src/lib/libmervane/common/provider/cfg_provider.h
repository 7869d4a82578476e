// provider/cfg_provider.h - the provider table: the only route from the store core
// to the store medium and to the entry lines of the image.  The core calls
// down through `_io_providers`; a provider never calls up into the core or
// the lock front end.
#ifndef MERVANE_PROVIDER_PROVIDER_H
#define MERVANE_PROVIDER_PROVIDER_H

#include "mervane.h"
#include "base/cfg_handle_parts.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

namespace mervane {

// What tells one state of a store medium from another besides its header:
// for a regular file its inode, size and change times; for a device only
// the device itself (see provider/cfg_local.cc).
struct cfg_medium_id {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
};

// The provider's state of a handle.
struct cfg_provider_handle_state {
    // Reads go past the page cache (the handle's locks take the cluster
    // lease, lease/cfg_lease.cc), through `direct_fd`, the store opened with
    // O_DIRECT.
    bool read_past_cache = false;
    int direct_fd = -1;
    // Counts the changes of entry lines that the line operations make (adds
    // and rewrites).  With the used counts, it tells a write lock whether the
    // working copy still is what its last preparation made it.
    uint64_t line_edits = 0;
    // Where the next read or write of the store goes: the provider reads and
    // writes at this offset (pread, pwrite) and never moves the
    // descriptor's own, so that a seek costs no system call and a child
    // after fork, which shares the open file with its parent, cannot move
    // the parent's reads.
    off_t position = 0;
};

inline cfg_provider_handle_state &cfg_provider_state_of(const cfg_handle *h) {
    return *static_cast<cfg_provider_handle_state *>(cfg_handle_part(h, cfg_part::provider));
}

struct cfg_io_provider {
    void *reserved;
    const char *name;
    cfg_handle *(*open)(cfg_handle *h, const char *path);
    int (*close)(cfg_handle *h);
    off_t (*seek)(cfg_handle *h, off_t offset, int whence);
    ssize_t (*read)(cfg_handle *h, void *buf, size_t count);
    ssize_t (*write)(cfg_handle *h, const void *buf, size_t count);
    // Line operations.  readcf/readpf copy the line into buf when buf is not
    // null (buf must then hold CFG_MAX_LINE + 1 bytes; a longer line is cut
    // and terminated there); with a null buf they only walk.  Either way the
    // result points at the line in the image, or is null at the end.
    char *(*readcf)(cfg_handle *h, char *buf);
    void (*addcf)(cfg_handle *h, const char *line);
    void (*replacecf)(cfg_handle *h, const char *line);
    char *(*readpf)(cfg_handle *h, char *buf);
    void (*addpf)(cfg_handle *h, const char *line);
    void (*replacepf)(cfg_handle *h, const char *line);
    // Makes the data written so far durable (fdatasync): 0, or -1 with
    // errno.  A commit flushes once after its data and once after the
    // header.
    int (*sync)(cfg_handle *h);
    // The medium's identity beside its header: 0, or -1 with errno.
    int (*identity)(cfg_handle *h, cfg_medium_id *id);
};

// The active provider, the provider layer's one process-wide variable
// (defined in provider/cfg_local.cc; the local provider unless a caller
// installed another).
extern const cfg_io_provider *_io_providers;

// The local provider: a store file or device (provider/cfg_local.cc).
extern const cfg_io_provider _cfg_local_def;
void cfg_local_init();

} // namespace mervane

#endif
