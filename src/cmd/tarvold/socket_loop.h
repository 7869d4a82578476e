// socket_loop.h - tarvold's loop: the daemon's socket, the clients' ends
// and the stop signals in one epoll set, the liveness checks and the slot
// table's tidy between them.
#ifndef TARVOLD_SOCKET_LOOP_H
#define TARVOLD_SOCKET_LOOP_H

namespace tarvold {

// Serves the lock through `sock` until a stop signal, read from `sigfd`,
// ends it (after the grace for the holders and waiters), or epoll fails.
// `epfd` already watches `sock` and `sigfd`.
void serve(int sock, int epfd, int sigfd);

} // namespace tarvold

#endif
