// session.cc - failures, the library's error reasons, and the store session
// shared by the subcommands: the store of one's choice, the header check
// and the bounded lock wait.
#include "command.h"
#include "dump_format.h"
#include "lock_identity.h"
#include "rules.h"
#include "store_choice.h"
#include "codec/cfg_format.h"
#include "codec/cfg_io.h"
#include "filelock/cfg_lock_layout.h"
#include "codec/cfg_paths.h"
#include "codec/cfg_proc_locks.h"
#include "codec/cfg_sanlock.h"
#include "codec/cfg_schema_text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

namespace mervane::cmd {

void fail(int status, std::string reason) { throw failure{status, std::move(reason)}; }

void usage_error(std::string reason) { throw failure{EXIT_USAGE, std::move(reason), true}; }

void input_error(std::string reason) { fail(EXIT_USAGE, std::move(reason)); }

namespace {

// The library's message when the last clear_last_error ran: no call clears
// the message, so one that is still the same was not set by the call since.
const char *message_before_call = nullptr;

} // namespace

void clear_last_error() {
    message_before_call = cfg_error(nullptr);
    errno = 0;
}

std::string library_reason(std::string_view fallback) {
    const int saved = errno;
    int severity = 0;
    const char *message = cfg_error(&severity);
    if (severity != 0 && message != nullptr && *message != '\0' && message != message_before_call)
        return message;
    if (saved != 0)
        return std::strerror(saved);
    return std::string(fallback);
}

void fail_from_library(std::string_view context, std::string_view fallback) {
    const int saved = errno;
    std::string reason = library_reason(fallback);
    if (!context.empty())
        reason = std::string(context) + ": " + reason;
    fail(saved == ESRCH ? EXIT_NOT_FOUND : EXIT_FAILURE_OTHER, std::move(reason));
}

void fail_missing_location() {
    if (errno == ENOENT)
        fail(EXIT_FAILURE_OTHER, std::string(paths::location_file()) + ": " +
                                     std::strerror(ENOENT) +
                                     " (on a new host: mervane location PATH, then mervane init)");
    fail_from_library(paths::location_file(),
                      "cannot read the location file (set it with mervane location PATH)");
}

// ---------------------------------------------------------------------------
// The schema tables of the locked store
// ---------------------------------------------------------------------------

namespace {

// The command's own tables, built from a handle's parser text whenever the
// library builds its own: when a lock loads the image, when a declaration
// is added, when load replaces the text.  (A lookup or change that reloads
// a stale image does not rebuild them, in the library or here.)
struct command_tables {
    std::string built_from;
    cfg_tag_entry c[CFG_MAX_TAGS] = {};
    cfg_tag_entry p[CFG_MAX_TAGS] = {};
    void clear() {
        cfg_clear_schema_table(c);
        cfg_clear_schema_table(p);
        built_from.clear();
    }
    ~command_tables() { clear(); }
} tables;

} // namespace

void refresh_store_tables(const cfg_handle *h) {
    if (h == nullptr || h->header == nullptr || h->image == nullptr)
        return;
    const std::string_view text(h->image + CFG_IMG_PARSER, CFG_PARSER_SIZE);
    if (text == tables.built_from)
        return;
    tables.clear();
    cfg_build_schema_tables(text, tables.c, tables.p);
    tables.built_from.assign(text);
}

const cfg_tag_entry *store_table(int section) {
    return section == CFG_SECTION_P ? tables.p : tables.c;
}

// ---------------------------------------------------------------------------
// The header as the medium holds it
// ---------------------------------------------------------------------------

namespace {

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

} // namespace

ssize_t read_store_at(int fd, void *out, size_t size, off_t at) {
    return mervane::pread_whole(fd, out, size, at);
}

header_verdict examine_header(int store_fd) {
    std::array<unsigned char, CFG_HEADER_SIZE> bytes{};
    const ssize_t n = read_store_at(store_fd, bytes.data(), bytes.size(), 0);
    if (n < 0)
        return {header_verdict::damaged, std::string("read: ") + std::strerror(errno)};
    const auto got = static_cast<size_t>(n);
    const bool all_zero = std::all_of(bytes.begin(), bytes.begin() + static_cast<long>(got),
                                      [](unsigned char c) { return c == 0; });
    if (all_zero)
        return {header_verdict::blank, {}};
    if (got < bytes.size())
        return {header_verdict::damaged, "the store holds only " + std::to_string(got) + " bytes"};
    cfg_header hdr{};
    cfg_decode_header(bytes, hdr);
    if (hdr.magic != CFG_MAGIC && hdr.magic != CFG_OLD_MAGIC)
        return {header_verdict::damaged, "bad magic " + hex32(hdr.magic)};
    if (const cfg_count_fault bad = cfg_header_bad_count(hdr); bad.field != nullptr)
        return {header_verdict::damaged, std::string(bad.field) + " " + std::to_string(bad.value) +
                                             " is outside 0.." + std::to_string(bad.capacity)};
    return {header_verdict::valid, {}};
}

// ---------------------------------------------------------------------------
// The session
// ---------------------------------------------------------------------------

session::session(const invocation &inv, creation create) : inv_(inv) {
    if (inv.node_given)
        rules::require_node_name(inv.node); // before the store is opened (or created)
    if (!inv.store.empty())
        choose_store(inv.store, create == creation::allowed);
    clear_last_error();
    if (!chosen_store().empty()) {
        path_ = chosen_store();
    } else if (const char *location = cfg_location(nullptr, 1); location != nullptr) {
        path_ = location;
    } else {
        fail_missing_location();
    }
    if (path_.empty())
        fail(EXIT_FAILURE_OTHER, std::string(paths::location_file()) +
                                     ": names no store (set it with mervane location PATH)");
    if (create == creation::refused && chosen_store().empty()) {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0)
            fail(EXIT_FAILURE_OTHER, "store " + path_ + ": " + std::strerror(errno) +
                                         (errno == ENOENT ? " (make it with mervane init)" : ""));
    }
    clear_last_error();
    h_ = cfg_open(nullptr);
    if (h_ == nullptr)
        fail_from_library("store " + path_, "cannot open the store");
    if (inv.node_given)
        cfg_resource(h_, inv.node.c_str());
}

