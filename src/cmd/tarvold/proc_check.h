// proc_check.h - what the lock daemon learns about its clients from /proc.
#ifndef TARVOLD_PROC_CHECK_H
#define TARVOLD_PROC_CHECK_H

#include <netinet/in.h>
#include <sys/types.h>
#include <vector>

namespace tarvold {

// The inodes of the IPv4 UDP sockets bound to the source port of `from`
// (on any local address or on the address of `from`), from /proc/net/udp.
std::vector<unsigned long> udp_socket_inodes(const sockaddr_in &from);

// Whether one of the process's descriptors is the socket with that inode
// (a link "socket:[inode]" in /proc/PID/fd).
bool process_has_socket(pid_t pid, const std::vector<unsigned long> &inodes);

// Whether the datagram from `from` was sent by a socket that process `pid`
// holds: the check that a request names its own sender.
bool sender_owns_socket(pid_t pid, const sockaddr_in &from);

// The start time of a running process (clock ticks after boot, from
// /proc/PID/stat), or 0 when there is no such process or it has ended and
// waits to be reaped.  Together with the id it names one process.
unsigned long long process_start_time(pid_t pid);

} // namespace tarvold

#endif
