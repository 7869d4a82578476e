// tarvold - lock daemon of the mervane configuration store.
//
// Grants the whole-store read and write locks to the processes of this host
// over UDP on 127.0.0.1 (12-byte datagrams of three host-order words: type,
// pid, spare).  Every request must come from a socket that the process it
// names holds, and a lock goes only to a process that holds the store open
// in a mode that can take the record lock of that lock; the locks of a
// process that ends are released at once.
#include "codec/scoped_fd.h"
#include "lockd/protocol.h"
#include "codec/paths.h"
#include "lock_table.h"
#include "proc_check.h"
#include "slot_tidy.h"
#include "store_check.h"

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
#include <optional>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <unordered_map>

#ifndef TARVOLD_VERSION
#define TARVOLD_VERSION "unknown"
#endif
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
                 "Usage: tarvold [-f] | --help | --version\n"
                 "\n"
                 "Lock daemon of the mervane configuration store: grants the whole-store\n"
                 "read and write locks to the processes of this host.\n"
                 "\n"
                 "  -f         stay in the foreground and log to standard error; without\n"
                 "             it tarvold detaches from the terminal and logs through syslog\n"
                 "  --help     show this text and exit\n"
                 "  --version  show the version and exit\n"
                 "\n"
                 "tarvold listens on UDP 127.0.0.1 port %u only, and refuses to start when\n"
                 "another instance runs.  It writes its process id to %s\n"
                 "(decimal, newline, mode 0644, replacing the file atomically and never\n"
                 "through a symbolic link) and removes it on SIGTERM or SIGINT.\n"
                 "\n"
                 "Read locks are shared and the write lock is exclusive, per process;\n"
                 "requests are served in order of arrival, so no writer starves.  A request\n"
                 "is accepted only from a socket that the process it names holds, and a lock\n"
                 "goes only to a process that holds open the store that\n"
                 "%s names, in a mode that can take the record\n"
                 "lock of that lock (O_RDONLY: read locks only; O_PATH: none); refused\n"
                 "requests are not answered and\n"
                 "are logged (at most 20 lines in 10 seconds, then a count of the others).\n"
                 "A repeated request is the same request.  The locks of a process that ends\n"
                 "are released at once.  A status request writes the lock table to the log\n"
                 "(at most once a second).  On SIGTERM or SIGINT, while processes hold or\n"
                 "wait for the lock, tarvold goes on serving them for up to 10 seconds; a\n"
                 "second signal stops it at once.\n",
                 static_cast<unsigned>(mervane::paths::lockd_port()),
                 mervane::paths::lockd_pid_file(), mervane::paths::location_file());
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

// Room for the requests of many clients asking at the same moment, and for
// a burst of forged ones: a request dropped by a full receive queue costs
// its client the time until it sends the request again.  The system's
// default queue holds only a few hundred datagrams.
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

using clock_type = std::chrono::steady_clock;

// How long a refused sender (its address and port, and the pid it named) is
// refused at once, before it is looked at again: forged requests can come
// as fast as the socket takes them, and each full look costs a question to
// the kernel's socket table and a walk over a process's descriptors.
constexpr std::chrono::milliseconds kRefusalMemory{500};
// Status requests write a line to the log: at most one a second.
constexpr std::chrono::seconds kStatusLogPeriod{1};
// How long one slice of the slot-table tidy may take.
constexpr std::chrono::milliseconds kTidySlice{1};
// Datagrams taken in one receive call, and receive calls before the timers
// and the tidy get their turn.
constexpr unsigned kReceiveBatch = 64;
constexpr int kBatchesPerTurn = 16;
// The holders' record locks are looked at when a request has to wait, at
// most this often.
constexpr std::chrono::milliseconds kHolderCheckSpacing{20};
// A holder is released as one whose unlock was lost only when its hold on
// the store or its record lock has been gone this long (an unlock on its
// way looks the same for a moment), and a holder not seen with the record
// lock under its grant, this long after the grant.
constexpr std::chrono::milliseconds kGoneGrace{100};
constexpr std::chrono::seconds kUnseenRecordLock{1};
// At most this many client processes are watched through a pidfd; beyond
// that, or when the descriptor limit is reached, the periodic check finds
// their ends.
constexpr size_t kMaxWatched = 16384;

