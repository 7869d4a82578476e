// cfg_lockdmsg.cc - client of the lock daemon.
//
// When the daemon runs, every whole-store lock is a request datagram to it:
// 12 bytes (type, pid, spare) in host byte order, over UDP to "localhost".
// A lock request returns once the daemon's grant has arrived; unlock and
// status requests are not answered.  The client detects the daemon once per
// process (its pid file names a live process), claims a slot in the lock
// file, makes one socket, and after fork makes a new socket and claims a
// new slot in the child before its first request.
//
// A wait for an answer also watches the daemon: once a second it checks that
// the process detection found still runs, and a refusal of a datagram by
// the daemon's port (nobody listens there) ends the wait at once.  A daemon
// that has gone grants nothing any more, so the wait ends with ENOLCK and
// the process goes on with record locks (the lock front end takes one for
// the request that found the daemon gone).
#include "cfg_private.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mervane {

// Process-wide client state.
uint16_t server_port = 0;   // the daemon's port, network byte order
int pf_inet = PF_INET;      // protocol family of the socket
int lock_soc = 0;           // the client socket; 0 before the first
pid_t socket_pid = 0;       // the process that made lock_soc
struct sockaddr_in server;  // the daemon's address and port
struct sockaddr_in clientaddr; // the local address lock_soc is bound to
int locked = 0;             // a lock request was sent and no unlock since
int initdone = 0;           // detection has run in this process
int initresult = 0;         // the client is usable
pid_t lockd_pid = 0;        // the daemon's process id, as detection found it
bool lockd_by_root = false; // root wrote the daemon's pid file