session::~session() { cfg_close(h_); }

// The host ids of the other nodes that hold the store's lease, and whether
// they hold it shared; none on a host without a lease file.  A holder on
// this node holds the lease under this node's host id and the host-local
// lock, which names its process.
std::vector<uint64_t> remote_lease_holders(bool &shared) {
    cfg_lease_holders holders;
    if (!cfg_lease_query_holders(holders))
        return {};
    std::vector<uint64_t> others;
    for (uint64_t id : holders.host_ids)
        if (id != holders.own_host_id)
            others.push_back(id);
    shared = holders.shared;
    return others;
}

std::string remote_holder_text() {
    bool shared = false;
    const std::vector<uint64_t> others = remote_lease_holders(shared);
    if (others.empty())
        return {};
    std::string hosts;
    for (uint64_t id : others)
        hosts += (hosts.empty() ? "" : ", ") + std::to_string(id);
    return std::string(shared ? "the read lock" : "the write lock") + " held on host" +
           (others.size() > 1 ? "s " : " ") + hosts;
}

namespace {

volatile sig_atomic_t alarm_rang = 0;

void on_alarm(int) { alarm_rang = 1; }

// SIGALRM interrupts a wait for the lock (no SA_RESTART) for as long as
// the object lives.
class alarm_handler {
  public:
    alarm_handler() {
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGALRM, &sa, &old_);
    }
    ~alarm_handler() {
        arm(0);
        ::sigaction(SIGALRM, &old_, nullptr);
    }
    alarm_handler(const alarm_handler &) = delete;
    alarm_handler &operator=(const alarm_handler &) = delete;
    // Rings once after `seconds` (0 disarms).
    static void arm(double seconds) {
        itimerval t{};
        if (seconds > 0) {
            const auto usec = static_cast<long long>(seconds * 1e6);
            t.it_value.tv_sec = static_cast<time_t>(usec / 1000000);
            t.it_value.tv_usec = static_cast<suseconds_t>(std::max(1LL, usec % 1000000));
        }
        alarm_rang = 0;
        ::setitimer(ITIMER_REAL, &t, nullptr);
    }

  private:
    struct sigaction old_ {};
};

// "the write lock held by process 8333 (dumper)", or on a cluster node
// whose store lease another node holds, "the write lock held on host 2"
std::string holder_text(cfg_handle *h) {
    int mode = 0;
    pid_t pid = 0;
    if (cfg_get_lock(h, &mode, &pid) != 1 || pid <= 0) {
        const std::string remote = remote_holder_text();
        return remote.empty() ? "the lock" : remote;
    }
    return std::string(mode == CFG_LOCK_WRITE ? "the write lock" : "the read lock") +
           " held by process " + std::to_string(pid) + " (" + process_name(pid) + ")";
}

// Whether another process holds the lock in a mode that keeps `mode` out.
bool lock_conflicts(cfg_handle *h, int mode) {
    int held = 0;
    pid_t pid = 0;
    if (cfg_get_lock(h, &held, &pid) != 1 || pid == ::getpid())
        return false;
    return mode == CFG_LOCK_WRITE || held == CFG_LOCK_WRITE;
}

