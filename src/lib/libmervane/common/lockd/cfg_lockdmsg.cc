// lockd/cfg_lockdmsg.cc - client of the lock daemon.
//
// When the daemon runs, every whole-store lock is first a request datagram
// to it (and then the record lock under the grant, see lock/cfg_lock.cc): 12
// bytes (type, pid, spare) in host byte order, over UDP to "localhost".  A
// lock request returns once the daemon's grant has arrived; unlock and
// status requests are not answered.  The client detects the daemon once per
// process, claims a slot in the lock file, makes one socket, and after fork
// makes a new socket and claims a new slot in the child before its first
// request.
//
// The daemon is trusted only while the process its pid file names holds
// the UDP socket bound to the daemon's address and port (asked of /proc and
// the kernel's socket table, codec/cfg_proc.h): at detection, and at every
// liveness check of a wait.  A pid file left by a daemon that was killed
// may name a process that got the same id later, and anyone may bind the
// port meanwhile; neither is taken for the daemon.
//
// A wait for an answer also watches the daemon: once a second it checks that
// the daemon is still the one detection found, and a refusal of a datagram
// by the daemon's port (nobody listens there) ends the wait at once.  A
// daemon that has gone grants nothing any more, so the wait ends with
// ENOLCK and the process goes on with record locks alone (every lock it
// holds is a record lock as well, see lock/cfg_lock.cc).  A request left
// without an answer is sent again, the same datagram, first after 150 ms
// and then at growing intervals up to 1 s: a datagram dropped by a full
// receive queue never leaves a client waiting for ever (the daemon takes a
// repeat as the same request).  A signal answers the wait for a grant as
// it answers the wait for a record lock (F_SETLKW): a handler installed
// without SA_RESTART ends it with EINTR, one installed with SA_RESTART
// runs and the wait goes on (poll_answering_signals).
#include "codec/cfg_io.h"
#include "codec/cfg_scoped_fd.h"
#include "lockd/cfg_lockd_proto.h"
#include "lockd/cfg_lockd.h"
#include "filelock/cfg_lockdlck.h"
#include "codec/cfg_paths.h"
#include "base/cfg_process.h"
#include "codec/cfg_proc.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <netdb.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mervane {

namespace {
// Process-wide client state.
cfg_lockd_client_state client;
} // namespace

cfg_lockd_client_state &cfg_lockd_client() { return client; }

namespace {

constexpr const char *kLockdHost = "localhost";

// Waits after a failed receive of the grant wait: 1 ms, doubling up to 1 s.
constexpr long kBackoffFirstMs = 1;
constexpr long kBackoffMaxMs = 1000;
// How often a wait checks that the daemon still runs.
constexpr int kLivenessPeriodMs = 1000;
// How long a lock-holder question waits for its answer.
constexpr int kLockedByWaitMs = 5000;
// How long a request that must not queue waits for its answer (the daemon
// answers at once; the wait covers one resend of a dropped datagram).
constexpr int kNoQueueWaitMs = 400;
// A request without an answer is sent again after this long, doubling up
// to kResendMaxMs.
constexpr long kResendFirstMs = 150;
constexpr long kResendMaxMs = 1000;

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
        host->h_length < static_cast<int>(sizeof client.server.sin_addr)) {
        std::fprintf(stderr, "Can't find hostent for %s\n", kLockdHost);
        return false;
    }
    std::memset(&client.server, 0, sizeof client.server);
    std::memcpy(&client.server.sin_addr, host->h_addr_list[0], sizeof client.server.sin_addr);
    client.server.sin_port = client.server_port;
    client.server.sin_family = static_cast<sa_family_t>(host->h_addrtype);
    ::endhostent();
    return true;
}

bool from_server(const struct sockaddr_in &from) {
    return from.sin_family == client.server.sin_family && from.sin_port == client.server.sin_port &&
           from.sin_addr.s_addr == client.server.sin_addr.s_addr;
}

// Alive as detection counts it: signal 0 can be sent, or it is refused
// only for want of permission while root wrote the pid file (a daemon run
// by root serves the other users' processes too; were they to take record
// locks alone meanwhile, their locks and root's would still exclude each
// other, but they would not queue in the daemon's order).  A zombie, not
// yet collected by its parent, is not alive.  Nor is a process of another
// user than the one who wrote the pid file.  Without /proc nothing can be
// checked, and no daemon is trusted: record locks serve alone.
bool process_alive(pid_t pid, bool by_root) {
    if (pid <= 0)
        return false;
    if (::kill(pid, 0) != 0 && !(errno == EPERM && by_root))
        return false;
    uid_t uid = 0;
    return process_start_time(pid) != 0 && process_effective_uid(pid, uid) &&
           uid == (by_root ? 0 : ::geteuid());
}

