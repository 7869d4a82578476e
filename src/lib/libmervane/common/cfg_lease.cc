// cfg_lease.cc - the cluster-wide store lease over sanlock.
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
#include "cfg_lease.h"
#include "cfg_error.h"
#include "cfg_handle_state.h"
#include "cfg_paths.h"
#include "cfg_process.h"
#include "cfg_scoped_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <libintl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mervane {

// ---------------------------------------------------------------------------
// The configuration file
// ---------------------------------------------------------------------------

namespace {

constexpr size_t CONFIG_MAX_BYTES = 64 * 1024;

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

bool valid_lockspace_name(std::string_view name) {
    if (name.empty() || name.size() >= CFG_LEASE_NAME_LEN)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    });
}

} // namespace

cfg_lease_parse_result cfg_lease_parse(std::string_view text) {
    cfg_lease_parse_result r;
    auto fail_at = [&r](int line, const char *reason) {
        r.ok = false;
        r.line = line;
        r.reason = reason;
        return r;
    };
    bool have_lease = false, have_host = false, have_lockspace = false;
    int line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.find('\0') != std::string_view::npos)
            return fail_at(line_no, "NUL byte in the line");
        line = trim(line);
        if (line.empty() || line.front() == '#')
            continue;
        const auto gap = line.find_first_of(" \t");
        const std::string_view name = line.substr(0, gap);
        const std::string_view value =
            gap == std::string_view::npos ? std::string_view{} : trim(line.substr(gap));
        if (value.empty())
            return fail_at(line_no, "a setting without a value");
        if (name == "lease") {
            if (have_lease)
                return fail_at(line_no, "a second lease line");
            if (value.front() != '/' || value.size() >= CFG_LEASE_PATH_LEN ||
                value.find(':') != std::string_view::npos)
                return fail_at(line_no,
                               "the lease area must be an absolute path without ':' "
                               "of at most 1023 bytes");
            r.config.lease = std::string(value);
            have_lease = true;
        } else if (name == "host_id") {
            if (have_host)
                return fail_at(line_no, "a second host_id line");
            uint64_t id = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
            if (ec != std::errc{} || end != value.data() + value.size() || id < 1 ||
                id > CFG_LEASE_MAX_HOSTS)
                return fail_at(line_no, "host_id must be a number from 1 to 2000");
            r.config.host_id = id;
            have_host = true;
        } else if (name == "lockspace") {
            if (have_lockspace)
                return fail_at(line_no, "a second lockspace line");
            if (!valid_lockspace_name(value))
                return fail_at(line_no,
                               "the lockspace name must be 1 to 47 letters, digits, '_', '-' "
                               "or '.'");
            r.config.lockspace = std::string(value);
            have_lockspace = true;
        } else {
            return fail_at(line_no, "unknown setting (lease, host_id and lockspace are known)");
        }
    }
    if (!have_lease)
        return fail_at(0, "no lease line");
    if (!have_host)
        return fail_at(0, "no host_id line");
    r.ok = true;
    return r;
}

namespace {

// The message of a malformed configuration file: it names the file and the
// line, so it is built here rather than taken whole from the text domain.
std::string config_message;

void set_config_error(const char *file, int line, const char *reason) {
    config_message = "cfg_lock: ";
    config_message += file;
    if (line > 0) {
        config_message += dgettext("cfg", " line ");
        config_message += std::to_string(line);
    }
    config_message += ": ";
    config_message += dgettext("cfg", reason);
    cfg_perror_str = config_message.c_str();
    cfg_severity = 1;
}

} // namespace

cfg_lease_file cfg_lease_read_config(cfg_lease_config &config) {
    const char *file = paths::lease_file();
    scoped_fd fd(::open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return cfg_lease_file::absent;
        set_config_error(file, 0, "cannot be read");
        return cfg_lease_file::malformed;
    }
    std::string text;
    std::array<char, 4096> buf{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            set_config_error(file, 0, "cannot be read");
            return cfg_lease_file::malformed;
        }
        if (n == 0)
            break;
        text.append(buf.data(), static_cast<size_t>(n));
        if (text.size() > CONFIG_MAX_BYTES) {
            set_config_error(file, 0, "longer than 64 KiB");
            return cfg_lease_file::malformed;
        }
    }
    const cfg_lease_parse_result r = cfg_lease_parse(text);
    if (!r.ok) {
        set_config_error(file, r.line, r.reason);
        return cfg_lease_file::malformed;
    }
    config = r.config;
    return cfg_lease_file::present;
}

