// tarvold - lock daemon of the mervane configuration store.
//
// Grants the whole-store read and write locks to the processes of this host
// over UDP on 127.0.0.1 (12-byte datagrams of three host-order words: type,
// pid, spare).  Every request must come from a socket that the process it
// names holds; the locks of a process that ends are released within a
// second.
#include "cfg_private.h"
#include "lock_table.h"
#include "proc_check.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace tarvold {
namespace {

using mervane::cfg_lockd_msg;
using mervane::LOCKD_GRANTED;
using mervane::LOCKD_LOCKED_BY;
using mervane::LOCKD_READ_LOCK;
using mervane::LOCKD_STATUS;
using mervane::LOCKD_UNLOCK;
using mervane::LOCKD_WRITE_LOCK;

// How often the clients in the table are checked for life, and how often
// the slot table is tidied.
constexpr std::chrono::milliseconds kLivenessInterval{200};
constexpr std::chrono::milliseconds kSlotTidyInterval{1000};
// How long a stop signal waits for the processes that hold or wait for the
// lock: a waiting client is answered by nobody once the daemon has gone.
constexpr std::chrono::seconds kStopGrace{10};
// Refused requests are logged one by one only up to this many a period:
// any local user can send them as fast as the socket takes them, and the
// log must neither fill the disk nor drown what else the daemon reports.
constexpr int kRefusalLogBurst = 20;
constexpr std::chrono::seconds kRefusalLogPeriod{10};

bool foreground = false;

__attribute__((format(printf, 2, 3))) void log_msg(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (foreground) {
        std::fputs("tarvold: ", stderr);
        std::vfprintf(stderr, fmt, ap);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    } else {
        ::vsyslog(priority, fmt, ap);
    }
    va_end(ap);
}

void print_usage(FILE *out) {
    std::fprintf(out,
                 "Usage: tarvold [-f]\n"
                 "\n"
                 "Lock daemon of the mervane configuration store: grants the whole-store\n"
                 "read and write locks to the processes of this host.\n"
                 "\n"
                 "  -f      stay in the foreground and log to standard error; without it\n"
                 "          tarvold detaches from the terminal and logs through syslog\n"
                 "  --help  show this text and exit\n"
                 "\n"
                 "tarvold listens on UDP 127.0.0.1 port %u only, and refuses to start when\n"
                 "another instance runs.  It writes its process id to %s\n"
                 "(decimal, newline, mode 0644, replacing the file atomically and never\n"
                 "through a symbolic link) and removes it on SIGTERM or SIGINT.\n"
                 "\n"
                 "Read locks are shared and the write lock is exclusive, per process;\n"
                 "requests are served in order of arrival, so no writer starves.  A request\n"
                 "is accepted only from a socket that the process it names holds; refused\n"
                 "requests are not answered and are logged (at most 20 lines in 10 seconds,\n"
                 "then a count of the others).  The locks of a process that ends\n"
                 "are released within a second.  A status request writes the lock table to\n"
                 "the log.  On SIGTERM or SIGINT, while processes hold or wait for the lock,\n"
                 "tarvold goes on serving them for up to 10 seconds; a second signal stops\n"
                 "it at once.\n",
                 static_cast<unsigned>(mervane::paths::lockd_port()),
                 mervane::paths::lockd_pid_file());
}

std::string address_text(const sockaddr_in &a) {
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// ---------------------------------------------------------------------------
// Pid file
// ---------------------------------------------------------------------------

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Writes the pid file through a new file in the same directory renamed over
// the name: a reader sees the old or the new content, never a part, and a
// symbolic link at the name is replaced, not followed.
bool write_pid_file(const char *path) {
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string text = std::to_string(::getpid()) + "\n";
    bool ok = ::fchmod(fd, 0644) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path) == 0;
    if (!ok) {
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
    }
    return ok;
}

// Removes the pid file when it still names this process.
void remove_pid_file(const char *path) {
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    char buf[32] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n > 0 && std::strtol(buf, nullptr, 10) == ::getpid())
        ::unlink(path);
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

// Room for the requests of this many clients asking at the same moment.  A
// request dropped because the receive queue is full is never sent again:
// its client would wait for its grant for ever.  The system's default queue
// holds only a few hundred datagrams.
constexpr int kReceiveQueueBytes = 4 << 20;

// The daemon's socket on 127.0.0.1 only.  -1 with errno set on failure.
int open_daemon_socket(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // Beyond the system's limit only with privilege; the limit otherwise.
    const int queue = kReceiveQueueBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Closes every descriptor above standard error that the daemon inherited
// from whoever started it, but `keep_a` and `keep_b`: a detached daemon
// runs for the life of the host and must not hold the starter's files,
// pipes or sockets open all that time.
void close_inherited_descriptors(int keep_a, int keep_b) {
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return;
    std::vector<int> inherited;
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == keep_a ||
            fd == keep_b || fd == ::dirfd(dir))
            continue;
        inherited.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    for (const int fd : inherited)
        ::close(fd);
}

// Detaches from the terminal.  The starting process stays until the daemon
// reports through `ready` whether it came up, and exits with that status.
// Returns the write end of the report pipe in the daemon; `sock` and it are
// the only descriptors above standard error that the daemon keeps.
int detach(int sock) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        std::perror("tarvold: pipe");
        std::exit(1);
    }
    pid_t first = ::fork();
    if (first < 0) {
        std::perror("tarvold: fork");
        std::exit(1);
    }
    if (first > 0) {
        // The report: '1' when up, else '0' and the reason, which goes to
        // the terminal too (the log may be nowhere an administrator looks).
        ::close(ready[1]);
        std::string report;
        char buf[512];
        for (;;) {
            const ssize_t n = ::read(ready[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            report.append(buf, static_cast<size_t>(n));
        }
        int ignored = 0;
        ::waitpid(first, &ignored, 0);
        if (report.starts_with('1'))
            std::_Exit(0);
        if (report.size() > 1)
            std::fprintf(stderr, "tarvold: %s\n", report.c_str() + 1);
        else
            std::fputs("tarvold: the daemon did not start\n", stderr);
        std::_Exit(1);
    }
    ::close(ready[0]);
    ::setsid();
    pid_t second = ::fork();
    if (second < 0)
        std::_Exit(1);
    if (second > 0)
        std::_Exit(0);
    if (::chdir("/") != 0)
        std::_Exit(1);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO)
            ::close(null);
    }
    close_inherited_descriptors(sock, ready[1]);
    ::openlog("tarvold", LOG_PID, LOG_DAEMON);
    return ready[1];
}