// Whether process `pid` holds the socket bound to the daemon's address and
// port (`server`); `found` receives that socket.  The descriptors of
// another user's process cannot be read: for such a process (root's
// daemon, seen by another user) every socket bound there must be one that
// its user made, and it must run as that user.
bool holds_daemon_socket(pid_t pid, bool by_root, process_socket &found) {
    found = {};
    const std::vector<udp_bound_socket> bound = udp_sockets_bound(client.server);
    if (bound.empty())
        return false;
    std::vector<unsigned long> inodes;
    for (const udp_bound_socket &b : bound)
        inodes.push_back(b.inode);
    bool readable = false;
    found = process_socket_among(pid, inodes, &readable);
    if (found.inode != 0)
        return true;
    if (readable)
        return false;
    const uid_t owner = by_root ? 0 : ::geteuid();
    uid_t uid = 0;
    return process_effective_uid(pid, uid) && uid == owner &&
           std::all_of(bound.begin(), bound.end(),
                       [owner](const udp_bound_socket &b) { return b.uid == owner; });
}

// Whether the daemon that detection found is still there: the same process
// (its id and start time), still holding the daemon's socket.
// A check that memory ran short for is no sign that the daemon has gone:
// the wait goes on, and the next check asks again.
bool daemon_still_trusted() {
    try {
        if (!process_alive(client.daemon_pid, client.daemon_by_root) ||
            process_start_time(client.daemon_pid) != client.daemon_start_time)
            return false;
        if (client.daemon_socket.inode != 0)
            return process_holds_socket(client.daemon_pid, client.daemon_socket);
        process_socket found{};
        return holds_daemon_socket(client.daemon_pid, client.daemon_by_root, found);
    } catch (const std::bad_alloc &) {
        return true;
    }
}

