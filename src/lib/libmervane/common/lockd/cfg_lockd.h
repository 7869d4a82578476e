// lockd/cfg_lockd.h - the lock-daemon client: detection of tarvold, its socket,
// the lock requests and holder questions, the re-made client of a child
// after fork, and the release of a daemon lock at exit.
#ifndef MERVANE_LOCKD_CLIENT_H
#define MERVANE_LOCKD_CLIENT_H

#include "lockd/cfg_lockd_proto.h"
#include "codec/cfg_proc.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace mervane {

// The client's process-wide state, one record (cfg_lockd_client).  The
// daemon's address and identity are found once by detection; a child after
// fork keeps them and makes its own socket and slot.
struct cfg_lockd_client_state {
    // Whether the process takes its locks through the lock daemon: set by
    // cfg_lockd_init (cfg_open), cleared when the daemon has gone.
    int uses_daemon = 0;
    int init_done = 0;         // detection has run in this process
    int init_result = 0;       // the client is usable
    int family = PF_INET;      // protocol family of the socket
    int sock = 0;              // the client socket; 0 before the first
    pid_t sock_pid = 0;        // the process that made sock
    int locked = 0;            // a lock request was sent and no unlock since
    sockaddr_in server{};      // the daemon's address and port
    uint16_t server_port = 0;  // the daemon's port, network byte order
    sockaddr_in client_addr{}; // the local address sock is bound to
    // What detection found of the daemon: its process id, whether root
    // wrote its pid file, the start time of its process and the socket it
    // holds (inode 0 when its descriptors cannot be read, for a daemon of
    // another user).
    pid_t daemon_pid = 0;
    bool daemon_by_root = false;
    unsigned long long daemon_start_time = 0;
    process_socket daemon_socket{};
};

// The process's client record (defined in lockd/cfg_lockdmsg.cc).
cfg_lockd_client_state &cfg_lockd_client();

// Whether the process takes its locks through the lock daemon now.
inline bool cfg_lockd_in_use() { return cfg_lockd_client().uses_daemon != 0; }

// Detects the daemon once per process (a child after fork re-makes its
// socket and slot) and sets uses_daemon to the result: 1 when the client is
// usable, else 0.
int cfg_lockd_init();
// Lock requests: 1 once granted; 0 with errno ENOLCK when the daemon has
// gone (the process then uses record locks, uses_daemon is 0), or EINTR when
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
