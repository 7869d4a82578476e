// socket_loop.cc - tarvold's loop (socket_loop.h).
#include "socket_loop.h"
#include "lock_server.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace tarvold {
namespace {

using mervane::cfg_lockd_msg;

// How often the clients in the table are checked for life, and how often
// the slot table is tidied.
constexpr std::chrono::milliseconds kLivenessInterval{200};
constexpr std::chrono::milliseconds kSlotTidyInterval{1000};
// How long a stop signal waits for the processes that hold or wait for the
// lock: a waiting client is answered by nobody once the daemon has gone.
constexpr std::chrono::seconds kStopGrace{10};
// How long one slice of the slot-table tidy may take.
constexpr std::chrono::milliseconds kTidySlice{1};
// Datagrams taken in one receive call, and receive calls before the timers
// and the tidy get their turn.
constexpr unsigned kReceiveBatch = 64;
constexpr int kBatchesPerTurn = 16;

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

} // namespace

void serve(int sock, int epfd, int sigfd) {
    lock_server d(sock, epfd);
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
        const int r = ::epoll_wait(epfd, events, 64, static_cast<int>(wait_ms));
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
}

} // namespace tarvold