// The end of a process, told by its pidfd.  -1 where the kernel has no
// pidfd_open: the periodic check then finds it.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Tags of the epoll events: the low byte the kind, the rest a pid.
enum event_kind : uint64_t { kDaemonSocket = 1, kStopSignal = 2, kProcessEnd = 3 };
uint64_t event_tag(event_kind kind, pid_t pid = 0) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 8) | kind;
}

// Whether a client in the table has ended as a client: the process has
// ended (or its id now names another process), or it no longer holds the
// socket its requests came from.
bool client_ended(const client &c) {
    return process_start_time(c.pid) != c.start_time ||
           (c.socket_inode != 0 &&
            !process_holds_socket(c.pid, process_socket{c.socket_inode, c.socket_fd}));
}

class lock_server {
  public:
    lock_server(int sock, int epfd) : sock_(sock), epfd_(epfd) {}
    ~lock_server();

    void on_datagram(const cfg_lockd_msg &msg, size_t size, const sockaddr_in &from,
                     clock_type::time_point now);
    // A watched process has ended.
    void on_process_end(pid_t pid);
    void check_clients(clock_type::time_point now);
    // Logs how many refusals went unlogged in a period that has ended.
    void report_unlogged_refusals();
    // One slice of the slot-table tidy; whether a walk is still going on.
    bool tidy_slots(clock_type::time_point until);
    // No process holds or waits for the lock.
    bool idle() const { return table_.holders().empty() && table_.waiting().empty(); }
    std::string describe() const { return table_.describe(); }

  private:
    // A client process the daemon has granted or queued a lock for.
    struct watch {
        unsigned long long start_time = 0;
        int pidfd = -1;
        bool holding = false;
        clock_type::time_point granted_at{};
        bool record_lock_seen = false; // under its present grant
        // Since when it has shown no hold on the store or no record lock.
        std::optional<clock_type::time_point> gone_since;
    };

    void send_msg(const client &to, int32_t type, int32_t pid);
    void release_ended(pid_t pid);
    void release(pid_t pid, const char *why);
    void grant(const std::vector<client> &granted, clock_type::time_point now);
    void log_refusal(int32_t type, pid_t pid, const sockaddr_in &from, const std::string &why);
    bool refused_recently(const sockaddr_in &from, pid_t pid, clock_type::time_point now);
    void lock_request(const client &c, lock_mode mode, const sockaddr_in &from, int32_t type,
                      clock_type::time_point now);
    void watch_client(const client &c);
    void forget(pid_t pid);
    void check_holders(clock_type::time_point now);

    int sock_;
    int epfd_;
    lock_table table_;
    sender_check senders_;
    store_location location_;
    store_access access_;
    std::unordered_map<pid_t, watch> watched_;
    bool pidfd_missing_ = false;
    struct refused_sender {
        in_addr_t addr;
        in_port_t port;
        pid_t pid;
        bool operator==(const refused_sender &) const = default;
    };
    struct refused_hash {
        size_t operator()(const refused_sender &r) const {
            return std::hash<uint64_t>()((uint64_t{r.addr} << 16 | r.port) ^
                                         (uint64_t{static_cast<uint32_t>(r.pid)} << 40));
        }
    };
    std::unordered_map<refused_sender, clock_type::time_point, refused_hash> refused_;
    clock_type::time_point refusal_period_start_{};
    int refusals_logged_ = 0;    // in the present period
    long refusals_unlogged_ = 0; // in the present period
    clock_type::time_point last_status_log_{};
    clock_type::time_point last_holder_check_{};
    bool store_trouble_logged_ = false;
    slot_tidy tidy_;
    bool slot_table_full_ = false;
};

