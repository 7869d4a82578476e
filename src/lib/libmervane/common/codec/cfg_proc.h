// codec/cfg_proc.h - what /proc and the kernel's socket diagnostics tell about
// another process of the host (Linux): which process holds a UDP socket
// bound to an address and port, and whether a process still runs.  The lock
// daemon asks it of its clients (does the sender of a request hold the
// socket it came from), the daemon client asks it of the daemon (does the
// process the pid file names hold the daemon's socket).
#ifndef MERVANE_CODEC_PROC_QUERY_H
#define MERVANE_CODEC_PROC_QUERY_H

#include <netinet/in.h>
#include <sys/types.h>
#include <vector>

namespace mervane {

// An IPv4 UDP socket bound to a port: its inode and the user who made it.
struct udp_bound_socket {
    unsigned long inode = 0;
    uid_t uid = 0;
};

// The IPv4 UDP sockets bound to the port of `at` (on any local address or on
// the address of `at`), from the kernel's socket diagnostics, or from
// /proc/net/udp where those are not available.
std::vector<udp_bound_socket> udp_sockets_bound(const sockaddr_in &at);
// Their inodes only.
std::vector<unsigned long> udp_socket_inodes(const sockaddr_in &at);
// The two sources.  The socket diagnostics give false when the kernel does
// not offer them for UDP (or the question fails).
bool udp_sockets_bound_by_diag(const sockaddr_in &at, std::vector<udp_bound_socket> &found);
std::vector<udp_bound_socket> udp_sockets_bound_by_proc(const sockaddr_in &at);

// A socket among a process's descriptors: its inode and descriptor number.
struct process_socket {
    unsigned long inode = 0; // 0: none found
    int fd = -1;
};

// The first of the inodes that is one of the process's descriptors (a link
// "socket:[inode]" in /proc/PID/fd).  `readable`, when given, tells whether
// the process's descriptors could be read at all (another user's process
// hides them).
process_socket process_socket_among(pid_t pid, const std::vector<unsigned long> &inodes,
                                    bool *readable = nullptr);

// Whether descriptor fd of the process is still the socket with that inode.
bool process_holds_socket(pid_t pid, const process_socket &s);

// Whether the datagram from `from` was sent by a socket that process `pid`
// holds: the check that a request names its own sender.
bool sender_owns_socket(pid_t pid, const sockaddr_in &from);

// The same check, remembering the socket found for each sending address.
// Finding the socket asks the kernel's UDP socket table, so a later
// request from the same address and pid only checks that the process still
// holds that socket (one descriptor link): while it is open nobody else can
// be bound to its port, and no other process can be the one holding it.
class sender_check {
  public:
    struct verdict {
        bool genuine = false;              // the named process holds the socket
        unsigned long long start_time = 0; // of the named process; 0: it has ended
        process_socket socket{};           // the socket found, when genuine
    };
    verdict check(pid_t pid, const sockaddr_in &from);

  private:
    struct known_sender {
        in_addr_t addr;
        in_port_t port;
        pid_t pid;
        unsigned long long start_time;
        process_socket socket;
    };
    static constexpr size_t kMaxKnown = 4096;
    std::vector<known_sender> known_;
};

// The start time of a running process (clock ticks after boot, from
// /proc/PID/stat), or 0 when there is no such process or it has ended and
// waits to be reaped.  Together with the id it names one process.
unsigned long long process_start_time(pid_t pid);

// The effective user id of a process (from /proc/PID/status); false when it
// cannot be read.
bool process_effective_uid(pid_t pid, uid_t &uid);

} // namespace mervane

#endif
