// lock_server.cc - the lock server of tarvold (lock_server.h).
#include "lock_server.h"
#include "codec/cfg_io.h"
#include "codec/cfg_paths.h"
#include "log.h"

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

namespace tarvold {
namespace {

using mervane::cfg_lockd_msg;
using mervane::LOCKD_GRANTED;
using mervane::LOCKD_LOCKED_BY;
using mervane::LOCKD_NO_QUEUE;
using mervane::LOCKD_READ_LOCK;
using mervane::LOCKD_STATUS;
using mervane::LOCKD_UNLOCK;
using mervane::LOCKD_WOULD_WAIT;
using mervane::LOCKD_WRITE_LOCK;

// Refused requests are logged one by one only up to this many a period:
// any local user can send them as fast as the socket takes them, and the
// log must neither fill the disk nor drown what else the daemon reports.
constexpr int kRefusalLogBurst = 20;
constexpr std::chrono::seconds kRefusalLogPeriod{10};
// How long a refused sender (its address and port, and the pid it named) is
// refused at once, before it is looked at again: forged requests can come
// as fast as the socket takes them, and each full look costs a question to
// the kernel's socket table and a walk over a process's descriptors.
constexpr std::chrono::milliseconds kRefusalMemory{500};
// Status requests write a line to the log: at most one a second.
constexpr std::chrono::seconds kStatusLogPeriod{1};
// The holders' record locks are looked at when a request has to wait, at
// most this often.
constexpr std::chrono::milliseconds kHolderCheckSpacing{20};
// For how long a refused no-queue request counts as one that waits.
constexpr std::chrono::seconds kTriesWantFor{1};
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

// Whether a client in the table has ended as a client: the process has
// ended (or its id now names another process), or it no longer holds the
// socket its requests came from.
bool client_ended(const client &c) {
    return process_start_time(c.pid) != c.start_time ||
           (c.socket_inode != 0 &&
            !process_holds_socket(c.pid, process_socket{c.socket_inode, c.socket_fd}));
}

} // namespace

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
    ssize_t n = mervane::retry_on_eintr([&] {
        return ::sendto(sock_, &msg, sizeof msg, 0, reinterpret_cast<const sockaddr *>(&to.addr),
                        sizeof to.addr);
    });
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
static std::string not_held_text(const std::string &path, lock_mode mode) {
    return "that process does not hold the store " + path + " open in a mode that can take a " +
           (mode == lock_mode::write ? "write" : "read") + " record lock";
}

void lock_server::lock_request(const client &c, lock_mode mode, const sockaddr_in &from,
                               int32_t type, clock_type::time_point now, bool queue) {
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
    const std::vector<client> granted =
        queue ? table_.request(c, mode) : table_.try_request(c, mode);
    const bool waits = std::none_of(granted.begin(), granted.end(),
                                    [&c](const client &g) { return g.pid == c.pid; });
    grant(granted, now);
    if (waits && !queue) {
        const auto h = table_.holder();
        send_msg(c, LOCKD_WOULD_WAIT, h ? h->who.pid : 0);
        last_refused_try_ = now;
    }
    // One that waits, or tries again and again, may be kept out by a holder
    // whose unlock was lost.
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
        lock_request(c, lock_mode::read, from, type, now, msg.spare != LOCKD_NO_QUEUE);
        break;
    case LOCKD_WRITE_LOCK:
        lock_request(c, lock_mode::write, from, type, now, msg.spare != LOCKD_NO_QUEUE);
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
    const bool wanted = !table_.waiting().empty() || now - last_refused_try_ < kTriesWantFor;
    if (!wanted || table_.holders().empty())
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
} // namespace tarvold