lock_server::~lock_server() {
    for (auto &[pid, w] : watched_)
        if (w.pidfd >= 0)
            ::close(w.pidfd);
}

void lock_server::log_refusal(int32_t type, pid_t pid, const sockaddr_in &from,
                              const std::string &why) {
    report_unlogged_refusals();
    if (refusals_logged_ == 0)
        refusal_period_start_ = clock_type::now();
    if (refusals_logged_ >= kRefusalLogBurst) {
        ++refusals_unlogged_;
        return;
    }
    ++refusals_logged_;
    log_msg(LOG_WARNING, "refused request %d naming pid %d from %s: %s", static_cast<int>(type),
            static_cast<int>(pid), address_text(from).c_str(), why.c_str());
}

void lock_server::report_unlogged_refusals() {
    if (refusals_logged_ == 0 || clock_type::now() - refusal_period_start_ < kRefusalLogPeriod)
        return;
    if (refusals_unlogged_ > 0)
        log_msg(LOG_WARNING, "%ld more requests refused in %d s were not logged one by one",
                refusals_unlogged_, static_cast<int>(kRefusalLogPeriod.count()));
    refusals_logged_ = 0;
    refusals_unlogged_ = 0;
}

bool lock_server::refused_recently(const sockaddr_in &from, pid_t pid, clock_type::time_point now) {
    auto it = refused_.find({from.sin_addr.s_addr, from.sin_port, pid});
    if (it == refused_.end())
        return false;
    if (now - it->second < kRefusalMemory)
        return true;
    refused_.erase(it);
    return false;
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

void lock_server::grant(const std::vector<client> &granted, clock_type::time_point now) {
    for (const client &c : granted) {
        send_msg(c, LOCKD_GRANTED, c.pid);
        if (auto it = watched_.find(c.pid); it != watched_.end() && !it->second.holding) {
            it->second.holding = true;
            it->second.granted_at = now;
            it->second.record_lock_seen = false;
            it->second.gone_since.reset();
        }
    }
}

// Watches a client that enters the lock table: its pidfd in the poll set
// tells the daemon of its end at once.
void lock_server::watch_client(const client &c) {
    auto it = watched_.find(c.pid);
    if (it != watched_.end() && it->second.start_time == c.start_time)
        return;
    if (it != watched_.end())
        forget(c.pid); // an earlier process with the same id
    if (watched_.size() >= kMaxWatched)
        return;
    watch w;
    w.start_time = c.start_time;
    if (!pidfd_missing_) {
        w.pidfd = open_pidfd(c.pid);
        if (w.pidfd < 0 && errno == ENOSYS)
            pidfd_missing_ = true;
        // The pidfd must be of this very process, not of one that took its
        // id after it ended.
        if (w.pidfd >= 0 && process_start_time(c.pid) != c.start_time) {
            ::close(w.pidfd);
            w.pidfd = -1;
        }
        if (w.pidfd >= 0) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = event_tag(kProcessEnd, c.pid);
            if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, w.pidfd, &ev) != 0) {
                ::close(w.pidfd);
                w.pidfd = -1;
            }
        }
    }
    watched_[c.pid] = w;
}

void lock_server::forget(pid_t pid) {
    auto it = watched_.find(pid);
    if (it == watched_.end())
        return;
    if (it->second.pidfd >= 0)
        ::close(it->second.pidfd); // leaves the epoll set with it
    watched_.erase(it);
    access_.forget(pid);
}

void lock_server::release(pid_t pid, const char *why) {
    const bool known = table_.knows(pid);
    if (auto it = watched_.find(pid); it != watched_.end())
        it->second.holding = false;
    grant(table_.release(pid), clock_type::now()); // the next holder first, then the log
    if (known && why != nullptr)
        log_msg(LOG_NOTICE, "process %d %s: its lock is released", static_cast<int>(pid), why);
}

