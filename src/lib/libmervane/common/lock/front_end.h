// lock/front_end.h - the lock front end: the only place that decides to take or
// release a handle's store lock (record locks, the daemon's grant, the
// cluster lease) and that brings a handle's image up to date under it.
#ifndef MERVANE_LOCK_FRONT_END_H
#define MERVANE_LOCK_FRONT_END_H

#include "mervane.h"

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

} // namespace mervane

#endif