// The library refused the lock for another reason than the end of a wait.
struct lock_refused {
    int err;
};

constexpr double NOTICE_AFTER = 1.0;  // seconds of waiting before the notice
constexpr double NO_WAIT_GRACE = 0.2; // how long a lock that looked free may take
constexpr int LOOK_AGAIN_MS = 50;     // between looks at a held lock

} // namespace

bool session::take_lock_within_wait(int mode) {
    using clock = std::chrono::steady_clock;
    const double limit = inv_.wait_seconds;
    const bool bounded = limit >= 0;
    const auto start = clock::now();
    const auto waited = [&] { return std::chrono::duration<double>(clock::now() - start).count(); };
    bool noticed = false;
    const auto notice = [&] {
        std::fprintf(stderr, "mervane: %s: waiting for %s\n", inv_.name.c_str(),
                     holder_text(h_).c_str());
        noticed = true;
    };
    // Through the lock daemon, while another process holds the lock, look
    // again now and then: that wait may not end at a signal, so a bounded
    // wait must not begin it while the lock is held.  A wait for a record
    // lock ends at SIGALRM, and the kernel's table shows it as a waiter.
    while ((limit == 0 || through_lock_daemon()) && lock_conflicts(h_, mode)) {
        if (bounded && waited() >= limit)
            return false;
        if (!noticed && waited() >= NOTICE_AFTER) {
            notice();
            if (!bounded)
                break;
        }
        ::poll(nullptr, 0, LOOK_AGAIN_MS);
    }
    // The lock itself, within what is left of the wait; SIGALRM ends a wait
    // for a record lock that another process took meanwhile.
    alarm_handler handler;
    for (;;) {
        double slice = 0; // no limit
        if (bounded)
            slice = std::max(limit - waited(), NO_WAIT_GRACE);
        if (!noticed && (slice == 0 || slice > NOTICE_AFTER - waited()))
            slice = std::max(NOTICE_AFTER - waited(), 0.001);
        alarm_handler::arm(slice);
        clear_last_error();
        const int got = cfg_lock(h_, mode);
        const int err = errno;
        alarm_handler::arm(0);
        if (got == 1)
            return true;
        if (err != EINTR)
            throw lock_refused{err};
        if (bounded && waited() >= std::max(limit, NO_WAIT_GRACE) * 0.99)
            return false;
        if (!noticed && waited() >= NOTICE_AFTER * 0.99)
            notice();
    }
}

void session::lock(int mode) {
    bool refused = false;
    int err = 0;
    try {
        if (!take_lock_within_wait(mode)) {
            const std::string holder = holder_text(h_);
            fail(EXIT_LOCK_UNAVAILABLE,
                 "lock not available" + (holder == "the lock" ? std::string() : ": " + holder));
        }
        refresh_store_tables(h_);
    } catch (const lock_refused &r) {
        refused = true;
        err = r.err;
    }
    // The library refuses the lock on some damaged headers and takes others
    // for a store never written: the header tells which it is.
    const header_verdict v = examine_header(h_->store_fd);
    if (v.state == header_verdict::damaged && !inv_.examines_damage)
        fail(
            EXIT_FAILURE_OTHER,
            "the store header is damaged (" + v.why + "); see mervane check" +
                (mode == CFG_LOCK_WRITE ? " (mervane init --force re-initialises the store)" : ""));
    if (refused && !(v.state == header_verdict::damaged && inv_.examines_damage)) {
        errno = err;
        fail_from_library(mode == CFG_LOCK_WRITE ? "write lock" : "read lock",
                          "cannot lock the store");
    }
    // A subcommand that examines damage goes on without the lock the
    // library refused: it only reads, and reports what it finds.
}

void session::unlock() { cfg_unlock(h_); }

void session::commit() {
    clear_last_error();
    if (cfg_commit(h_) != 1)
        fail_from_library("commit", "the store was not written");
}

writing_session::writing_session(const invocation &inv) {
    if (inv.shared != nullptr) {
        s_ = inv.shared;
        // A batch line's own node and section cursor.
        cfg_resource(s_->handle(), inv.node_given ? inv.node.c_str() : nullptr);
        cfg_rewind(s_->handle(), CFG_SECTION_BOTH);
        return;
    }
    own_.emplace(inv, session::creation::allowed);
    s_ = &*own_;
    s_->lock(CFG_LOCK_WRITE);
}

void writing_session::commit() {
    if (own_)
        own_->commit();
}

// ---------------------------------------------------------------------------
// Lock holders from the kernel's lock table
// ---------------------------------------------------------------------------

// Escaped as values are shown: the name is the process's own choice, and
// may hold control characters meant for the terminal of whoever asks.
std::string process_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.empty())
        return "?";
    return dump::escape_shown(name);
}