void lock_server::release_ended(pid_t pid) {
    release(pid, "has ended");
    forget(pid);
}

void lock_server::on_process_end(pid_t pid) {
    // An event fetched with others may be of a pidfd closed meanwhile: the
    // process must really have ended.
    auto it = watched_.find(pid);
    if (it == watched_.end() || process_start_time(pid) == it->second.start_time)
        return;
    release_ended(pid);
}

// Why a lock request is refused for want of a hold on the store.
std::string not_held_text(const std::string &path, lock_mode mode) {
    return "that process does not hold the store " + path + " open in a mode that can take a " +
           (mode == lock_mode::write ? "write" : "read") + " record lock";
}

void lock_server::lock_request(const client &c, lock_mode mode, const sockaddr_in &from,
                               int32_t type, clock_type::time_point now) {
    // Only a process that holds the store open, in a mode that can take the
    // record lock of the mode it asks for, gets a lock: one that may not
    // open the store so could not take its record lock either, and would
    // keep the lock from everyone who can.
    if (access_.refused_recently(c.pid, c.start_time, now)) {
        log_refusal(type, c.pid, from, not_held_text(location_.path(), mode));
        return;
    }
    const std::optional<file_id> store = location_.current();
    if (!store) {
        if (!store_trouble_logged_) {
            log_msg(LOG_ERR, "no store is known, lock requests are refused: %s",
                    location_.trouble().c_str());
            store_trouble_logged_ = true;
        }
        log_refusal(type, c.pid, from, "no store is known");
        return;
    }
    store_trouble_logged_ = false;
    if (!access_.holds_store(c.pid, c.start_time, lock_need{*store, mode}, location_.generation(),
                             now)) {
        log_refusal(type, c.pid, from, not_held_text(location_.path(), mode));
        return;
    }
    watch_client(c);
    const std::vector<client> granted = table_.request(c, mode);
    const bool waits = std::none_of(granted.begin(), granted.end(),
                                    [&c](const client &g) { return g.pid == c.pid; });
    grant(granted, now);
    if (waits && now - last_holder_check_ >= kHolderCheckSpacing)
        check_holders(now);
}

void lock_server::on_datagram(const cfg_lockd_msg &msg, size_t size, const sockaddr_in &from,
                              clock_type::time_point now) {
    // The cheap checks first: size, type, a sender refused a moment ago,
    // and a pid that names a process.
    if (size != sizeof msg)
        return;
    const int32_t type = msg.type;
    if (type != LOCKD_UNLOCK && type != LOCKD_READ_LOCK && type != LOCKD_WRITE_LOCK &&
        type != LOCKD_LOCKED_BY && type != LOCKD_STATUS)
        return;
    const pid_t pid = msg.pid;
    if (pid <= 0)
        return;
    if (refused_recently(from, pid, now)) {
        log_refusal(type, pid, from, "not that process's socket");
        return;
    }
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        // The named process has ended (a client that exits right after its
        // last request, an unlock from its exit handler): whatever it held
        // is released now, whoever sent this.
        release_ended(pid);
        return;
    }
    const auto [genuine, start, socket] = senders_.check(pid, from);
    if (start == 0) {
        release_ended(pid);
        return;
    }
    if (!genuine) {
        if (refused_.size() >= kMaxWatched)
            refused_.clear();
        refused_[{from.sin_addr.s_addr, from.sin_port, pid}] = now;
        log_refusal(type, pid, from, "not that process's socket");
        return;
    }
    const client c{pid, start, from, socket.inode, socket.fd};
    switch (type) {
    case LOCKD_UNLOCK:
        release(pid, nullptr);
        break;
    case LOCKD_READ_LOCK:
        lock_request(c, lock_mode::read, from, type, now);
        break;
    case LOCKD_WRITE_LOCK:
        lock_request(c, lock_mode::write, from, type, now);
        break;
    case LOCKD_LOCKED_BY:
        if (auto h = table_.holder())
            send_msg(c, h->mode == lock_mode::write ? LOCKD_WRITE_LOCK : LOCKD_READ_LOCK,
                     h->who.pid);
        else
            send_msg(c, LOCKD_UNLOCK, 0);
        break;
    case LOCKD_STATUS:
        if (now - last_status_log_ >= kStatusLogPeriod) {
            last_status_log_ = now;
            log_msg(LOG_INFO, "lock table: %s", table_.describe().c_str());
        }
        break;
    }
}