// Tells the starting process whether the daemon is up, and if not why.
void report_ready(int fd, bool ok, const std::string &why = {}) {
    if (fd < 0)
        return;
    const std::string report = (ok ? "1" : "0") + why;
    write_all(fd, report);
    ::close(fd);
}

// ---------------------------------------------------------------------------
// The running daemon
// ---------------------------------------------------------------------------

class lock_server {
  public:
    explicit lock_server(int sock) : sock_(sock) {}

    void on_datagram(const cfg_lockd_msg &msg, ssize_t size, const sockaddr_in &from);
    void check_clients();
    // Logs how many refusals went unlogged in a period that has ended.
    void report_unlogged_refusals();
    void tidy_slots();
    // No process holds or waits for the lock.
    bool idle() const { return table_.holders().empty() && table_.waiting().empty(); }
    std::string describe() const { return table_.describe(); }

  private:
    void send_msg(const client &to, int32_t type, int32_t pid);
    void release_ended(pid_t pid);
    void grant(const std::vector<client> &granted);
    void log_refusal(int32_t type, pid_t pid, const sockaddr_in &from);

    int sock_;
    lock_table table_;
    sender_check senders_;
    std::chrono::steady_clock::time_point refusal_period_start_{};
    int refusals_logged_ = 0;   // in the present period
    long refusals_unlogged_ = 0; // in the present period
};

void lock_server::log_refusal(int32_t type, pid_t pid, const sockaddr_in &from) {
    report_unlogged_refusals();
    if (refusals_logged_ == 0)
        refusal_period_start_ = std::chrono::steady_clock::now();
    if (refusals_logged_ >= kRefusalLogBurst) {
        ++refusals_unlogged_;
        return;
    }
    ++refusals_logged_;
    log_msg(LOG_WARNING, "refused request %d naming pid %d from %s: not that process's socket",
            static_cast<int>(type), static_cast<int>(pid), address_text(from).c_str());
}

void lock_server::report_unlogged_refusals() {
    if (refusals_logged_ == 0 ||
        std::chrono::steady_clock::now() - refusal_period_start_ < kRefusalLogPeriod)
        return;
    if (refusals_unlogged_ > 0)
        log_msg(LOG_WARNING, "%ld more requests refused in %d s were not logged one by one",
                refusals_unlogged_, static_cast<int>(kRefusalLogPeriod.count()));
    refusals_logged_ = 0;
    refusals_unlogged_ = 0;
}

