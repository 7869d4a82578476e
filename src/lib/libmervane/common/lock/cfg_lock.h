// lock/cfg_lock.h - the lock front end: the only place that decides to take or
// release a handle's store lock (record locks, the daemon's grant, the
// cluster lease).  Bringing the image up to date under a new lock is the C
// interface's step (api/cfg_c_interface.cc), between cfg_take_store_lock and
// the lock bits.
#ifndef MERVANE_LOCK_FRONT_END_H
#define MERVANE_LOCK_FRONT_END_H

#include "mervane.h"

#include <sys/types.h>

namespace mervane {

// Whether the handle holds its read lock (any lock) or its write lock: 1,
// or 0 with errno EPERM.  They only look at the lock bits: taking a lock is
// cfg_lock's.
int cfg_rdlock(cfg_handle *h);
int cfg_wrlock(cfg_handle *h);
// The lock test of a commit: the write lock and, on a node with a lease
// file, the cluster lease held for writing and not possibly expired
// (cfg_lease_write_allowed; errno and the message from there).
int cfg_wrlock_for_commit(cfg_handle *h);

// The steps of cfg_lock below the image: checks the mode (EINVAL) and, for
// the write lock, that the store was opened for writing (EACCES), then
// takes the host-local lock (the daemon's grant, when it runs, and the
// record lock under it) and the cluster lease.  1 when both are held; 0
// with errno when not, the handle keeping what it held before.  With
// CFG_LOCK_NOWAIT in `mode`, the host-local lock is taken only when it can
// be had without waiting (else EAGAIN: the daemon would have queued the
// request, or another process holds the record lock against it); the
// cluster lease is waited for as without it.  The lock bits are left to
// the caller, which sets them once the image is loaded.
int cfg_take_store_lock(cfg_handle *h, int mode);
// Gives back what cfg_take_store_lock took, when the image could not be
// loaded under it.
void cfg_give_back_store_lock(cfg_handle *h);
// cfg_unlock: the lease, the lock bits (the image becomes stale) and the
// host-local lock.
void cfg_release_store_lock(cfg_handle *h);
// cfg_get_lock: the handle's own lock, else the daemon's answer about the
// holder, else another process's record lock on the store's lock range.
int cfg_lock_holder(cfg_handle *h, int *mode, pid_t *pid);

} // namespace mervane

#endif
