// cfg_lock.h - the lock front end: the only place that decides to take or
// release a handle's store lock (record locks, the daemon's grant, the
// cluster lease) and that brings a handle's image up to date under it.
#ifndef MERVANE_CFG_LOCK_H
#define MERVANE_CFG_LOCK_H

#include "mervane.h"

#include <sys/stat.h>

namespace mervane {

// The handle's read or write lock, taking it when it does not hold it yet:
// 1, or 0 with errno and the last error set.
int cfg_rdlock(cfg_handle *h);
int cfg_wrlock(cfg_handle *h);
// The write lock test of a commit.  Every lock of a handle is a record
// lock (under the daemon's grant when the daemon runs), which stays in
// force whatever the daemon does, so this is cfg_wrlock.
int cfg_wrlock_for_commit(cfg_handle *h);
// Brings a stale image up to date before a lookup or update.  Returns 1 when
// the image was loaded from the store, 0 when a fresh header was started, -1
// (errno set) when the medium failed; the handle's lock is then released.
int cfg_reload_stale(cfg_handle *h);

// Opens the lock file safely: never through a symbolic link, close-on-exec,
// and only when it is a regular file with no other name (not a hard link).
// Read-write, created when missing (with the owner, group and permission
// bits of `store` when given, else 0644), or read-only where read-write is
// refused.  Returns the descriptor, or -1 with errno set (ELOOP for a
// symbolic link, EINVAL for a file that is not regular, EMLINK for a file
// with more than one link).
int cfg_open_lock_file(const struct stat *store);

} // namespace mervane

#endif