// ---------------------------------------------------------------------------
// The process's lease
// ---------------------------------------------------------------------------

namespace {

// Process-wide state: the connection to this node's sanlock daemon (the
// lease belongs to it), what each handle holds, the mode the lease has,
// and the configuration it was taken under.
struct process_lease {
    pid_t pid = 0;
    int sock = -1;
    cfg_lock_owners owners;
    cfg_lockmode held = cfg_lockmode::none;
    cfg_lease_config config;
    bool hooks_installed = false;
};
process_lease lease;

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
void forget_parent_lease() {
    const pid_t me = cfg_process_id();
    if (lease.pid == me)
        return;
    forget_connection();
    lease.pid = me;
}

// Puts what was written through a store descriptor on the medium, before
// another node may read it.  A descriptor opened with O_DSYNC (or O_SYNC)
// has had every write on the medium when it returned.
void make_writes_durable(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_DSYNC) == O_DSYNC)
        return;
    (void)::fdatasync(fd);
}

void set_fault(cfg_lease_fault fault) {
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

static_assert(CFG_LEASE_NAME_LEN == SANLK_NAME_LEN && CFG_LEASE_PATH_LEN == SANLK_PATH_LEN);

namespace {

template <typename Fn> bool bind(void *lib, const char *name, Fn &fn) {
    fn = reinterpret_cast<Fn>(::dlsym(lib, name));
    return fn != nullptr;
}

} // namespace

const cfg_sanlock_api *cfg_sanlock() {
    static cfg_sanlock_api api{};
    static bool loaded = false;
    if (loaded)
        return &api;
    void *lib = ::dlopen(paths::sanlock_client_library(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        return nullptr;
    if (!bind(lib, "sanlock_register", api.register_client) ||
        !bind(lib, "sanlock_acquire", api.acquire) || !bind(lib, "sanlock_release", api.release) ||
        !bind(lib, "sanlock_convert", api.convert) ||
        !bind(lib, "sanlock_add_lockspace_timeout", api.add_lockspace_timeout) ||
        !bind(lib, "sanlock_inq_lockspace", api.inq_lockspace) ||
        !bind(lib, "sanlock_rem_lockspace", api.rem_lockspace) ||
        !bind(lib, "sanlock_write_lockspace", api.write_lockspace) ||
        !bind(lib, "sanlock_read_lockspace", api.read_lockspace) ||
        !bind(lib, "sanlock_write_resource", api.write_resource) ||
        !bind(lib, "sanlock_read_resource_owners", api.read_resource_owners) ||
        !bind(lib, "sanlock_strerror", api.strerror)) {
        ::dlclose(lib);
        return nullptr;
    }
    loaded = true;
    return &api;
}

cfg_lease_fault cfg_lease_classify(int rv) {
    switch (rv) {
    // Another node (or another process of this one) holds the lease, or
    // its owner's host lease is still being checked: a retry may get it.
    case SANLK_ACQUIRE_IDLIVE:
    case SANLK_ACQUIRE_OWNED:
    case SANLK_ACQUIRE_OTHER:
    case SANLK_ACQUIRE_SHRETRY:
    case SANLK_ACQUIRE_OWNED_RETRY:
    case SANLK_ACQUIRE_IDDISK:
    case -EAGAIN:
    case -EEXIST:
    case -EBUSY:
        return cfg_lease_fault::none;
    case -ENOSPC:
    case SANLK_ACQUIRE_LOCKSPACE:
        return cfg_lease_fault::not_joined;
    case -ENOENT:
    case -ECONNREFUSED:
    case -ECONNRESET:
    case -EPIPE:
    case -ENOTCONN:
        return cfg_lease_fault::no_daemon;
    case -ENODEV:
    case -EIO:
    case -EACCES:
    case -EINVAL:
    case SANLK_AIO_TIMEOUT:
        return cfg_lease_fault::area_unreadable;
    default:
        // The dblock and leader errors: the lease area holds no valid
        // lease, or cannot be read.
        if (rv <= SANLK_DBLOCK_READ && rv >= SANLK_LEADER_CHECKSUM)
            return cfg_lease_fault::area_unreadable;
        return cfg_lease_fault::other;
    }
}

sanlk_lockspace cfg_lease_lockspace(const cfg_lease_config &config) {
    sanlk_lockspace ls{};
    config.lockspace.copy(ls.name, SANLK_NAME_LEN - 1);
    ls.host_id = config.host_id;
    ls.flags = SANLK_LSF_ALIGN1M | SANLK_LSF_SECTOR512;
    config.lease.copy(ls.host_id_disk.path, SANLK_PATH_LEN - 1);
    ls.host_id_disk.offset = 0;
    return ls;
}

cfg_lease_resource cfg_lease_store_resource(const cfg_lease_config &config, bool shared) {
    cfg_lease_resource r{};
    config.lockspace.copy(r.res.lockspace_name, SANLK_NAME_LEN - 1);
    std::strncpy(r.res.name, CFG_LEASE_RESOURCE, SANLK_NAME_LEN - 1);
    r.res.flags = SANLK_RES_ALIGN1M | SANLK_RES_SECTOR512 | (shared ? SANLK_RES_SHARED : 0);
    r.res.num_disks = 1;
    config.lease.copy(r.disk.path, SANLK_PATH_LEN - 1);
    r.disk.offset = CFG_LEASE_RESOURCE_OFFSET;
    return r;
}

uint32_t cfg_lease_area_io_timeout(const cfg_lease_config &config) {
    // The lockspace's first host record (sector 0), as sanlock writes it: a
    // little-endian record whose magic opens it and whose io_timeout is the
    // 16-bit word at byte 174.  Read past the cache, as sanlock itself does.
    constexpr size_t SECTOR = 512;
    constexpr uint32_t DELTA_MAGIC = 0x12212010;
    constexpr size_t NAME_AT = 56, IO_TIMEOUT_AT = 174;
    scoped_fd fd(::open(config.lease.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
    if (fd.get() < 0)
        return 0;
    void *mem = nullptr;
    if (::posix_memalign(&mem, 4096, SECTOR) != 0)
        return 0;
    std::unique_ptr<unsigned char, decltype(&std::free)> sector(static_cast<unsigned char *>(mem),
                                                                &std::free);
    if (::pread(fd.get(), sector.get(), SECTOR, 0) != static_cast<ssize_t>(SECTOR))
        return 0;
    const unsigned char *p = sector.get();
    const uint32_t magic = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                           uint32_t{p[3]} << 24;
    if (magic != DELTA_MAGIC)
        return 0;
    const std::string_view name(reinterpret_cast<const char *>(p + NAME_AT),
                                ::strnlen(reinterpret_cast<const char *>(p + NAME_AT),
                                          SANLK_NAME_LEN));
    if (name != config.lockspace)
        return 0;
    return uint32_t{p[IO_TIMEOUT_AT]} | uint32_t{p[IO_TIMEOUT_AT + 1]} << 8;
}

namespace {

void sync_writers() {
    for (const cfg_lock_owners::entry &e : lease.owners.entries())
        if (e.mode == cfg_lockmode::write)
            make_writes_durable(static_cast<const cfg_handle *>(e.owner)->store_fd);
}

// At exit, what the writers committed is on the medium before the daemon
// sees the connection close and frees the lease.
void release_at_exit() {
    if (lease.pid != cfg_process_id())
        return;
    sync_writers();
    forget_connection();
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
    return true;
}

// Blocks every signal for the lifetime of the object.  A request to the
// daemon runs with signals blocked, and the pause between two requests
// waits with the caller's mask: a signal that comes during a request is
// delivered at the pause and ends the wait, like one during the pause.
class blocked_signals {
  public:
    blocked_signals() {
        sigset_t all;
        sigfillset(&all);
        (void)::pthread_sigmask(SIG_BLOCK, &all, &old_);
    }
    ~blocked_signals() { (void)::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    blocked_signals(const blocked_signals &) = delete;
    blocked_signals &operator=(const blocked_signals &) = delete;
    // Sleeps for ms milliseconds with the caller's mask; false when a
    // signal was delivered meanwhile.
    bool pause(int ms) const {
        timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
        return ::ppoll(nullptr, 0, &ts, &old_) == 0;
    }

  private:
    sigset_t old_{};
};

// The pause between two requests for a busy lease: short at first (a
// hand-over between nodes takes a few milliseconds), then longer.
constexpr int FIRST_PAUSE_MS = 2;
constexpr int LONGEST_PAUSE_MS = 25;

// Asks for the lease in mode `want` (from `from`) until it is granted; a
// fault other than a busy lease, or a signal, ends the wait.
bool request_lease(const cfg_sanlock_api &api, cfg_lockmode from, cfg_lockmode want) {
    cfg_lease_resource r = cfg_lease_store_resource(lease.config, want == cfg_lockmode::read);
    sanlk_resource *res[1] = {&r.res};
    blocked_signals mask;
    int pause_ms = FIRST_PAUSE_MS;
    for (;;) {
        const int rv = from == cfg_lockmode::none
                           ? api.acquire(lease.sock, -1, SANLK_ACQUIRE_OWNER_NOWAIT, 1, res, nullptr)
                           : api.convert(lease.sock, -1, SANLK_CONVERT_OWNER_NOWAIT, &r.res);
        if (rv == 0)
            return true;
        const cfg_lease_fault fault = cfg_lease_classify(rv);
        if (fault != cfg_lease_fault::none) {
            if (fault == cfg_lease_fault::no_daemon)
                forget_connection();
            set_fault(fault);
            return false;
        }
        if (!mask.pause(pause_ms)) {
            errno = EINTR;
            return false;
        }
        pause_ms = std::min(pause_ms * 2, LONGEST_PAUSE_MS);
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
    const int rv = to == cfg_lockmode::none ? api.release(lease.sock, -1, 0, 1, res)
                                            : api.convert(lease.sock, -1, 0, &r.res);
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

// Brings the process's lease from `from` to `to`; false with errno set.
bool change_lease(cfg_lockmode from, cfg_lockmode to) {
    const cfg_sanlock_api *api = cfg_sanlock();
    if (api == nullptr) {
        set_fault(cfg_lease_fault::no_library);
        return false;
    }
    if (to < from)
        return lower_lease(*api, to);
    if (!connect_daemon(*api))
        return false;
    return request_lease(*api, from, to);
}

} // namespace

bool cfg_lease_query_holders(cfg_lease_holders &out) {
    cfg_lease_config config;
    if (cfg_lease_read_config(config) != cfg_lease_file::present)
        return false;
    const cfg_sanlock_api *api = cfg_sanlock();
    if (api == nullptr)
        return false;
    cfg_lease_resource r = cfg_lease_store_resource(config, false);
    sanlk_host *hosts = nullptr;
    int count = 0;
    if (api->read_resource_owners(&r.res, 0, &hosts, &count) != 0)
        return false;
    out.own_host_id = config.host_id;
    out.shared = (r.res.flags & SANLK_RES_SHARED) != 0;
    out.host_ids.clear();
    for (int i = 0; i < count; ++i)
        out.host_ids.push_back(hosts[i].host_id);
    std::free(hosts);
    return true;
}

#else // built without the sanlock headers

namespace {

// A node with a lease file gets no store lock, as one without the client
// library: the lock never goes on without the lease.
bool change_lease(cfg_lockmode, cfg_lockmode) {
    set_fault(cfg_lease_fault::not_built_in);
    return false;
}

} // namespace

bool cfg_lease_query_holders(cfg_lease_holders &) { return false; }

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
    cfg_lease_handle_state &state = cfg_state_of(h).lease;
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
    return true;
}

} // namespace

int cfg_lease_lock(cfg_handle *h, cfg_lockmode mode) {
    if (!look_up_configuration(h))
        return 0;
    if (!cfg_state_of(h).lease.leased)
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
    if (wanted == lease.held)
        return 1;
    if (wanted < lease.held && previous == cfg_lockmode::write)
        make_writes_durable(h->store_fd);
    if (!change_lease(lease.held, wanted)) {
        const int saved = errno;
        if (lease.sock >= 0) {
            lease.owners.set(h, previous); // an entry that was there: no allocation
        } else {
            // No connection (never made, or lost with every lease): the
            // handle holds nothing, and the table must not name it.
            lease.owners.set(h, cfg_lockmode::none);
            lease.held = cfg_lockmode::none;
        }
        errno = saved;
        return 0;
    }
    lease.held = wanted;
    return 1;
}

void cfg_lease_release(cfg_handle *h) {
    if (!cfg_state_of(h).lease.leased)
        return;
    forget_parent_lease();
    const cfg_lockmode previous = lease.owners.mode_of(h);
    if (previous == cfg_lockmode::none)
        return;
    // What this handle committed reaches the medium before another node
    // may read it.
    if (previous == cfg_lockmode::write)
        make_writes_durable(h->store_fd);
    lease.owners.set(h, cfg_lockmode::none);
    const cfg_lockmode wanted = lease.owners.strongest();
    if (wanted != lease.held)
        (void)change_lease(lease.held, wanted);
    lease.held = lease.sock >= 0 ? wanted : cfg_lockmode::none;
}

bool cfg_lease_write_held(const cfg_handle *h) {
    if (!cfg_state_of(h).lease.leased)
        return true;
    forget_parent_lease();
    return lease.held == cfg_lockmode::write && lease.owners.mode_of(h) == cfg_lockmode::write;
}

} // namespace mervane
