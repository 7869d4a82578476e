// cfg_slots.h - the process slot table in the lock file: each client of
// the lock daemon claims a slot, writes its pid there and holds the slot's
// record lock for its life, so that the daemon can tell which clients
// still run.  The table's primitives are exported (mervane.h); this is the
// claim and its state.
#ifndef MERVANE_CFG_SLOTS_H
#define MERVANE_CFG_SLOTS_H

#include "cfg_lock_layout.h"

#include <sys/stat.h>

namespace mervane {

// The two descriptors of the lock file, process-wide (defined in
// cfg_lockdlck.cc).
extern int local_lockfd;
extern int local_lockfda;

// Opens the lock file safely: never through a symbolic link, close-on-exec,
// and only when it is a regular file with no other name (not a hard link).
// Read-write, created when missing (with the owner, group and permission
// bits of `store` when given, else 0644), or read-only where read-write is
// refused.  Returns the descriptor, or -1 with errno set (ELOOP for a
// symbolic link, EINVAL for a file that is not regular, EMLINK for a file
// with more than one link).
int cfg_open_lock_file(const struct stat *store);

// Claims a free slot for this process.
void cfg_enterpid();
// Frees the slot this process claimed (its word set to 0, its lock
// released), once the daemon it was a client of has gone: a whole-file lock
// of the lock file (which a process may take for a device store) would
// otherwise wait for this process to end.
void cfg_leave_slot();

} // namespace mervane

#endif
