// base/cfg_process.h - the one fork check of the library.  Record locks, the
// daemon's lock, the daemon client's socket and slot, and the cluster
// lease all belong to a process, and a child after fork inherits copies of
// the records that describe them but none of the locks.  Each layer that
// keeps such a record notes the process id it was made in and compares it
// with cfg_process_id(); a layer that must let go of something in the child
// at once (a connection the parent's lock depends on) registers a hook.
#ifndef MERVANE_BASE_PROCESS_ID_H
#define MERVANE_BASE_PROCESS_ID_H

#include <sys/types.h>

namespace mervane {

// This process's id.  Cached, and refreshed in the child of every fork
// (a fork handler), so that the check costs no system call.
pid_t cfg_process_id();

// Runs `hook` in the child of every later fork, before fork returns there,
// after the process id is refreshed; hooks run in the order registered.
// Registering the same hook twice runs it once.
void cfg_at_fork_child(void (*hook)());

} // namespace mervane

#endif
