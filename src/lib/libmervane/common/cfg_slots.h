// cfg_slots.h - the process slot table in the lock file: each client of
// the lock daemon claims a slot, writes its pid there and holds the slot's
// record lock for its life, so that the daemon can tell which clients
// still run.  The table's primitives are exported (mervane.h); this is the
// claim and its state.
#ifndef MERVANE_CFG_SLOTS_H
#define MERVANE_CFG_SLOTS_H

#include "cfg_lock_layout.h"

namespace mervane {

// The two descriptors of the lock file, process-wide (defined in
// cfg_lockdlck.cc).
extern int local_lockfd;
extern int local_lockfda;

// Claims a free slot for this process.
void cfg_enterpid();
// Frees the slot this process claimed (its word set to 0, its lock
// released), once the daemon it was a client of has gone: a whole-file lock
// of the lock file (which a process may take for a device store) would
// otherwise wait for this process to end.
void cfg_leave_slot();

} // namespace mervane

#endif
