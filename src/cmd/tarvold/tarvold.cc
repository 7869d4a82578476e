// tarvold - lock daemon of the mervane configuration store.
//
// Grants the whole-store read and write locks to the processes of this host
// over UDP on 127.0.0.1 (12-byte datagrams of three host-order words: type,
// pid, spare).  Every request must come from a socket that the process it
// names holds, and a lock goes only to a process that holds the store open
// in a mode that can take the record lock of that lock; the locks of a
// process that ends are released at once.
//
// This file holds the command line and the start-up (the socket, the
// detach, the pid file); the lock server is in lock_server.cc, the loop
// that feeds it in socket_loop.cc, the log in log.cc.
#include "codec/cfg_scoped_fd.h"
#include "codec/cfg_escape.h"
#include "codec/cfg_io.h"
#include "codec/cfg_paths.h"
#include "lock_server.h"
#include "log.h"
#include "socket_loop.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#ifndef TARVOLD_VERSION
#define TARVOLD_VERSION "unknown"
#endif

namespace tarvold {
namespace {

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

// The status after --help or --version: 0 when all of it reached standard
// output, else 1 with the reason (a full disk, a closed pipe), so that a
// script never takes a text it did not get for one it did.
int finish_standard_output() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return 0;
    std::fprintf(stderr, "tarvold: standard output: %s\n", std::strerror(errno));
    return 1;
}

// ---------------------------------------------------------------------------
// Pid file
// ---------------------------------------------------------------------------

// Writes the pid file through a new file in the same directory renamed over
// the name: a reader sees the old or the new content, never a part, and a
// symbolic link at the name is replaced, not followed.
bool write_pid_file(const char *path) {
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string text = std::to_string(::getpid()) + "\n";
    bool ok = ::fchmod(fd, 0644) == 0 && mervane::write_whole(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path) == 0;
    if (!ok)
        mervane::keeping_errno([&] { return ::unlink(temp.c_str()); });
    return ok;
}

// Removes the pid file when it still names this process.
void remove_pid_file(const char *path) {
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    char buf[32] = {};
    const ssize_t n = mervane::retry_on_eintr([&] { return ::read(fd, buf, sizeof buf - 1); });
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
        mervane::keeping_errno([fd] { return ::close(fd); });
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
        (void)mervane::read_to_end(ready[0], report);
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
    mervane::write_whole(fd, report);
    ::close(fd);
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

    serve(sock, epfd.get(), sigfd);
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
            return finish_standard_output();
        } else if (arg == "--version") {
            std::printf("tarvold " TARVOLD_VERSION "\n");
            return finish_standard_output();
        } else {
            // Escaped as mervane shows values: a stray argument cannot drive
            // the terminal.
            std::fprintf(stderr, "tarvold: unknown option %s\n",
                         mervane::cfg_escape_bytes(arg, true).c_str());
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