// Takes every error queued on the socket (ICMP answers to our datagrams)
// and tells whether one was a refusal: nothing listens on the daemon's port.
bool take_refusals() {
    bool refused = false;
    for (;;) {
        char data[sizeof(cfg_lockd_msg)];
        char control[512];
        iovec iov{data, sizeof data};
        struct msghdr mh {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        if (::recvmsg(client.sock, &mh, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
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

// Whether a signal has a handler installed without SA_RESTART: one that
// ends a wait for a record lock (F_SETLKW) with EINTR.  One installed with
// SA_RESTART lets that wait go on; the default action and SIG_IGN end no
// wait (or end the process).
bool handler_ends_waits(int sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0)
        return false;
    const bool handled = (sa.sa_flags & SA_SIGINFO) != 0
                             ? sa.sa_sigaction != nullptr
                             : sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
    return handled && (sa.sa_flags & SA_RESTART) == 0;
}

// One poll of an interruptible wait, answering signals as F_SETLKW does:
// a poll itself is never restarted after a handler, whatever its flags.
// The signals the caller lets through are held back during the poll and
// watched through a signalfd polled beside `fds`; once the poll returns
// they reach their handlers, and the result is -1 with EINTR only when
// one of them has a handler installed without SA_RESTART.  Else it is the
// poll's result (0 when only signals came: the wait goes on).  Without a
// signalfd (no descriptor left) it is a plain poll.
int poll_answering_signals(pollfd *fds, nfds_t count, int timeout_ms) {
    constexpr nfds_t kMaxFds = 4;
    sigset_t all, caller;
    sigfillset(&all);
    if (count >= kMaxFds || ::pthread_sigmask(SIG_BLOCK, &all, &caller) != 0)
        return ::poll(fds, count, timeout_ms);
    sigset_t watched;
    sigfillset(&watched);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&caller, sig) == 1)
            sigdelset(&watched, sig);
    const scoped_fd signals(::signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC));
    if (signals.get() < 0) {
        (void)::pthread_sigmask(SIG_SETMASK, &caller, nullptr);
        return ::poll(fds, count, timeout_ms);
    }
    pollfd with_signals[kMaxFds];
    std::copy(fds, fds + count, with_signals);
    with_signals[count] = {signals.get(), POLLIN, 0};
    int r = ::poll(with_signals, count + 1, timeout_ms);
    bool interrupted = false;
    keeping_errno([&] {
        if (r > 0 && (with_signals[count].revents & POLLIN) != 0) {
            --r;
            sigset_t pending;
            sigemptyset(&pending);
            (void)::sigpending(&pending);
            for (int sig = 1; sig < NSIG; ++sig)
                if (sigismember(&pending, sig) == 1 && sigismember(&watched, sig) == 1 &&
                    handler_ends_waits(sig))
                    interrupted = true;
        }
        // The signals held back reach their handlers as this returns.
        (void)::pthread_sigmask(SIG_SETMASK, &caller, nullptr);
    });
    for (nfds_t i = 0; i < count; ++i)
        fds[i].revents = with_signals[i].revents;
    if (interrupted) {
        errno = EINTR;
        return -1;
    }
    return r;
}

// Milliseconds of a steady clock, for waits that signals interrupt.
long long now_ms() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The times of one wait for an answer, kept on a clock for the whole wait
// (not counted per poll, nor per datagram): datagrams that the wait passes
// over, or signals that interrupt a holder question's polls, must not
// postpone the liveness check, the resend or the limit.
struct wait_clock {
    long long deadline;    // -1: no limit
    long long next_check;  // the next liveness check of the daemon
    long long next_resend; // when the request is sent again
    long resend_ms;        // the interval after that
    int32_t request;       // the type of the request awaiting its answer
    bool interruptible;    // a signal ends the wait (EINTR), as it ends F_SETLKW
    int32_t spare = 0;     // the request's spare word (LOCKD_NO_QUEUE)
};

wait_clock start_wait(int32_t request, int limit_ms, bool interruptible, int32_t spare = 0) {
    const long long now = now_ms();
    return {limit_ms < 0 ? -1 : now + limit_ms,
            now + kLivenessPeriodMs,
            now + kResendFirstMs,
            kResendFirstMs,
            request,
            interruptible,
            spare};
}

// Sends one request datagram, repeating the send while a signal interrupts
// it.  A refusal reported here is that of an earlier datagram: send again.
void send_request(int32_t type, int32_t spare = 0) {
    const cfg_lockd_msg msg{type, static_cast<int32_t>(cfg_process_id()), spare};
    const auto send = [&] {
        return retry_on_eintr([&] {
            return ::sendto(client.sock, &msg, sizeof msg, 0,
                            reinterpret_cast<const sockaddr *>(&client.server),
                            sizeof client.server);
        });
    };
    ssize_t n = send();
    if (n < 0 && errno == ECONNREFUSED)
        n = send();
    if (n < 0)
        std::perror("send");
}

// Waits until a datagram can be received, sending the request again when
// its time comes.  Returns 0 then; -1 with errno ENOLCK when the daemon has
// gone, ETIMEDOUT at the wait's deadline, EINTR when a signal whose handler
// was installed without SA_RESTART ended an interruptible wait (after one
// with SA_RESTART the wait goes on, see poll_answering_signals).
int wait_for_datagram(wait_clock &w) {
    for (;;) {
        long long now = now_ms();
        if (now >= w.next_check) {
            if (!daemon_still_trusted()) {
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
        if (client.sock < 0)
            return 0;
        if (now >= w.next_resend) {
            send_request(w.request, w.spare);
            w.resend_ms = std::min(w.resend_ms * 2, kResendMaxMs);
            w.next_resend = now + w.resend_ms;
        }
        long long until = std::min(w.next_check, w.next_resend);
        if (w.deadline >= 0)
            until = std::min(until, w.deadline);
        pollfd pfd{client.sock, POLLIN, 0};
        const int timeout = static_cast<int>(std::max(until - now, 0LL));
        const int r =
            w.interruptible ? poll_answering_signals(&pfd, 1, timeout) : ::poll(&pfd, 1, timeout);
        if (r < 0 && errno == EINTR) {
            if (w.interruptible)
                return -1;
            continue;
        }
        if (r < 0)
            return 0; // the receive itself reports the failure
        if (r > 0 && (pfd.revents & POLLERR) != 0 && take_refusals()) {
            errno = ENOLCK;
            return -1;
        }
        if (r > 0 && (pfd.revents & (POLLIN | POLLNVAL)) != 0)
            return 0;
    }
}

// The daemon has gone: it grants no more.  The process goes on with record
// locks alone (those it holds stay, and with them its locks); detection is
// not repeated.  Its address is forgotten too, so that no later request (a
// status request, which also runs in record-lock mode) makes a child
// re-initialise the client and so turn daemon mode on again.
void lose_daemon() {
    // A daemon started since on the same port may have taken this process's
    // last request: it is withdrawn, so that it does not hold or queue for
    // a process that no longer speaks to it.
    if (client.sock > 0 && client.sock_pid == cfg_process_id() && client.server.sin_port != 0) {
        const cfg_lockd_msg msg{LOCKD_UNLOCK, static_cast<int32_t>(cfg_process_id()), 0};
        (void)::sendto(client.sock, &msg, sizeof msg, MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr *>(&client.server), sizeof client.server);
    }
    client.locked = 0;
    client.init_result = 0;
    client.uses_daemon = 0;
    std::memset(&client.server, 0, sizeof client.server);
    cfg_leave_slot();
}

// Drops every datagram already queued on the socket.  No request of this
// process is outstanding then, so none of them answers the request about
// to be sent: a late answer to a holder question that timed out, or the
// grant of a repeated request, would otherwise be taken for its answer.
void drop_queued_datagrams() {
    if (client.sock < 0)
        return;
    cfg_lockd_msg msg{};
    while (::recv(client.sock, &msg, sizeof msg, MSG_DONTWAIT) >= 0) {
    }
}

void send_cmd(int32_t type, int32_t spare = 0) {
    if (cfg_process_id() != client.sock_pid)
        cfg_lockd_reinit();
    if (type == LOCKD_READ_LOCK || type == LOCKD_WRITE_LOCK || type == LOCKD_LOCKED_BY)
        drop_queued_datagrams();
    // A refusal still queued belongs to an earlier datagram; the next wait
    // is to see only what this one meets.
    (void)take_refusals();
    send_request(type, spare);
}

// Receives one datagram from the daemon; datagrams from anywhere else are
// dropped.  Returns the number of bytes received, or -1: errno ENOLCK when
// the daemon has gone, ETIMEDOUT at the wait's deadline, EINTR when a
// signal ended the wait, else the failed receive's, which is reported.
ssize_t read_msg(cfg_lockd_msg *msg, wait_clock &w) {
    for (;;) {
        *msg = cfg_lockd_msg{};
        if (wait_for_datagram(w) < 0)
            return -1;
        struct sockaddr_in from {};
        socklen_t from_len = sizeof from;
        const ssize_t n = retry_on_eintr([&] {
            from_len = sizeof from;
            return ::recvfrom(client.sock, msg, sizeof *msg, MSG_DONTWAIT,
                              reinterpret_cast<sockaddr *>(&from), &from_len);
        });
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
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    (void)::nanosleep(&ts, nullptr);
}

// Waits for the grant of the request just sent, passing over any other
// datagram.  A receive that keeps failing is retried after a growing pause
// instead of at once, and each failure asks whether the daemon is still
// there (the failing receive never reaches the liveness check of a quiet
// wait).  Returns false with errno ENOLCK when the daemon has gone, EINTR
// when a signal ended an interruptible wait.
bool read_reply(int32_t type, bool interruptible) {
    long backoff_ms = kBackoffFirstMs;
    wait_clock w = start_wait(type, -1, interruptible);
    for (;;) {
        cfg_lockd_msg msg{};
        if (read_msg(&msg, w) < 0) {
            if (errno == EINTR)
                return false;
            if (errno == ENOLCK || !daemon_still_trusted()) {
                errno = ENOLCK;
                return false;
            }
            sleep_ms(backoff_ms);
            backoff_ms = std::min(backoff_ms * 2, kBackoffMaxMs);
            continue;
        }
        backoff_ms = kBackoffFirstMs;
        if (msg.type == LOCKD_GRANTED)
            return true;
    }
}

// Waits for the answer to a request marked LOCKD_NO_QUEUE: true at its
// grant; false with errno EAGAIN when the daemon answered that it would
// have waited, or nothing came within kNoQueueWaitMs; ENOLCK when the
// daemon has gone, EINTR as read_reply.
bool read_no_queue_reply(int32_t type, bool interruptible) {
    wait_clock w = start_wait(type, kNoQueueWaitMs, interruptible, LOCKD_NO_QUEUE);
    for (;;) {
        cfg_lockd_msg msg{};
        if (read_msg(&msg, w) < 0) {
            if (errno == ETIMEDOUT)
                errno = EAGAIN;
            else if (errno != EINTR && errno != ENOLCK)
                errno = daemon_still_trusted() ? EAGAIN : ENOLCK;
            return false;
        }
        if (msg.type == LOCKD_GRANTED)
            return true;
        if (msg.type == LOCKD_WOULD_WAIT) {
            errno = EAGAIN;
            return false;
        }
    }
}

} // namespace

int cfg_lockd_request(int32_t type, bool interruptible, bool queue) {
    if (type != LOCKD_READ_LOCK && type != LOCKD_WRITE_LOCK) {
        cfg_lockd_unlock();
        return 1;
    }
    send_cmd(type, queue ? 0 : LOCKD_NO_QUEUE);
    client.locked = 1;
    if (queue ? read_reply(type, interruptible) : read_no_queue_reply(type, interruptible))
        return 1;
    if (errno == EINTR || errno == EAGAIN)
        return 0; // still a client: the caller withdraws the request
    lose_daemon();
    errno = ENOLCK;
    return 0;
}

int cfg_lockd_socket() {
    client.sock = ::socket(client.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (client.sock < 0) {
        std::fputs("libcfg: failed to create socket\n", stderr);
        std::perror("socket");
        return -1;
    }
    std::memset(&client.client_addr, 0, sizeof client.client_addr);
    client.client_addr.sin_family = AF_INET;
    client.client_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    client.client_addr.sin_port = 0;
    if (::bind(client.sock, reinterpret_cast<const sockaddr *>(&client.client_addr),
               sizeof client.client_addr) < 0) {
        std::perror("bind");
        return -1;
    }
    // ICMP answers to our datagrams are queued on the socket: a refusal
    // tells a wait at once that nothing listens on the daemon's port.
    const int on = 1;
    (void)::setsockopt(client.sock, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    client.sock_pid = cfg_process_id();
    return 0;
}

// In a child after fork: a socket of its own and a slot of its own.  The
// lock file descriptors and the daemon's address are the parent's.
void cfg_lockd_reinit() {
    if (client.sock != 0)
        ::close(client.sock);
    client.sock = 0;
    if (cfg_lockd_socket() < 0) {
        client.init_result = 0;
        return;
    }
    cfg_enterpid();
    client.init_result = 1;
}

namespace {

// Detection and the client's start, or its re-made socket and slot in a
// child: 1 when the client is usable.
int start_client() {
    if (client.init_done) {
        if (cfg_process_id() != client.sock_pid && client.init_result == 1)
            cfg_lockd_reinit();
        return client.init_result;
    }
    client.init_done = 1;
    client.init_result = 0;

    // The pid file names a process of root or of this user that runs, and
    // that process holds the socket bound to the daemon's address and port.
    // Detection that runs out of memory has found nothing: the next open
    // detects again.
    bool by_root = false;
    const pid_t daemon_pid = read_daemon_pid(by_root);
    process_socket socket{};
    unsigned long long start = 0;
    try {
        if (!process_alive(daemon_pid, by_root))
            return 0;
        client.server_port = htons(paths::lockd_port());
        if (!look_up_server())
            return 0;
        start = process_start_time(daemon_pid);
        if (!holds_daemon_socket(daemon_pid, by_root, socket)) {
            std::memset(&client.server, 0, sizeof client.server);
            return 0;
        }
    } catch (...) {
        std::memset(&client.server, 0, sizeof client.server);
        client.init_done = 0;
        throw;
    }
    client.daemon_pid = daemon_pid;
    client.daemon_by_root = by_root;
    client.daemon_start_time = start;
    client.daemon_socket = socket;

    cfg_slot_table_open();
    cfg_enterpid();
    if (cfg_lockd_socket() < 0) {
        std::memset(&client.server, 0, sizeof client.server); // no request goes out
        return 0;
    }
    std::atexit(cfg_atexit);
    client.init_result = 1;
    return 1;
}

} // namespace

int cfg_lockd_init() {
    const int usable = start_client();
    client.uses_daemon = usable;
    return usable;
}

int cfg_lockd_rdlock() { return cfg_lockd_request(LOCKD_READ_LOCK, true); }

int cfg_lockd_wrlock() { return cfg_lockd_request(LOCKD_WRITE_LOCK, true); }

void cfg_lockd_unlock() {
    send_cmd(LOCKD_UNLOCK);
    client.locked = 0;
}

int cfg_lockedby(pid_t *pid) {
    send_cmd(LOCKD_LOCKED_BY);
    cfg_lockd_msg msg{};
    wait_clock w = start_wait(LOCKD_LOCKED_BY, kLockedByWaitMs, false);
    // A grant or a would-wait never answers the question: one that arrives
    // now is the late second answer of a repeated lock request, passed over
    // like the ones queued before the question was sent.
    do {
        if (read_msg(&msg, w) < 0) {
            if (errno == ENOLCK)
                lose_daemon();
            return 0;
        }
    } while (msg.type == LOCKD_GRANTED || msg.type == LOCKD_WOULD_WAIT);
    *pid = msg.pid;
    return msg.type;
}

void cfg_atexit() {
    if (client.locked == 1)
        cfg_lockd_unlock();
}

void cfg_lockd_ask_status() {
    // Without a detected daemon there is no socket and no address to ask.
    if (client.server.sin_port == 0)
        return;
    send_cmd(LOCKD_STATUS);
}

} // namespace mervane