void lock_server::send_msg(const client &to, int32_t type, int32_t pid) {
    const cfg_lockd_msg msg{type, pid, 0};
    ssize_t n;
    do {
        n = ::sendto(sock_, &msg, sizeof msg, 0, reinterpret_cast<const sockaddr *>(&to.addr),
                     sizeof to.addr);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        log_msg(LOG_WARNING, "cannot answer pid %d at %s: %s", static_cast<int>(to.pid),
                address_text(to.addr).c_str(), std::strerror(errno));
}

void lock_server::grant(const std::vector<client> &granted) {
    for (const client &c : granted)
        send_msg(c, LOCKD_GRANTED, c.pid);
}

void lock_server::on_datagram(const cfg_lockd_msg &msg, ssize_t size, const sockaddr_in &from) {
    if (size != static_cast<ssize_t>(sizeof msg))
        return;
    const int32_t type = msg.type;
    if (type != LOCKD_UNLOCK && type != LOCKD_READ_LOCK && type != LOCKD_WRITE_LOCK &&
        type != LOCKD_LOCKED_BY && type != LOCKD_STATUS)
        return;
    const pid_t pid = msg.pid;
    if (pid <= 0)
        return;
    const auto [genuine, start, socket] = senders_.check(pid, from);
    if (start == 0) {
        // The named process has ended (a client that exits right after its
        // last request, an unlock from its exit handler): whatever it held
        // is released now, whoever sent this.
        release_ended(pid);
        return;
    }
    if (!genuine) {
        log_refusal(type, pid, from);
        return;
    }
    const client c{pid, start, from, socket.inode, socket.fd};
    switch (type) {
    case LOCKD_UNLOCK:
        grant(table_.release(pid));
        break;
    case LOCKD_READ_LOCK:
        grant(table_.request(c, lock_mode::read));
        break;
    case LOCKD_WRITE_LOCK:
        grant(table_.request(c, lock_mode::write));
        break;
    case LOCKD_LOCKED_BY:
        if (auto h = table_.holder())
            send_msg(c, h->mode == lock_mode::write ? LOCKD_WRITE_LOCK : LOCKD_READ_LOCK,
                     h->who.pid);
        else
            send_msg(c, LOCKD_UNLOCK, 0);
        break;
    case LOCKD_STATUS:
        log_msg(LOG_INFO, "lock table: %s", table_.describe().c_str());
        break;
    }
}

void lock_server::release_ended(pid_t pid) {
    if (!table_.knows(pid))
        return;
    log_msg(LOG_NOTICE, "process %d has ended: its lock is released", static_cast<int>(pid));
    grant(table_.release(pid));
}

// Releases the locks and waiting requests of processes that have ended
// (or whose id now names another process), and of those that no longer
// hold the socket their requests came from: a process that has executed
// another program (the library's socket is closed on exec, as its record
// locks would be) would otherwise keep the lock for as long as that
// program runs.
void lock_server::check_clients() {
    std::vector<pid_t> released;
    auto ended = [](const client &c) {
        return process_start_time(c.pid) != c.start_time ||
               (c.socket_inode != 0 &&
                !process_holds_socket(c.pid, process_socket{c.socket_inode, c.socket_fd}));
    };
    std::vector<client> granted = table_.release_if(ended, released);
    for (pid_t pid : released)
        log_msg(LOG_NOTICE, "process %d has ended: its lock is released", static_cast<int>(pid));
    grant(granted);
}

// Frees the slots of the lock file whose owner has ended (the word holds an
// id but nobody locks it), so the table does not grow with every process
// that ever used the daemon.  The lock file is only opened, never created.
void lock_server::tidy_slots() {
    using mervane::local_lockfd;
    // A lock file removed (a cleaner of /var/tmp) or replaced since it was
    // opened: the clients that start now claim their slots in the file now
    // at the path, so tidy that one.  Between two tidies the daemon holds no
    // slot lock, so closing the old descriptor drops nothing.
    if (local_lockfd >= 0) {
        struct stat at_path {}, open_file {};
        if (::stat(mervane::paths::lock_file(), &at_path) != 0 ||
            ::fstat(local_lockfd, &open_file) != 0 || at_path.st_dev != open_file.st_dev ||
            at_path.st_ino != open_file.st_ino) {
            ::close(local_lockfd);
            local_lockfd = -1;
        }
    }
    if (local_lockfd < 0) {
        int fd = ::open(mervane::paths::lock_file(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        // A second link of another file, made in the world-writable
        // directory, would have that file's words cleared.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
            ::close(fd);
            return;
        }
        local_lockfd = fd; // kept open: closing it would drop our slot locks
    }
    struct stat st {};
    if (::fstat(local_lockfd, &st) != 0)
        return;
    const off_t slots = std::min<off_t>(st.st_size / mervane::CFG_SLOT_SIZE,
                                        mervane::CFG_SLOT_WALK_MAX);
    for (int slot = 0; slot < slots; ++slot) {
        if (cfg_filelock(slot, 0) != 1)
            continue;
        pid_t word = 0;
        if (cfg_readpid(slot, &word) == mervane::CFG_SLOT_SIZE && word != 0)
            cfg_writepid(slot, 0);
        cfg_fileunlock(slot);
    }
}

int run(int sock, int ready_fd) {
    const char *pid_file = mervane::paths::lockd_pid_file();

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    int sigfd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigfd < 0) {
        const std::string why = std::string("signalfd: ") + std::strerror(errno);
        log_msg(LOG_ERR, "%s", why.c_str());
        report_ready(ready_fd, false, why);
        return 1;
    }
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);

    if (!write_pid_file(pid_file)) {
        const std::string why = std::string("cannot write ") + pid_file + ": " + std::strerror(errno);
        log_msg(LOG_ERR, "%s", why.c_str());
        report_ready(ready_fd, false, why);
        return 1;
    }
    log_msg(LOG_INFO, "started, pid %d, port %u", static_cast<int>(::getpid()),
            static_cast<unsigned>(mervane::paths::lockd_port()));
    report_ready(ready_fd, true);

    lock_server d(sock);
    using clock = std::chrono::steady_clock;
    auto next_check = clock::now() + kLivenessInterval;
    auto next_tidy = clock::now();
    // After a stop signal the daemon goes on serving until no process holds
    // or waits for the lock, or kStopGrace has passed, or a second signal
    // comes; the pid file stays meanwhile, so that no new client falls back
    // to record locks beside the daemon's clients.
    bool stopping = false;
    clock::time_point stop_deadline{};
    for (;;) {
        const auto now = clock::now();
        if (stopping && (d.idle() || now >= stop_deadline)) {
            if (!d.idle())
                log_msg(LOG_WARNING, "stopping with the lock still held or awaited: %s",
                        d.describe().c_str());
            break;
        }
        if (now >= next_check) {
            d.check_clients();
            d.report_unlogged_refusals();
            next_check = now + kLivenessInterval;
        }
        if (now >= next_tidy) {
            d.tidy_slots();
            next_tidy = now + kSlotTidyInterval;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min(next_check, next_tidy) - clock::now());
        pollfd fds[2] = {{sock, POLLIN, 0}, {sigfd, POLLIN, 0}};
        int r = ::poll(fds, 2, static_cast<int>(std::max<long long>(wait.count(), 0) + 1));
        if (r < 0 && errno != EINTR) {
            log_msg(LOG_ERR, "poll: %s", std::strerror(errno));
            break;
        }
        if (r <= 0)
            continue;
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(sigfd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
                info.ssi_signo = 0;
            if (stopping || d.idle()) {
                log_msg(LOG_INFO, "signal %u: stopping", info.ssi_signo);
                if (!d.idle())
                    log_msg(LOG_WARNING, "stopping with the lock still held or awaited: %s",
                            d.describe().c_str());
                break;
            }
            stopping = true;
            stop_deadline = clock::now() + kStopGrace;
            log_msg(LOG_INFO,
                    "signal %u: stopping once no process holds or waits for the lock "
                    "(at most %d s; a second signal stops at once): %s",
                    info.ssi_signo, static_cast<int>(kStopGrace.count()), d.describe().c_str());
        }
        if (fds[0].revents & POLLIN) {
            // Drain what has arrived, then go back to the timers.
            for (int i = 0; i < 256; ++i) {
                cfg_lockd_msg msg{};
                sockaddr_in from{};
                socklen_t from_len = sizeof from;
                ssize_t n = ::recvfrom(sock, &msg, sizeof msg, MSG_TRUNC,
                                       reinterpret_cast<sockaddr *>(&from), &from_len);
                if (n < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                        log_msg(LOG_WARNING, "recvfrom: %s", std::strerror(errno));
                    break;
                }
                if (from_len >= sizeof from && from.sin_family == AF_INET)
                    d.on_datagram(msg, n, from);
            }
        }
    }
    remove_pid_file(pid_file);
    return 0;
}

} // namespace
} // namespace tarvold

int main(int argc, char **argv) {
    using namespace tarvold;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-f") {
            foreground = true;
        } else if (arg == "--help" || arg == "-h") {
            print_usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "tarvold: unknown option %s\n", argv[i]);
            print_usage(stderr);
            return 2;
        }
    }

    const uint16_t port = mervane::paths::lockd_port();
    int sock = open_daemon_socket(port);
    if (sock < 0) {
        if (errno == EADDRINUSE)
            std::fprintf(stderr, "tarvold: another instance is running (127.0.0.1 port %u is in use)\n",
                         static_cast<unsigned>(port));
        else
            std::fprintf(stderr, "tarvold: cannot bind 127.0.0.1 port %u: %s\n",
                         static_cast<unsigned>(port), std::strerror(errno));
        return 1;
    }
    const int ready_fd = foreground ? -1 : detach(sock);
    return run(sock, ready_fd);
}