namespace {

constexpr const char *kLockdHost = "localhost";

// Waits after a failed receive of the grant wait: 1 ms, doubling up to 1 s.
constexpr long kBackoffFirstMs = 1;
constexpr long kBackoffMaxMs = 1000;
// How often a wait checks that the daemon still runs.
constexpr int kLivenessPeriodMs = 1000;
// How long a lock-holder question waits for its answer.
constexpr int kLockedByWaitMs = 5000;

struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

// The pid file lies in a world-writable directory: it is believed only
// when it is a regular file (never followed through a symbolic link) that
// root or this user owns, that nobody else may write, and that has no
// other name: anyone may make the name a hard link of some root-owned file
// that starts with the id of a live process.
bool pid_file_trusted(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Reads the daemon's process id from its pid file.  Returns 0 when there is
// no trustworthy file or no positive number in it.  `by_root` tells whether
// root owns the file.
pid_t read_daemon_pid(bool &by_root) {
    scoped_fd fd(::open(paths::lockd_pid_file(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return 0;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !pid_file_trusted(st))
        return 0;
    unique_file file(::fdopen(fd.get(), "r"));
    if (!file)
        return 0;
    fd.release(); // the stream closes it now
    int pid = 0;
    if (std::fscanf(file.get(), "%d\n", &pid) != 1 || pid <= 0)
        return 0;
    by_root = st.st_uid == 0;
    return pid;
}

// Fills `server` from the first address of "localhost".
bool look_up_server() {
    struct hostent *host = ::gethostbyname(kLockdHost);
    if (host == nullptr || host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr ||
        host->h_length < static_cast<int>(sizeof server.sin_addr)) {
        std::fprintf(stderr, "Can't find hostent for %s\n", kLockdHost);
        return false;
    }
    std::memset(&server, 0, sizeof server);
    std::memcpy(&server.sin_addr, host->h_addr_list[0], sizeof server.sin_addr);
    server.sin_port = server_port;
    server.sin_family = static_cast<sa_family_t>(host->h_addrtype);
    ::endhostent();
    return true;
}

bool from_server(const struct sockaddr_in &from) {
    return from.sin_family == server.sin_family && from.sin_port == server.sin_port &&
           from.sin_addr.s_addr == server.sin_addr.s_addr;
}

// The first bytes of /proc/PID/NAME, NUL-terminated in buf; empty when the
// file cannot be read (no /proc to ask).
template <size_t N> std::string_view read_proc_text(pid_t pid, const char *name, char (&buf)[N]) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
    const scoped_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return {};
    ssize_t n;
    do {
        n = ::read(fd.get(), buf, N - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return {};
    buf[n] = '\0';
    return {buf, static_cast<size_t>(n)};
}

// Whether the process runs with effective user id `uid`, from the "Uid:"
// line of /proc/PID/status (real, effective, saved, file system).  True
// when it cannot be told (no /proc to ask).
bool runs_as(pid_t pid, uid_t uid) {
    char buf[4096];
    if (read_proc_text(pid, "status", buf).empty())
        return true;
    const char *line = std::strstr(buf, "\nUid:");
    unsigned long real = 0, effective = 0;
    if (line == nullptr || std::sscanf(line + 5, "%lu %lu", &real, &effective) != 2)
        return true;
    return effective == uid;
}

// Alive as detection counts it: signal 0 can be sent, or it is refused
// only for want of permission while root wrote the pid file (a daemon run
// by root serves the other users' processes too; were they to take record
// locks meanwhile, the two kinds of lock would not exclude each other).  A
// zombie, not yet collected by its parent, is not alive.  Nor is a process
// of another user than the one who wrote the pid file: a pid file left by
// a daemon that was killed names an id that any local user may get for a
// process of his own, which would then pass for the daemon while his
// socket holds the daemon's (unprivileged) port.
bool process_alive(pid_t pid, bool by_root) {
    if (pid <= 0)
        return false;
    if (::kill(pid, 0) != 0 && !(errno == EPERM && by_root))
        return false;
    char buf[512];
    const std::string_view stat = read_proc_text(pid, "stat", buf);
    if (stat.empty())
        return true; // no /proc to ask: the signal test decides
    // "pid (name) S ...": the state follows the last ')'.
    const size_t paren = stat.rfind(')');
    if (paren == std::string_view::npos || paren + 2 >= stat.size())
        return true;
    const char state = stat[paren + 2];
    return state != 'Z' && state != 'X' && runs_as(pid, by_root ? 0 : ::geteuid());
}

// Takes every error queued on the socket (ICMP answers to our datagrams)
// and tells whether one was a refusal: nothing listens on the daemon's port.
bool take_refusals() {
    bool refused = false;
    for (;;) {
        char data[sizeof(cfg_lockd_msg)];
        char control[512];
        struct iovec iov {data, sizeof data};
        struct msghdr mh {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        if (::recvmsg(lock_soc, &mh, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            return refused;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR)
                continue;
            struct sock_extended_err ee {};
            std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
            if (ee.ee_errno == ECONNREFUSED)
                refused = true;
        }
    }
}

// Milliseconds of a steady clock, for waits that signals interrupt.
long long now_ms() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The times of one wait for an answer, kept on a clock for the whole wait
// (not counted per poll, nor per datagram): signals that interrupt every
// poll, or datagrams that the wait passes over, arriving sooner than once
// a second, must not postpone the liveness check or the limit.
struct wait_clock {
    long long deadline;   // -1: no limit
    long long next_check; // the next liveness check of the daemon
};

wait_clock start_wait(int limit_ms) {
    const long long now = now_ms();
    return {limit_ms < 0 ? -1 : now + limit_ms, now + kLivenessPeriodMs};
}

// Waits until a datagram can be received.  Returns 0 then; -1 with errno
// ENOLCK when the daemon has gone, or ETIMEDOUT at the wait's deadline.
int wait_for_datagram(wait_clock &w) {
    for (;;) {
        const long long now = now_ms();
        if (now >= w.next_check) {
            if (!process_alive(lockd_pid, lockd_by_root)) {
                errno = ENOLCK;
                return -1;
            }
            w.next_check = now + kLivenessPeriodMs;
        }
        if (w.deadline >= 0 && now >= w.deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        // No socket (a child that could not make its own): poll would pass
        // over it and wait in silence; the receive reports the failure.
        if (lock_soc < 0)
            return 0;
        const long long until = w.deadline >= 0 ? std::min(w.next_check, w.deadline) : w.next_check;
        struct pollfd pfd {lock_soc, POLLIN, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(std::max(until - now, 0LL)));
        if (r < 0 && errno != EINTR)
            return 0; // the receive itself reports the failure
        if (r > 0 && (pfd.revents & POLLERR) != 0 && take_refusals()) {
            errno = ENOLCK;
            return -1;
        }
        if (r > 0 && (pfd.revents & (POLLIN | POLLNVAL)) != 0)
            return 0;
    }
}

// The daemon has gone: its locks are void and it grants no more.  The
// process goes on with record locks; detection is not repeated.  Its
// address is forgotten too, so that no later request (a status request,
// which also runs in record-lock mode) makes a child re-initialise the
// client and so turn daemon mode on again while record locks are held.
void lose_daemon() {
    locked = 0;
    initresult = 0;
    cfg_lockd = 0;
    std::memset(&server, 0, sizeof server);
    cfg_leave_slot();
}

// Drops every datagram already queued on the socket.  No request of this
// process is outstanding then, so none of them answers the request about
// to be sent: a late answer to a holder question that timed out, or a
// second grant, would otherwise be taken for its answer.
void drop_queued_datagrams() {
    if (lock_soc < 0)
        return;
    cfg_lockd_msg msg{};
    while (::recv(lock_soc, &msg, sizeof msg, MSG_DONTWAIT) >= 0) {
    }
}

void send_cmd(int32_t type) {
    const cfg_lockd_msg msg{type, static_cast<int32_t>(::getpid()), 0};
    if (::getpid() != socket_pid)
        cfg_lockd_reinit();
    if (type == LOCKD_READ_LOCK || type == LOCKD_WRITE_LOCK || type == LOCKD_LOCKED_BY)
        drop_queued_datagrams();
    // A refusal still queued belongs to an earlier datagram; the next wait
    // is to see only what this one meets.
    (void)take_refusals();
    ssize_t n;
    int refusals = 0;
    do {
        n = ::sendto(lock_soc, &msg, sizeof msg, 0, reinterpret_cast<const sockaddr *>(&server),
                     sizeof server);
        // A refusal reported here is that of an earlier datagram: send again.
    } while (n < 0 && (errno == EINTR || (errno == ECONNREFUSED && refusals++ == 0)));
    if (n < 0)
        std::perror("send");
}

// Receives one datagram from the daemon; datagrams from anywhere else are
// dropped.  Returns the number of bytes received, or -1: errno ENOLCK when
// the daemon has gone, ETIMEDOUT at the wait's deadline, else the failed
// receive's, which is reported.
ssize_t read_msg(cfg_lockd_msg *msg, wait_clock &w) {
    for (;;) {
        *msg = cfg_lockd_msg{};
        if (wait_for_datagram(w) < 0)
            return -1;
        struct sockaddr_in from {};
        socklen_t from_len = sizeof from;
        ssize_t n;
        do {
            from_len = sizeof from;
            n = ::recvfrom(lock_soc, msg, sizeof *msg, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr *>(&from), &from_len);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN)
            continue; // the datagram announced was taken back
        if (n < 0 && errno == ECONNREFUSED) {
            (void)take_refusals();
            errno = ENOLCK;
            return -1;
        }
        if (n < 0) {
            std::perror("revcfrom");
            return -1;
        }
        if (from_len >= sizeof from && from_server(from))
            return n;
    }
}

void sleep_ms(long ms) {
    struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
    (void)::nanosleep(&ts, nullptr);
}

// Waits for the grant, passing over any other datagram.  A receive that
// keeps failing is retried after a growing pause instead of at once, and
// each failure asks whether the daemon still runs (the failing receive
// never reaches the liveness check of a quiet wait).  Returns false when
// the daemon has gone.
bool read_reply() {
    long backoff_ms = kBackoffFirstMs;
    wait_clock w = start_wait(-1);
    for (;;) {
        cfg_lockd_msg msg{};
        if (read_msg(&msg, w) < 0) {
            if (errno == ENOLCK || !process_alive(lockd_pid, lockd_by_root))
                return false;
            sleep_ms(backoff_ms);
            backoff_ms = std::min(backoff_ms * 2, kBackoffMaxMs);
            continue;
        }
        backoff_ms = kBackoffFirstMs;
        if (msg.type == LOCKD_GRANTED)
            return true;
    }
}

// Sends a lock request and waits for its grant: 1, or 0 with errno ENOLCK
// when the daemon has gone.
int request_lock(int32_t type) {
    send_cmd(type);
    locked = 1;
    if (read_reply())
        return 1;
    lose_daemon();
    errno = ENOLCK;
    return 0;
}

} // namespace

int cfg_lockd_socket() {
    lock_soc = ::socket(pf_inet, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (lock_soc < 0) {
        std::fputs("libcfg: failed to create socket\n", stderr);
        std::perror("socket");
        return -1;
    }
    std::memset(&clientaddr, 0, sizeof clientaddr);
    clientaddr.sin_family = AF_INET;
    clientaddr.sin_addr.s_addr = htonl(INADDR_ANY);
    clientaddr.sin_port = 0;
    if (::bind(lock_soc, reinterpret_cast<const sockaddr *>(&clientaddr), sizeof clientaddr) < 0) {
        std::perror("bind");
        return -1;
    }
    // ICMP answers to our datagrams are queued on the socket: a refusal
    // tells a wait at once that nothing listens on the daemon's port.
    const int on = 1;
    (void)::setsockopt(lock_soc, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    socket_pid = ::getpid();
    return 0;
}

// In a child after fork: a socket of its own and a slot of its own.  The
// lock file descriptors and the daemon's address are the parent's.
void cfg_lockd_reinit() {
    if (lock_soc != 0)
        ::close(lock_soc);
    lock_soc = 0;
    if (cfg_lockd_socket() < 0) {
        initresult = 0;
        return;
    }
    cfg_enterpid();
    initresult = 1;
}

int cfg_lockd_init() {
    if (initdone) {
        if (::getpid() != socket_pid && initresult == 1)
            cfg_lockd_reinit();
        return initresult;
    }
    initdone = 1;
    initresult = 0;

    // Signal 0 tells that the process exists; a daemon that was killed but
    // not yet collected by its parent exists too, and answers nothing.
    bool by_root = false;
    const pid_t daemon_pid = read_daemon_pid(by_root);
    if (!process_alive(daemon_pid, by_root))
        return 0;
    lockd_pid = daemon_pid;
    lockd_by_root = by_root;

    cfg_lfinit();
    cfg_enterpid();
    if (cfg_lockd_socket() < 0)
        return 0;
    server_port = htons(paths::lockd_port());
    if (!look_up_server())
        return 0;
    std::atexit(cfg_atexit);
    initresult = 1;
    return 1;
}

bool cfg_lockd_write_lock_holds() {
    if (process_alive(lockd_pid, lockd_by_root))
        return true;
    // The daemon that detection found has gone.  One started since (a
    // restart) serves the same port and is taken on; it may have granted
    // this lock, or not know of it: ask it who holds the lock.
    bool by_root = false;
    const pid_t successor = read_daemon_pid(by_root);
    if (successor == lockd_pid || !process_alive(successor, by_root)) {
        lose_daemon();
        return false;
    }
    lockd_pid = successor;
    lockd_by_root = by_root;
    pid_t holder = 0;
    const int type = cfg_lockedby(&holder);
    return cfg_lockd != 0 && type == LOCKD_WRITE_LOCK && holder == ::getpid();
}

int cfg_lockd_rdlock() { return request_lock(LOCKD_READ_LOCK); }

int cfg_lockd_wrlock() { return request_lock(LOCKD_WRITE_LOCK); }

void cfg_lockd_unlock() {
    send_cmd(LOCKD_UNLOCK);
    locked = 0;
}

int cfg_lockedby(pid_t *pid) {
    send_cmd(LOCKD_LOCKED_BY);
    cfg_lockd_msg msg{};
    wait_clock w = start_wait(kLockedByWaitMs);
    if (read_msg(&msg, w) < 0) {
        if (errno == ENOLCK)
            lose_daemon();
        return 0;
    }
    *pid = msg.pid;
    return msg.type;
}

void cfg_atexit() {
    if (locked == 1)
        cfg_lockd_unlock();
}

} // namespace mervane

using namespace mervane;

extern "C" void cfg_lockd_stat(void) {
    // Without a detected daemon there is no socket and no address to ask.
    if (server.sin_port == 0)
        return;
    send_cmd(LOCKD_STATUS);
}