// A holder whose unlock was lost (a full receive queue drops it, and an
// unlock is never answered, so never sent again) would keep the lock for as
// long as it lives.  While others wait, a holder is therefore released when
// it no longer holds the store open in a mode that can carry its lock, or
// when it does not hold (or wait for) the store's record lock, which every
// client takes under each grant of the daemon (a device store's in the
// lock file): once it was seen with it under this grant, or a second after
// the grant.  A holder that never takes the record lock cannot keep the
// lock by that.  Either must have lasted kGoneGrace, since an unlock on its
// way looks the same for a moment.  Releasing early never breaks mutual
// exclusion: the record lock still excludes the next holder.
void lock_server::check_holders(clock_type::time_point now) {
    last_holder_check_ = now;
    if (table_.waiting().empty() || table_.holders().empty())
        return;
    const std::optional<file_id> store = location_.current();
    if (!store)
        return;
    std::vector<pid_t> pids;
    for (const lock_entry &e : table_.holders())
        pids.push_back(e.who.pid);
    std::optional<file_id> locked_file = store;
    if (location_.is_device()) {
        struct stat st {};
        locked_file.reset();
        if (::stat(mervane::paths::lock_file(), &st) == 0)
            locked_file = file_id{st.st_dev, st.st_ino};
    }
    std::optional<std::vector<record_lock_state>> states;
    if (locked_file)
        states = record_lock_states(*locked_file, pids, location_.is_device());
    for (size_t i = 0; i < pids.size(); ++i) {
        const pid_t pid = pids[i];
        const lock_entry *e = nullptr;
        for (const lock_entry &h : table_.holders())
            if (h.who.pid == pid)
                e = &h;
        if (e == nullptr)
            continue; // released meanwhile
        if (client_ended(e->who)) {
            release(pid, "has ended");
            continue;
        }
        auto it = watched_.find(pid);
        if (it == watched_.end())
            continue;
        watch &w = it->second;
        const char *gone = nullptr;
        if (!access_.still_holds(pid, e->who.start_time, lock_need{*store, e->mode},
                                 location_.generation())) {
            gone = "no longer holds the store open";
        } else if (states && (*states)[i] != record_lock_state::none) {
            w.record_lock_seen = true;
        } else if (states && w.record_lock_seen) {
            gone = "no longer holds the store's record lock";
        } else if (states && now - w.granted_at >= kUnseenRecordLock) {
            gone = "does not take the store's record lock";
        }
        if (gone == nullptr) {
            w.gone_since.reset();
        } else if (!w.gone_since) {
            w.gone_since = now;
        } else if (now - *w.gone_since >= kGoneGrace) {
            release(pid, gone);
        }
    }
}

