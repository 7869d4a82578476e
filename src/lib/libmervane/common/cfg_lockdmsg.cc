// cfg_lockdmsg.cc - client of the lock daemon.
#include "cfg_private.h"

namespace mervane {

// Stand-in until the daemon client is built: no daemon is ever detected,
// so every lock is a record lock.
int cfg_lockd_init() { return 0; }
void cfg_lockd_rdlock() {}
void cfg_lockd_wrlock() {}
void cfg_lockd_unlock() {}
int cfg_lockedby(pid_t *) { return 0; }

} // namespace mervane