namespace {

// One POSIX or open-file-description lock of the kernel's lock table, with
// its end as -1 when it reaches to the end of the file.
struct kernel_lock {
    pid_t pid;
    bool write, waiting;
    unsigned major, minor;
    unsigned long long ino;
    long long start, end;
    bool on(const std::vector<file_identity> &file) const {
        return std::any_of(file.begin(), file.end(),
                           [this](const file_identity &f) { return f.names(major, minor, ino); });
    }
};

// The table as it is now (codec/cfg_proc_locks.h says how it is read);
// empty when it cannot be read.
std::vector<kernel_lock> kernel_locks() {
    std::vector<kernel_lock> locks;
    for (const kernel_record_lock &l :
         kernel_record_locks().value_or(std::vector<kernel_record_lock>{})) {
        if (l.type == kernel_record_lock::kind::other)
            continue;
        const long long end =
            l.end == kernel_record_lock::kToEnd ? -1 : static_cast<long long>(l.end);
        locks.push_back({l.pid, l.write, l.waiting, l.major, l.minor, l.inode,
                         static_cast<long long>(l.start), end});
    }
    return locks;
}

} // namespace

bool through_lock_daemon() {
    // A client of the lock daemon holds a slot of the lock file, with its
    // process id in it, for as long as it speaks to the daemon: a write lock
    // on one slot word, below the byte of a device store's lock.
    const auto lock_file = lock_identities(paths::lock_file());
    if (lock_file.empty())
        return false;
    const pid_t me = ::getpid();
    for (const kernel_lock &k : kernel_locks())
        if (k.on(lock_file) && k.pid == me && !k.waiting && k.write && k.end >= k.start &&
            k.end < CFG_DEVICE_LOCK_OFFSET)
            return true;
    return false;
}

std::vector<lock_party> lock_parties(cfg_handle *h) {
    std::vector<lock_party> parties;
    // The record lock lies on the store itself, or for a device store on
    // the lock file.
    const bool device = (cfg_hint(h, 0) & CFH_DEVICE) != 0;
    const auto locked_file =
        device ? lock_identities(paths::lock_file()) : lock_identities(h->store_fd);
    if (locked_file.empty())
        return parties;
    // Store locks only: a whole-file lock, or for a device store its byte
    // of the lock file; the slot locks of the lock file are 4-byte ranges.
    const auto store_lock = [device](const kernel_lock &k) {
        return (k.start == 0 && k.end == -1) ||
               (device && k.start == CFG_DEVICE_LOCK_OFFSET && k.end == CFG_DEVICE_LOCK_OFFSET);
    };
    // A table that changes between two reads can show one lock twice: a
    // process holds the store lock once, and waits for it at most once.
    const auto listed = [&parties](const kernel_lock &k) {
        return std::any_of(parties.begin(), parties.end(), [&k](const lock_party &p) {
            return p.pid == k.pid && p.waiting == k.waiting;
        });
    };
    for (const kernel_lock &k : kernel_locks())
        if (k.on(locked_file) && store_lock(k) && !listed(k))
            parties.push_back({k.pid, process_name(k.pid), k.write, k.waiting});
    return parties;
}

std::pair<long, long> slot_table_use() {
    struct stat st {};
    if (::stat(paths::lock_file(), &st) != 0)
        return {-1, -1};
    const auto lock_file = lock_identities(paths::lock_file());
    // Slot locks are write locks of one slot each; the kernel merges those
    // of one process that touch into one range, and ranges of different
    // processes never overlap: the bytes they cover count the slots.
    long long locked_bytes = 0;
    for (const kernel_lock &k : kernel_locks())
        if (k.on(lock_file) && !k.waiting && k.write && k.end >= k.start &&
            k.end < CFG_DEVICE_LOCK_OFFSET) // a device store's lock is no slot
            locked_bytes += k.end - k.start + 1;
    const long locked = static_cast<long>(locked_bytes / CFG_SLOT_SIZE);
    return {locked, static_cast<long>(st.st_size / CFG_SLOT_SIZE)};
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

namespace {
bool capturing = false;
std::string captured;
} // namespace

void capture_output() { capturing = true; }

bool capturing_output() { return capturing; }

const std::string &captured_output() { return captured; }

void truncate_captured(size_t size) {
    if (captured.size() > size)
        captured.resize(size);
}

void end_capture() {
    capturing = false;
    out(captured);
    captured.clear();
}

void out(std::string_view text) {
    if (capturing) {
        captured.append(text);
        return;
    }
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        fail(EXIT_FAILURE_OTHER, std::string("standard output: ") + std::strerror(errno));
}

} // namespace mervane::cmd
