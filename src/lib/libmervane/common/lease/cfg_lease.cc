// lease/cfg_lease.cc - the cluster-wide store lease over sanlock.
//
// On a node with the lease configuration file, every store lock also holds
// a sanlock lease on the lease area beside the shared store: shared for a
// read lock, exclusive for a write lock.  The lease belongs to the process
// (sanlock ties it to the process's registered connection, and frees it
// when the process ends), so what each handle holds is kept in one owner
// table and the lease follows the strongest mode still held, as a record
// lock does.  The client library is loaded at run time, and only once a
// lock finds the configuration file, so hosts outside a cluster never need
// it.  Built without the sanlock headers, only the section that speaks to
// sanlock is left out: a lock on a node with the configuration file then
// fails with ENOLCK, as where the client library is missing.
#include "lease/cfg_lease.h"
#include "base/cfg_error.h"
#include "codec/cfg_format.h"
#include "codec/cfg_io.h"
#include "codec/cfg_paths.h"
#include "base/cfg_process.h"
#include "provider/cfg_provider.h"
#include "codec/cfg_scoped_fd.h"
#include "codec/cfg_lease_records.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <fcntl.h>
#include <libintl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <ctime>
#include <unistd.h>

namespace mervane {

namespace {

// Process-wide state: the connection to this node's sanlock daemon (the
// lease belongs to it), what each handle holds, the mode the lease has,
// the configuration it was taken under, and the messages of its faults.
struct process_lease {
    pid_t pid = 0;
    int sock = -1;
    // Counts the connections made; a handle's lease is one taken on the
    // current connection.  lost: the connection on which the lease was
    // found lost, so that its handles are told so.
    uint64_t connection = 0;
    uint64_t lost = 0;
    cfg_lock_owners owners;
    cfg_lockmode held = cfg_lockmode::none;
    cfg_lease_config config;
    bool hooks_installed = false;
    // This node's host record in the lease area (-1: not opened yet, -2:
    // cannot be, or the area has none), and since when (wall clock, ns)
    // the process has held the lease exclusive.
    int records = -1;
    uint64_t exclusive_since_ns = 0;
    // Draws the pauses of a wait for a busy lease.
    std::minstd_rand backoff{static_cast<unsigned>(::getpid()) ^
                             static_cast<unsigned>(::time(nullptr))};
    // The messages that name a file: a malformed configuration file (and
    // its line), a lease area that does not exist.
    std::string config_message;
    std::string area_message;
};
process_lease lease;

} // namespace

// ---------------------------------------------------------------------------
// The configuration file, as a lock reads it
// ---------------------------------------------------------------------------

cfg_lease_file cfg_lease_read_config(cfg_lease_config &config) {
    std::string message;
    const cfg_lease_file state = cfg_lease_load_config(config, message);
    if (state == cfg_lease_file::malformed) {
        lease.config_message = std::move(message);
        cfg_set_error_text(lease.config_message.c_str());
    }
    return state;
}

// ---------------------------------------------------------------------------
// The process's lease
// ---------------------------------------------------------------------------

namespace {

void forget_connection() {
    if (lease.sock >= 0)
        ::close(lease.sock);
    lease.sock = -1;
    lease.owners.clear();
    lease.held = cfg_lockmode::none;
}

// A child after fork holds none of its parent's leases: it must not speak
// through the parent's connection, and must not keep it open either (the
// daemon frees the lease only when every copy of it is closed).
// The child opens the host record again: the lock on the record's sector
// belongs to the open file description, which the parent shares.
void forget_parent_lease() {
    const pid_t me = cfg_process_id();
    if (lease.pid == me)
        return;
    forget_connection();
    if (lease.records >= 0)
        ::close(lease.records);
    lease.records = -1;
    lease.pid = me;
}

// Puts what a writer committed on the medium, before another node may read
// it: the provider's flush, the one route to the medium.
void make_writes_durable(cfg_handle *h) { (void)_io_providers->sync(h); }

// Whether the lease area the configuration names is missing: sanlock then
// answers a request as it answers one without a daemon, or as a node that
// has not joined.
bool lease_area_missing() {
    struct stat st {};
    return !lease.config.lease.empty() && ::stat(lease.config.lease.c_str(), &st) != 0 &&
           errno == ENOENT;
}

void set_area_missing() {
    lease.area_message = dgettext("cfg", cfg_msg("cfg_lock: cluster lease: the lease area "));
    lease.area_message += lease.config.lease;
    lease.area_message +=
        dgettext("cfg", cfg_msg(" does not exist (check the lease line of mervane.lease)"));
    cfg_set_error_text(lease.area_message.c_str());
    errno = ENOLCK;
}

void set_fault(cfg_lease_fault fault) {
    if (fault != cfg_lease_fault::not_built_in && fault != cfg_lease_fault::no_library &&
        lease_area_missing()) {
        set_area_missing();
        return;
    }
    switch (fault) {
    case cfg_lease_fault::not_built_in:
        cfg_set_error("cfg_lock: cluster lease: libmervane was built without cluster lease "
                      "support (install libsanlock-dev and build it again)");
        break;
    case cfg_lease_fault::no_library:
        cfg_set_error("cfg_lock: cluster lease: the sanlock client library "
                      "libsanlock_client.so.1 cannot be loaded (install libsanlock-client1)");
        break;
    case cfg_lease_fault::no_daemon:
        cfg_set_error("cfg_lock: cluster lease: the sanlock daemon is not running "
                      "(start sanlock.service, then run mervane lease join)");
        break;
    case cfg_lease_fault::not_joined:
        cfg_set_error("cfg_lock: cluster lease: this node has not joined the lockspace "
                      "(run mervane lease join)");
        break;
    case cfg_lease_fault::area_unreadable:
        cfg_set_error("cfg_lock: cluster lease: the lease area cannot be read or holds no lease "
                      "(check the lease line of mervane.lease; run mervane lease init once)");
        break;
    case cfg_lease_fault::other:
    case cfg_lease_fault::none:
        cfg_set_error("cfg_lock: cluster lease: the sanlock daemon refused the lease "
                      "(see its log, /var/log/sanlock.log)");
        break;
    }
    errno = ENOLCK;
}

} // namespace

// ---------------------------------------------------------------------------
// The sanlock client: what needs the sanlock headers
// ---------------------------------------------------------------------------

#ifdef MERVANE_HAVE_SANLOCK

namespace {

// ---------------------------------------------------------------------------
// This node's host record: its share of the lease and its waiters, for
// `mervane lease status`.  Only figures: a record that cannot be written
// changes nothing about the lock.
// ---------------------------------------------------------------------------

uint64_t wall_clock_ns() {
    timespec ts{};
    (void)::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

bool process_gone(uint32_t pid) {
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The descriptor of the host records, opened at first use; -1 when this
// process cannot open the area for writing or the area has none.
int records_fd() {
    if (lease.records == -1) {
        lease.records =
            ::open(lease.config.lease.c_str(), O_RDWR | O_DIRECT | O_NONBLOCK | O_CLOEXEC);
        if (lease.records < 0)
            lease.records = -2;
    }
    return lease.records >= 0 ? lease.records : -1;
}

void give_up_records() {
    if (lease.records >= 0)
        ::close(lease.records);
    lease.records = -2;
}

// Changes this node's record; a process whose change fails stops using
// the records.  The waiters of processes that ended are dropped; a ticket
// that no waiter is left for is spent, and it is a writer's ticket while a
// writer waits on it (see the queue below).
void update_host_record(const std::function<void(cfg_lease_host_record &)> &change) {
    const errno_kept kept;
    const int fd = records_fd();
    bool ok = fd < 0;
    try {
        ok = ok || cfg_lease_record_update(fd, lease.config, [&](cfg_lease_host_record &r) {
                 r.drop_waiters(process_gone);
                 change(r);
                 if (!r.has_waiters())
                     r.ticket = 0;
                 r.ticket_write = r.ticket != 0 && r.has_write_waiter();
             });
    } catch (const std::bad_alloc &) {
        ok = false; // the record's name is a string
    }
    if (!ok)
        give_up_records();
}

// The process's exclusive lease ended (given up or lowered to shared).
void record_write_lease_end() {
    const uint64_t now = wall_clock_ns();
    const uint64_t held = now > lease.exclusive_since_ns ? now - lease.exclusive_since_ns : 0;
    update_host_record([held](cfg_lease_host_record &r) {
        ++r.write_grants;
        r.write_held_ns += held;
        r.holding_write = false;
    });
}

// ---------------------------------------------------------------------------
// The queue for the lease across nodes
//
// sanlock grants a busy lease to whichever request comes first after it is
// free, and settles a tie for the highest host id: without more, a node
// that polls can lose again and again, and readers that keep coming starve
// a writer.  So the nodes take turns by tickets in their host records, as
// in a bakery: a node whose request was refused, or that sees another
// node's ticket, takes a ticket one above the highest it sees, and asks
// sanlock only once no earlier ticket wants a mode that conflicts with its
// own.  A node's ticket on which a writer waits is the writer's: the node's
// readers give it a head start of up to LOCAL_WRITER_TURN_NS (they would
// hold the lease shared against it), then go in beside whatever it waits
// for, so that they are never held long behind a writer that waits for
// another node.  When the node gets the lease for the ticket (a writer for a writer's
// ticket), the ticket is spent, and its other waiters take a new one
// behind the nodes already waiting.  A ticket whose record
// was not rewritten for QUEUE_STALE_NS (its waiters refresh it every
// QUEUE_REFRESH_NS) no longer counts: a dead or stopped node, or clocks
// that disagree, cost the order of the turns, never the lease.  sanlock
// alone grants exclusion: nothing here can let two writers in.
// ---------------------------------------------------------------------------

constexpr uint64_t QUEUE_STALE_NS = 2000000000u;
constexpr uint64_t QUEUE_REFRESH_NS = 250000000u;
constexpr uint64_t LOCAL_WRITER_TURN_NS = 250000000u;

// The queue as one read of the host records shows it to a request.
struct queue_view {
    bool usable = false;              // the area has records this process can write
    uint64_t own_ticket = 0;          // this node's ticket, 0 for none
    uint64_t own_updated_ns = 0;      // this node's record's last write
    uint64_t highest_ticket = 0;      // of the live tickets
    bool others_waiting = false;      // another node holds a live ticket
    bool earlier_conflicting = false; // ... before this node's, in a conflicting mode
    bool other_holds_write = false;   // another node says it holds the lease exclusive
};

bool counts(const cfg_lease_host_record &r, uint64_t now) {
    return r.updated_ns + QUEUE_STALE_NS > now && r.updated_ns < now + QUEUE_STALE_NS;
}

// yield_to_own_writer: a reader that still gives its node's waiting
// writer the turn.
queue_view look_at_queue(cfg_lockmode want, bool yield_to_own_writer) {
    queue_view q;
    const int fd = records_fd();
    std::vector<cfg_lease_host_record> records;
    try {
        if (fd < 0 || !cfg_lease_records_read(fd, lease.config, records))
            return q;
    } catch (const std::bad_alloc &) {
        return q;
    }
    const uint64_t now = wall_clock_ns();
    const uint64_t me = lease.config.host_id;
    const auto own = std::find_if(records.begin(), records.end(),
                                  [me](const cfg_lease_host_record &r) { return r.host_id == me; });
    if (own == records.end())
        return q;
    q.usable = true;
    q.own_ticket = own->ticket;
    q.earlier_conflicting = want == cfg_lockmode::read && own->ticket_write && yield_to_own_writer;
    q.own_updated_ns = own->updated_ns;
    for (const cfg_lease_host_record &r : records) {
        if (r.host_id == me || !counts(r, now))
            continue;
        q.other_holds_write = q.other_holds_write || r.holding_write;
        if (r.ticket == 0)
            continue;
        q.highest_ticket = std::max(q.highest_ticket, r.ticket);
        q.others_waiting = true;
        const bool earlier = q.own_ticket == 0 || r.ticket < q.own_ticket ||
                             (r.ticket == q.own_ticket && r.host_id < me);
        if (earlier && (want == cfg_lockmode::write || r.ticket_write))
            q.earlier_conflicting = true;
    }
    q.highest_ticket = std::max(q.highest_ticket, q.own_ticket);
    return q;
}

// Puts the waiting process in its node's record: a waiter slot, and a
// ticket behind every live one when the node has none.
void join_queue(cfg_lockmode want, const queue_view &q) {
    const cfg_lease_waiter w{static_cast<uint32_t>(cfg_process_id()), want == cfg_lockmode::write,
                             wall_clock_ns()};
    update_host_record([&](cfg_lease_host_record &r) {
        r.add_waiter(w);
        if (!q.usable)
            return;
        if (r.ticket == 0)
            r.ticket = q.highest_ticket + 1;
    });
}

// The wait ended with the lease: the node's turn is spent, unless a reader
// got in on a writer's ticket.  A writer that other nodes wait for says it
// holds the lease, until it lets go.
void leave_queue_granted(cfg_lockmode want, const queue_view &q, bool waited) {
    const auto pid = static_cast<uint32_t>(cfg_process_id());
    const bool holding = want == cfg_lockmode::write && q.others_waiting;
    if (!waited && !holding && q.own_ticket == 0)
        return;
    update_host_record([&](cfg_lease_host_record &r) {
        r.remove_waiter(pid);
        if (want == cfg_lockmode::write || !r.has_write_waiter())
            r.ticket = 0;
        r.holding_write = r.holding_write || holding;
    });
}

// The wait ended without the lease: the ticket stays for the node's other
// waiters, if any.
void leave_queue_refused() {
    const auto pid = static_cast<uint32_t>(cfg_process_id());
    update_host_record([pid](cfg_lease_host_record &r) { r.remove_waiter(pid); });
}

void sync_writers() {
    for (const cfg_lock_owners::entry &e : lease.owners.entries())
        if (e.mode == cfg_lockmode::write)
            make_writes_durable(const_cast<cfg_handle *>(static_cast<const cfg_handle *>(e.owner)));
}

// At exit, what the writers committed is on the medium before the daemon
// sees the connection close and frees the lease.
void release_at_exit() {
    if (lease.pid != cfg_process_id())
        return;
    sync_writers();
    const bool was_exclusive = lease.held == cfg_lockmode::write;
    forget_connection();
    if (was_exclusive)
        record_write_lease_end();
}

void install_process_hooks() {
    if (lease.hooks_installed)
        return;
    lease.hooks_installed = true;
    cfg_at_fork_child(forget_parent_lease);
    (void)std::atexit(release_at_exit);
}

// Opens the connection to this node's daemon; false with the fault set.
bool connect_daemon(const cfg_sanlock_api &api) {
    if (lease.sock >= 0)
        return true;
    install_process_hooks();
    const int sock = api.register_client();
    if (sock < 0) {
        set_fault(cfg_lease_fault::no_daemon);
        return false;
    }
    (void)::fcntl(sock, F_SETFD, FD_CLOEXEC);
    lease.sock = sock;
    ++lease.connection;
    return true;
}

// Blocks every signal for the lifetime of the object.  A request to the
// daemon runs with signals blocked, and the pause between two requests
// waits with the caller's mask: a signal that comes during a request is
// delivered at the pause and ends the wait, like one during the pause.  A
// SIGPIPE that a request raised itself (the daemon gone, its socket closed)
// is taken back before the mask is restored: it would end the process.
class blocked_signals {
  public:
    blocked_signals() {
        sigset_t all;
        sigfillset(&all);
        (void)::pthread_sigmask(SIG_BLOCK, &all, &old_);
        sigpipe_was_pending_ = sigpipe_pending();
    }
    ~blocked_signals() {
        if (!sigpipe_was_pending_ && sigpipe_pending()) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec now{0, 0};
            (void)::sigtimedwait(&pipe, nullptr, &now);
        }
        (void)::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    blocked_signals(const blocked_signals &) = delete;
    blocked_signals &operator=(const blocked_signals &) = delete;
    // Sleeps for ms milliseconds with the caller's mask; false when a
    // signal was delivered meanwhile.
    bool pause(int ms) const {
        timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
        return ::ppoll(nullptr, 0, &ts, &old_) == 0;
    }
    // Runs fn with the caller's mask, then blocks every signal again.
    template <typename Fn> bool unblocked(Fn fn) const {
        sigset_t all;
        sigfillset(&all);
        (void)::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        const bool ok = fn();
        keeping_errno([&] { return ::pthread_sigmask(SIG_BLOCK, &all, nullptr); });
        return ok;
    }

  private:
    static bool sigpipe_pending() {
        sigset_t pending;
        sigemptyset(&pending);
        return ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    sigset_t old_{};
    bool sigpipe_was_pending_ = false;
};

// The pause between two requests for a busy lease: short at first (a
// hand-over between nodes takes a few milliseconds), then longer; each
// pause is drawn at random from its upper half, so that the waiters of
// several nodes do not keep asking in step (sanlock settles a tie of two
// ballots for the highest host id).
constexpr int FIRST_PAUSE_MS = 2;
constexpr int LONGEST_PAUSE_MS = 25;

int randomised_pause_ms(int upper) {
    std::uniform_int_distribution<int> pick(upper / 2 + 1, upper);
    return pick(lease.backoff);
}

// The pause between two looks at the queue while an earlier node has the
// turn, or while another node holds the lease exclusive and says so: a
// read of the host records, far cheaper than a request to sanlock.
constexpr int QUEUE_POLL_MS = 4;

// Asks for the lease in mode `want` (from `from`) until it is granted; a
// fault other than a busy lease, or a signal, ends the wait.  A first
// request waits its node's turn in the queue; a change of a lease the
// process already holds does not (the nodes waiting may be waiting for
// it).  While the lease is busy the host-local lock is let go, and taken
// again before the next request.
bool request_lease(const cfg_sanlock_api &api, cfg_lockmode from, cfg_lockmode want,
                   cfg_lease_host_lock &host) {
    cfg_lease_resource r = cfg_lease_store_resource(lease.config, want == cfg_lockmode::read);
    sanlk_resource *res[1] = {&r.res};
    blocked_signals mask;
    const bool queued = from == cfg_lockmode::none;
    int pause_ms = FIRST_PAUSE_MS;
    uint64_t asked_at_ns = 0;
    const uint64_t started_ns = wall_clock_ns();
    // Whether this wait is in the node's record: it is taken out when the
    // wait ends, however it ends.
    struct waiting_record {
        bool written = false;
        bool granted = false;
        ~waiting_record() {
            if (written && !granted)
                leave_queue_refused();
        }
    } waiting;
    for (;;) {
        const uint64_t now = wall_clock_ns();
        const queue_view q =
            queued ? look_at_queue(want, now < started_ns + LOCAL_WRITER_TURN_NS) : queue_view{};
        // A node that says it holds the lease exclusive is asked after only
        // at the pace of the pauses; once it says it let go, at once.
        const bool my_turn = !q.usable || !q.earlier_conflicting;
        const bool ask =
            my_turn && (!q.other_holds_write ||
                        now >= asked_at_ns + static_cast<uint64_t>(pause_ms) * 1000000u);
        if (ask) {
            asked_at_ns = now;
            const int rv =
                from == cfg_lockmode::none
                    ? api.acquire(lease.sock, -1, SANLK_ACQUIRE_OWNER_NOWAIT, 1, res, nullptr)
                    : api.convert(lease.sock, -1, SANLK_CONVERT_OWNER_NOWAIT, &r.res);
            if (rv == 0) {
                waiting.granted = true;
                leave_queue_granted(want, q, waiting.written);
                return true;
            }
            const cfg_lease_fault fault = cfg_lease_classify(rv);
            if (fault != cfg_lease_fault::none) {
                if (fault == cfg_lease_fault::no_daemon)
                    forget_connection();
                set_fault(fault);
                return false;
            }
        }
        if (!waiting.written || (q.usable && q.own_ticket == 0)) {
            join_queue(want, q);
            waiting.written = true;
        } else if (q.usable && now >= q.own_updated_ns + QUEUE_REFRESH_NS) {
            update_host_record([](cfg_lease_host_record &) {});
        }
        host.let_go();
        const int pause = randomised_pause_ms(ask ? pause_ms : QUEUE_POLL_MS);
        if (!mask.pause(pause)) {
            errno = EINTR;
            return false;
        }
        // The wait for this host's lock, as any wait for it, ends at a
        // signal: it runs with the caller's mask.
        if (!mask.unblocked([&host] { return host.take_again(); }))
            return false;
        if (ask)
            pause_ms = std::min(pause_ms * 2, LONGEST_PAUSE_MS);
        else if (!my_turn)
            pause_ms = FIRST_PAUSE_MS;
    }
}

// Gives the lease up, or lowers it to shared.  False (the fault set) when
// the connection to the daemon was lost on the way: the process then holds
// no lease at all.
bool lower_lease(const cfg_sanlock_api &api, cfg_lockmode to) {
    if (lease.sock < 0)
        return to == cfg_lockmode::none;
    cfg_lease_resource r = cfg_lease_store_resource(lease.config, to == cfg_lockmode::read);
    sanlk_resource *res[1] = {&r.res};
    int rv = 0;
    {
        blocked_signals mask;
        rv = to == cfg_lockmode::none ? api.release(lease.sock, -1, 0, 1, res)
                                      : api.convert(lease.sock, -1, 0, &r.res);
    }
    // A release that failed would leave the daemon holding the lease for
    // this process while the table says it holds none; closing the
    // connection makes the daemon free everything the process holds.
    if (rv == 0)
        return true;
    if (to == cfg_lockmode::none) {
        forget_connection();
        return true;
    }
    if (cfg_lease_classify(rv) != cfg_lease_fault::no_daemon)
        return true; // still held, exclusive: stronger than asked
    forget_connection();
    set_fault(cfg_lease_fault::no_daemon);
    return false;
}

// How long the daemon may take to answer the question whether the lease
// is still held: a daemon that is stopped or stuck must not stall a commit
// for longer, and must not be taken as an answer.
constexpr int INQUIRE_TIMEOUT_MS = 2000;
// The age, in io_timeouts, beyond which this node's last renewal of its
// host lease no longer counts as a held lease.  The daemon renews every 2
// io_timeouts and gives the lease up at 8; other nodes may take the store
// lease 60 s after that.  6 (the daemon's own warning) leaves the 2
// io_timeouts and the 60 s for the commit's writes.
constexpr uint64_t RENEWAL_AGE_LIMIT_IO_TIMEOUTS = 6;

// Sets a receive timeout on a socket for the lifetime of the object.
class receive_timeout {
  public:
    receive_timeout(int sock, int ms) : sock_(sock) {
        socklen_t len = sizeof old_;
        saved_ = ::getsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &old_, &len) == 0;
        const timeval tv{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
        (void)::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~receive_timeout() {
        if (saved_)
            (void)::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &old_, sizeof old_);
    }
    receive_timeout(const receive_timeout &) = delete;
    receive_timeout &operator=(const receive_timeout &) = delete;

  private:
    int sock_;
    timeval old_{};
    bool saved_ = false;
};

uint64_t monotonic_seconds() {
    timespec ts{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec);
}

// Whether the daemon still lists the store lease for this process's
// connection; the message set when not.
bool daemon_lists_the_lease(const cfg_sanlock_api &api) {
    int count = 0;
    char *state = nullptr;
    int rv = 0;
    int error = 0;
    {
        blocked_signals mask;
        receive_timeout timeout(lease.sock, INQUIRE_TIMEOUT_MS);
        errno = 0;
        rv = api.inquire(lease.sock, -1, 0, &count, &state);
        error = errno;
    }
    std::unique_ptr<char, decltype(&std::free)> owned(state, &std::free);
    // A receive that timed out comes back as -EAGAIN, or as -1 with errno
    // EAGAIN from a short read.
    const bool timed_out = rv == -EAGAIN || rv == -EWOULDBLOCK ||
                           (rv < 0 && (error == EAGAIN || error == EWOULDBLOCK));
    if (timed_out) {
        cfg_set_error("cfg_commit: cluster lease: the sanlock daemon does not answer, the lease "
                      "is not known to be held; nothing was written (unlock and lock again)");
        return false;
    }
    if (rv != 0) {
        cfg_set_error("cfg_commit: cluster lease: the sanlock daemon is gone, the lease is no "
                      "longer held; nothing was written (unlock, restart sanlock.service)");
        return false;
    }
    const std::string held = lease.config.lockspace + ":" + CFG_LEASE_RESOURCE + ":";
    if (count < 1 || state == nullptr || std::string_view(state).find(held) == std::string::npos) {
        cfg_set_error("cfg_commit: cluster lease: the sanlock daemon no longer holds the lease "
                      "for this process; nothing was written (unlock and lock again)");
        return false;
    }
    return true;
}

// Whether this node's host lease was renewed recently enough that no other
// node may take the store lease before the commit's writes are done.
bool host_lease_is_fresh() {
    cfg_host_lease_record own;
    if (!cfg_lease_read_own_record(lease.config, own) || own.io_timeout == 0) {
        cfg_set_error("cfg_commit: cluster lease: this node's host lease cannot be read from the "
                      "lease area; nothing was written");
        return false;
    }
    const uint64_t now = monotonic_seconds();
    const uint64_t limit = RENEWAL_AGE_LIMIT_IO_TIMEOUTS * own.io_timeout;
    if (now > own.renewed_at && now - own.renewed_at > limit) {
        cfg_set_error("cfg_commit: cluster lease: this node's host lease was not renewed in time "
                      "and may expire; nothing was written (see /var/log/sanlock.log)");
        return false;
    }
    return true;
}

// Whether the exclusive lease this process's table says it holds is still
// held; when not, the connection is closed (the daemon, if it still runs,
// frees what it holds for the process) and its handles hold nothing.
bool exclusive_lease_still_held() {
    const cfg_sanlock_api *api = cfg_sanlock();
    if (api != nullptr && lease.sock >= 0 && daemon_lists_the_lease(*api) && host_lease_is_fresh())
        return true;
    if (api == nullptr || lease.sock < 0)
        cfg_set_error("cfg_commit: cluster lease: the connection to the sanlock daemon is gone; "
                      "nothing was written");
    lease.lost = lease.connection;
    forget_connection();
    return false;
}

// Brings the process's lease from `from` to `to`; false with errno set.
bool change_lease(cfg_lockmode from, cfg_lockmode to, cfg_lease_host_lock &host) {
    const cfg_sanlock_api *api = cfg_sanlock();
    if (api == nullptr) {
        set_fault(cfg_lease_fault::no_library);
        return false;
    }
    if (to < from) {
        const bool ok = lower_lease(*api, to);
        if (from == cfg_lockmode::write)
            record_write_lease_end();
        return ok;
    }
    if (!connect_daemon(*api))
        return false;
    if (!request_lease(*api, from, to, host))
        return false;
    if (to == cfg_lockmode::write)
        lease.exclusive_since_ns = wall_clock_ns();
    return true;
}

} // namespace

#else // built without the sanlock headers

namespace {

// A node with a lease file gets no store lock, as one without the client
// library: the lock never goes on without the lease.
bool change_lease(cfg_lockmode, cfg_lockmode, cfg_lease_host_lock &) {
    set_fault(cfg_lease_fault::not_built_in);
    return false;
}

bool exclusive_lease_still_held() { return false; }

} // namespace

#endif

// ---------------------------------------------------------------------------
// The lock front end's calls
// ---------------------------------------------------------------------------

namespace {

// Reads the configuration for a handle's first lock (a malformed file is
// read again at the next lock, so that mending it is enough).  False with
// errno ENOLCK when the file is malformed or names another lease than the
// one this process holds.
bool look_up_configuration(cfg_handle *h) {
    cfg_lease_handle_state &state = cfg_lease_state_of(h);
    if (state.looked_up)
        return true;
    cfg_lease_config config;
    switch (cfg_lease_read_config(config)) {
    case cfg_lease_file::absent:
        state.looked_up = true;
        return true;
    case cfg_lease_file::malformed:
        errno = ENOLCK;
        return false;
    case cfg_lease_file::present:
        break;
    }
    forget_parent_lease();
    if (lease.held == cfg_lockmode::none) {
        lease.config = config;
    } else if (config.lease != lease.config.lease || config.host_id != lease.config.host_id ||
               config.lockspace != lease.config.lockspace) {
        cfg_set_error("cfg_lock: cluster lease: mervane.lease changed while this process holds "
                      "the lease");
        errno = ENOLCK;
        return false;
    }
    state.looked_up = true;
    state.leased = true;
    cfg_provider_state_of(h).read_past_cache = true;
    return true;
}

} // namespace

int cfg_lease_lock(cfg_handle *h, cfg_lockmode mode, cfg_lease_host_lock &host) {
    if (!look_up_configuration(h))
        return 0;
    if (!cfg_lease_state_of(h).leased)
        return 1;
    forget_parent_lease();
    const cfg_lockmode previous = lease.owners.mode_of(h);
    try {
        lease.owners.set(h, mode);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return 0;
    }
    const cfg_lockmode wanted = lease.owners.strongest();
    if (wanted == lease.held) {
        cfg_lease_state_of(h).connection = lease.connection;
        return 1;
    }
    if (wanted < lease.held && previous == cfg_lockmode::write)
        make_writes_durable(h);
    if (!change_lease(lease.held, wanted, host)) {
        keeping_errno([&] {
            if (lease.sock >= 0) {
                lease.owners.set(h, previous); // an entry that was there: no allocation
            } else {
                // No connection (never made, or lost with every lease): the
                // handle holds nothing, and the table must not name it.
                lease.owners.set(h, cfg_lockmode::none);
                lease.held = cfg_lockmode::none;
            }
        });
        return 0;
    }
    lease.held = wanted;
    cfg_lease_state_of(h).connection = lease.connection;
    return 1;
}

void cfg_lease_release(cfg_handle *h) {
    if (!cfg_lease_state_of(h).leased)
        return;
    forget_parent_lease();
    const cfg_lockmode previous = lease.owners.mode_of(h);
    if (previous == cfg_lockmode::none)
        return;
    // What this handle committed reaches the medium before another node
    // may read it.
    if (previous == cfg_lockmode::write)
        make_writes_durable(h);
    lease.owners.set(h, cfg_lockmode::none);
    const cfg_lockmode wanted = lease.owners.strongest();
    if (wanted != lease.held) {
        // Lowering the lease never waits for another node.
        struct no_wait final : cfg_lease_host_lock {
            void let_go() override {}
            bool take_again() override { return true; }
        } unused;
        (void)change_lease(lease.held, wanted, unused);
    }
    lease.held = lease.sock >= 0 ? wanted : cfg_lockmode::none;
}

bool cfg_lease_write_allowed(const cfg_handle *h) {
    const cfg_lease_handle_state &state = cfg_lease_state_of(h);
    if (!state.leased)
        return true;
    forget_parent_lease();
    if (lease.held != cfg_lockmode::write || lease.owners.mode_of(h) != cfg_lockmode::write) {
        if (state.connection != 0 && state.connection == lease.lost) {
            cfg_set_error("cfg_commit: cluster lease: the lease was lost under this lock; "
                          "nothing was written (unlock and lock again)");
            errno = ENOLCK;
        } else {
            // The handle's bits came with a fork: the cluster lease did not.
            errno = EPERM;
        }
        return false;
    }
    if (!exclusive_lease_still_held()) {
        errno = ENOLCK;
        return false;
    }
    return true;
}

} // namespace mervane