// Releases the locks and waiting requests of processes that have ended
// (or whose id now names another process), and of those that no longer
// hold the socket their requests came from: a process that has executed
// another program (the library's socket is closed on exec, as its record
// locks would be) would otherwise keep the lock for as long as that
// program runs.  Where pidfds tell of every end at once, this finds the
// executed ones and the rest.
void lock_server::check_clients(clock_type::time_point now) {
    std::vector<pid_t> released;
    std::vector<client> granted = table_.release_if(client_ended, released);
    for (pid_t pid : released) {
        log_msg(LOG_NOTICE, "process %d has ended: its lock is released", static_cast<int>(pid));
        if (auto it = watched_.find(pid); it != watched_.end())
            it->second.holding = false;
    }
    grant(granted, now);
    // Watched processes without a pidfd that have ended.
    std::vector<pid_t> gone;
    for (const auto &[pid, w] : watched_)
        if (w.pidfd < 0 && process_start_time(pid) != w.start_time)
            gone.push_back(pid);
    for (pid_t pid : gone)
        forget(pid);
    for (auto it = refused_.begin(); it != refused_.end();)
        it = now - it->second >= kRefusalMemory ? refused_.erase(it) : std::next(it);
    check_holders(now);
}

bool lock_server::tidy_slots(clock_type::time_point until) {
    const slot_tidy::walk_result r = tidy_.step(until);
    if (r.complete && r.full != slot_table_full_) {
        slot_table_full_ = r.full;
        if (r.full)
            log_msg(LOG_WARNING,
                    "the slot table in %s is full (%ld slots, every one owned): processes that "
                    "start now run without a slot",
                    mervane::paths::lock_file(), r.slots);
        else
            log_msg(LOG_NOTICE, "the slot table in %s has free slots again",
                    mervane::paths::lock_file());
    }
    return tidy_.walking();
}

