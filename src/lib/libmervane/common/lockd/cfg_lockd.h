// lockd/cfg_lockd.h - the lock-daemon client: detection of tarvold, its socket,
// the lock requests and holder questions, the re-made client of a child
// after fork, and the release of a daemon lock at exit.
#ifndef MERVANE_LOCKD_CLIENT_H
#define MERVANE_LOCKD_CLIENT_H

#include "lockd/cfg_lockd_proto.h"

#include <sys/types.h>

namespace mervane {

// Whether the process takes its locks through the lock daemon: set by
// cfg_open from cfg_lockd_init, cleared when the daemon has gone.
extern int cfg_lockd;
// Client state, process-wide (defined in lockd/cfg_lockdmsg.cc, like cfg_lockd).
extern int lock_soc;
extern pid_t socket_pid;
extern int locked;
extern int initdone;
extern int initresult;
extern pid_t lockd_pid; // the daemon that detection found

int cfg_lockd_init();
// Lock requests: 1 once granted; 0 with errno ENOLCK when the daemon has
// gone (the process then uses record locks, cfg_lockd is 0), or EINTR when
// a signal ended the wait (the caller then withdraws the request).
int cfg_lockd_rdlock();
int cfg_lockd_wrlock();
// A request of type LOCKD_READ_LOCK or LOCKD_WRITE_LOCK; unless
// `interruptible`, a signal does not end the wait for its grant.  As
// cfg_lockd_rdlock otherwise.  Unless `queue`, the daemon is asked to grant
// it at once or not at all (LOCKD_NO_QUEUE): 0 with errno EAGAIN when it
// would have waited, or when no answer came within a short while (a daemon
// that queues such a request all the same); the caller then withdraws it.
int cfg_lockd_request(int32_t type, bool interruptible, bool queue = true);
void cfg_lockd_unlock();
// The lock holder's mode word (1 read, 2 write) and pid; 0 when the question
// failed, had no answer within a few seconds, or found the daemon gone.
int cfg_lockedby(pid_t *pid);
// Asks the daemon to log its table (cfg_lockd_stat); never answered.
void cfg_lockd_ask_status();
int cfg_lockd_socket();
void cfg_lockd_reinit();
void cfg_atexit();

} // namespace mervane

#endif