// Takes what has arrived on the daemon's socket, a batch per call, for a
// bounded number of calls.
void drain_socket(int sock, lock_server &d) {
    struct slot {
        // Room for more than a request, so a longer datagram shows.
        unsigned char bytes[sizeof(cfg_lockd_msg) + 4];
        sockaddr_in from;
    };
    static slot slots[kReceiveBatch];
    static mmsghdr headers[kReceiveBatch];
    static iovec vectors[kReceiveBatch];
    for (int batch = 0; batch < kBatchesPerTurn; ++batch) {
        for (unsigned i = 0; i < kReceiveBatch; ++i) {
            vectors[i] = {slots[i].bytes, sizeof slots[i].bytes};
            headers[i] = {};
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            headers[i].msg_hdr.msg_name = &slots[i].from;
            headers[i].msg_hdr.msg_namelen = sizeof slots[i].from;
        }
        const int n = ::recvmmsg(sock, headers, kReceiveBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                log_msg(LOG_WARNING, "recvmmsg: %s", std::strerror(errno));
            return;
        }
        const auto now = clock_type::now();
        for (int i = 0; i < n; ++i) {
            const msghdr &h = headers[i].msg_hdr;
            if (h.msg_namelen < sizeof(sockaddr_in) || slots[i].from.sin_family != AF_INET ||
                (h.msg_flags & MSG_TRUNC) != 0)
                continue;
            cfg_lockd_msg msg{};
            const size_t size = headers[i].msg_len;
            std::memcpy(&msg, slots[i].bytes, std::min(size, sizeof msg));
            d.on_datagram(msg, size, slots[i].from, now);
        }
        if (n < static_cast<int>(kReceiveBatch))
            return;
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
    const mervane::scoped_fd epfd(::epoll_create1(EPOLL_CLOEXEC));
    if (sigfd < 0 || epfd.get() < 0) {
        const std::string why =
            std::string(sigfd < 0 ? "signalfd: " : "epoll_create1: ") + std::strerror(errno);
        log_msg(LOG_ERR, "%s", why.c_str());
        report_ready(ready_fd, false, why);
        return 1;
    }
    for (const auto &[fd, kind] : {std::pair{sock, kDaemonSocket}, std::pair{sigfd, kStopSignal}}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = event_tag(kind);
        if (::epoll_ctl(epfd.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
            const std::string why = std::string("epoll_ctl: ") + std::strerror(errno);
            log_msg(LOG_ERR, "%s", why.c_str());
            report_ready(ready_fd, false, why);
            return 1;
        }
    }
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);

    if (!write_pid_file(pid_file)) {
        const std::string why =
            std::string("cannot write ") + pid_file + ": " + std::strerror(errno);
        log_msg(LOG_ERR, "%s", why.c_str());
        report_ready(ready_fd, false, why);
        return 1;
    }
    log_msg(LOG_INFO, "started, pid %d, port %u", static_cast<int>(::getpid()),
            static_cast<unsigned>(mervane::paths::lockd_port()));
    report_ready(ready_fd, true);

    lock_server d(sock, epfd.get());
    auto next_check = clock_type::now() + kLivenessInterval;
    auto next_tidy = clock_type::now();
    bool tidying = false;
    // After a stop signal the daemon goes on serving until no process holds
    // or waits for the lock, or kStopGrace has passed, or a second signal
    // comes; the pid file stays meanwhile, so that no new client falls back
    // to record locks beside the daemon's clients.
    bool stopping = false;
    clock_type::time_point stop_deadline{};
    for (;;) {
        auto now = clock_type::now();
        if (stopping && (d.idle() || now >= stop_deadline)) {
            if (!d.idle())
                log_msg(LOG_WARNING, "stopping with the lock still held or awaited: %s",
                        d.describe().c_str());
            break;
        }
        if (now >= next_check) {
            d.check_clients(now);
            d.report_unlogged_refusals();
            next_check = now + kLivenessInterval;
        }
        // The tidy goes on in slices between the requests.
        if (tidying || now >= next_tidy) {
            tidying = d.tidy_slots(now + kTidySlice);
            if (!tidying)
                next_tidy = clock_type::now() + kSlotTidyInterval;
        }
        now = clock_type::now();
        long long wait_ms = 0;
        if (!tidying) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min(next_check, next_tidy) - now);
            wait_ms = std::max<long long>(wait.count(), 0) + 1;
        }
        epoll_event events[64];
        const int r = ::epoll_wait(epfd.get(), events, 64, static_cast<int>(wait_ms));
        if (r < 0 && errno != EINTR) {
            log_msg(LOG_ERR, "epoll_wait: %s", std::strerror(errno));
            break;
        }
        bool stop_now = false;
        for (int i = 0; i < r; ++i) {
            const uint64_t tag = events[i].data.u64;
            const auto kind = static_cast<event_kind>(tag & 0xff);
            if (kind == kProcessEnd) {
                d.on_process_end(static_cast<pid_t>(tag >> 8));
            } else if (kind == kDaemonSocket) {
                drain_socket(sock, d);
            } else if (kind == kStopSignal) {
                signalfd_siginfo info{};
                if (::read(sigfd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
                    continue;
                if (stopping || d.idle()) {
                    log_msg(LOG_INFO, "signal %u: stopping", info.ssi_signo);
                    if (!d.idle())
                        log_msg(LOG_WARNING, "stopping with the lock still held or awaited: %s",
                                d.describe().c_str());
                    stop_now = true;
                    break;
                }
                stopping = true;
                stop_deadline = clock_type::now() + kStopGrace;
                log_msg(LOG_INFO,
                        "signal %u: stopping once no process holds or waits for the lock "
                        "(at most %d s; a second signal stops at once): %s",
                        info.ssi_signo, static_cast<int>(kStopGrace.count()), d.describe().c_str());
            }
        }
        if (stop_now)
            break;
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
        } else if (arg == "--version") {
            std::printf("tarvold " TARVOLD_VERSION "\n");
            return std::fflush(stdout) == 0 ? 0 : 1;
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
            std::fprintf(stderr,
                         "tarvold: another instance is running (127.0.0.1 port %u is in use)\n",
                         static_cast<unsigned>(port));
        else
            std::fprintf(stderr, "tarvold: cannot bind 127.0.0.1 port %u: %s\n",
                         static_cast<unsigned>(port), std::strerror(errno));
        return 1;
    }
    const int ready_fd = foreground ? -1 : detach(sock);
    return run(sock, ready_fd);
}
