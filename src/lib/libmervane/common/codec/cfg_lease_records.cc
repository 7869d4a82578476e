// codec/cfg_lease_records.cc - the host records of the lease area (see
// codec/cfg_lease_records.h).
#include "codec/cfg_lease_records.h"
#include "codec/cfg_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace mervane {

// --- The record ----------------------------------------------------------

bool cfg_lease_host_record::has_waiters() const {
    // A pid of 0 marks a free slot throughout this record, and the other fields of such a slot
    // carry no meaning.
    return std::any_of(waiters.begin(), waiters.end(),
                       [](const cfg_lease_waiter &w) { return w.pid != 0; });
}

bool cfg_lease_host_record::has_write_waiter() const {
    return std::any_of(waiters.begin(), waiters.end(),
                       [](const cfg_lease_waiter &w) { return w.pid != 0 && w.write; });
}

// A start at or after now_ns counts as no wait, which also keeps the unsigned subtraction from
// wrapping. At 500, waits begun at 200 and 350 give 300.
uint64_t cfg_lease_host_record::longest_wait_ns(uint64_t now_ns) const {
    uint64_t longest = 0;
    for (const cfg_lease_waiter &w : waiters)
        if (w.pid != 0 && now_ns > w.since_ns)
            longest = std::max(longest, now_ns - w.since_ns);
    return longest;
}

// Clearing the pid's old slot first keeps one slot per process, so adding it again replaces its
// mode and start time. When all slots are taken the new waiter is left out and the caller is not
// told.
void cfg_lease_host_record::add_waiter(const cfg_lease_waiter &w) {
    remove_waiter(w.pid);
    for (cfg_lease_waiter &slot : waiters)
        if (slot.pid == 0) {
            slot = w;
            return;
        }
}

void cfg_lease_host_record::remove_waiter(uint32_t pid) {
    for (cfg_lease_waiter &slot : waiters)
        if (slot.pid == pid)
            slot = cfg_lease_waiter{};
}

// The predicate is asked only about taken slots, so it never sees pid 0.
void cfg_lease_host_record::drop_waiters(const std::function<bool(uint32_t)> &gone) {
    for (cfg_lease_waiter &slot : waiters)
        if (slot.pid != 0 && gone(slot.pid))
            slot = cfg_lease_waiter{};
}

namespace {

// The sector, little-endian:
//   0 magic   4 version   8 host id   16 lockspace (48, NUL-padded)
//   64 counting since   72 write grants   80 write held   88 updated
//   96 ticket   104 flags (1: a writer waits on the ticket, 2: holding exclusive)
//   128 waiters: 16 x (pid 4, mode 4, since 8)   508 checksum (FNV-1a of 0..507)
constexpr uint32_t RECORD_MAGIC = 0x524c564d; // "MVLR"
constexpr uint32_t RECORD_VERSION = 1;
constexpr size_t HOST_ID_AT = 8, NAME_AT = 16, SINCE_AT = 64, GRANTS_AT = 72, HELD_AT = 80,
                 UPDATED_AT = 88, TICKET_AT = 96, FLAGS_AT = 104, WAITERS_AT = 128,
                 WAITER_SIZE = 16, CHECKSUM_AT = 508;
static_assert(WAITERS_AT + CFG_LEASE_WAITER_SLOTS * WAITER_SIZE <= CHECKSUM_AT);
// The name field ends exactly where the next one starts, 16 + 48 = 64, so a longer name length
// would fail the build here instead of overlapping the counters.
static_assert(NAME_AT + CFG_LEASE_NAME_LEN <= SINCE_AT);

// Writes the low byte first and drops whatever does not fit in `bytes`: 0x0102 in 4 bytes becomes
// 02 01 00 00.
void put(unsigned char *p, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i, v >>= 8)
        p[i] = static_cast<unsigned char>(v & 0xff);
}

// Starts from the last byte, the highest one, so that each shift makes room for the next lower
// byte and the result undoes put.
uint64_t get(const unsigned char *p, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = bytes; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

// Covers everything before the checksum field, gaps included. The multiplication is meant to wrap
// at 32 bits.
uint32_t checksum(const unsigned char *p) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < CHECKSUM_AT; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

} // namespace

cfg_lease_record_bytes cfg_lease_record_encode(const cfg_lease_host_record &r) {
    // Zeroed first, so the gaps between the fields and the padding after the name have fixed
    // values under the checksum.
    cfg_lease_record_bytes b{};
    unsigned char *p = b.data();
    put(p, RECORD_MAGIC, 4);
    put(p + 4, RECORD_VERSION, 4);
    put(p + HOST_ID_AT, r.host_id, 8);
    // Copies 47 bytes at most, so the last byte of the field stays NUL. The decoder refuses a name
    // without that terminator.
    std::memcpy(p + NAME_AT, r.lockspace.data(),
                std::min(r.lockspace.size(), CFG_LEASE_NAME_LEN - 1));
    put(p + SINCE_AT, r.counting_since_ns, 8);
    put(p + GRANTS_AT, r.write_grants, 8);
    put(p + HELD_AT, r.write_held_ns, 8);
    put(p + UPDATED_AT, r.updated_ns, 8);
    put(p + TICKET_AT, r.ticket, 8);
    put(p + FLAGS_AT, (r.ticket_write ? 1u : 0u) | (r.holding_write ? 2u : 0u), 4);
    for (size_t i = 0; i < CFG_LEASE_WAITER_SLOTS; ++i) {
        unsigned char *w = p + WAITERS_AT + i * WAITER_SIZE;
        put(w, r.waiters[i].pid, 4);
        // A free slot is written with mode 1, not 0, because the decoder refuses a sector in which
        // some slot's mode is neither 1 nor 2.
        put(w + 4, r.waiters[i].pid != 0 && r.waiters[i].write ? 2 : 1, 4);
        put(w + 8, r.waiters[i].since_ns, 8);
    }
    // Must come after all other fields are in place, as a later change to any of them would make
    // the decoder reject the sector.
    put(p + CHECKSUM_AT, checksum(p), 4);
    return b;
}

std::optional<cfg_lease_host_record>
cfg_lease_record_decode(std::span<const unsigned char, CFG_LEASE_RECORD_SIZE> sector) {
    const unsigned char *p = sector.data();
    // Nothing else in the sector is interpreted until the magic, version and checksum agree, so a
    // sector never laid out or only partly written comes back as no record.
    if (get(p, 4) != RECORD_MAGIC || get(p + 4, 4) != RECORD_VERSION ||
        get(p + CHECKSUM_AT, 4) != checksum(p))
        return std::nullopt;
    const char *name = reinterpret_cast<const char *>(p + NAME_AT);
    // The search is bounded by the field, so a name that fills all 48 bytes is detected without
    // reading past it.
    const size_t name_len = ::strnlen(name, CFG_LEASE_NAME_LEN);
    if (name_len == CFG_LEASE_NAME_LEN)
        return std::nullopt;
    cfg_lease_host_record r;
    r.host_id = get(p + HOST_ID_AT, 8);
    r.lockspace.assign(name, name_len);
    r.counting_since_ns = get(p + SINCE_AT, 8);
    r.write_grants = get(p + GRANTS_AT, 8);
    r.write_held_ns = get(p + HELD_AT, 8);
    r.updated_ns = get(p + UPDATED_AT, 8);
    const uint64_t flags = get(p + FLAGS_AT, 4);
    // Two bits are defined, so 3 is the highest valid value. A new flag needs this limit raised,
    // or readers will drop the whole record.
    if (flags > 3)
        return std::nullopt;
    r.ticket = get(p + TICKET_AT, 8);
    r.ticket_write = (flags & 1) != 0;
    r.holding_write = (flags & 2) != 0;
    for (size_t i = 0; i < CFG_LEASE_WAITER_SLOTS; ++i) {
        const unsigned char *w = p + WAITERS_AT + i * WAITER_SIZE;
        const uint64_t mode = get(w + 4, 4);
        if (mode != 1 && mode != 2)
            return std::nullopt;
        r.waiters[i].pid = static_cast<uint32_t>(get(w, 4));
        // Free slots are normalised to no mode and no start time, whatever the sector held there.
        r.waiters[i].write = r.waiters[i].pid != 0 && mode == 2;
        r.waiters[i].since_ns = r.waiters[i].pid != 0 ? get(w + 8, 8) : 0;
    }
    return r;
}

// --- The region on the area ------------------------------------------------

namespace {

// Memory from posix_memalign has to go back through free, which the default delete of unique_ptr
// would not do.
struct free_deleter {
    void operator()(unsigned char *p) const { std::free(p); }
};
using aligned_buffer = std::unique_ptr<unsigned char, free_deleter>;

// A buffer that O_DIRECT I/O accepts.
aligned_buffer aligned(size_t bytes) {
    void *mem = nullptr;
    // posix_memalign hands back its error as the result instead of setting errno, which is why
    // callers set ENOMEM themselves.
    if (::posix_memalign(&mem, 4096, bytes) != 0)
        return nullptr;
    std::memset(mem, 0, bytes);
    return aligned_buffer(static_cast<unsigned char *>(mem));
}

// Host ids start at 1, so host 1 has the first sector and host 3 lies two records further on. An
// id of 0 would wrap, so callers must rule it out.
off_t record_offset(uint64_t host_id) {
    return static_cast<off_t>(CFG_LEASE_RECORDS_OFFSET + (host_id - 1) * CFG_LEASE_RECORD_SIZE);
}

// The whole of a region of the area: an area that ends before it has no
// host records (ENODATA).
bool read_region(int fd, unsigned char *buf, size_t bytes, off_t at) {
    const ssize_t n = pread_whole(fd, buf, bytes, at);
    if (n >= 0 && static_cast<size_t>(n) != bytes)
        errno = ENODATA;
    return n >= 0 && static_cast<size_t>(n) == bytes;
}

// One positioned write of a region, past the cache: a direct write that
// takes less than all of it leaves the area short of room (ENOSPC).
bool write_region(int fd, const unsigned char *buf, size_t bytes, off_t at) {
    const ssize_t n = retry_on_eintr([&] { return ::pwrite(fd, buf, bytes, at); });
    if (n >= 0 && static_cast<size_t>(n) != bytes)
        errno = ENOSPC;
    return n >= 0 && static_cast<size_t>(n) == bytes;
}

// A valid checksum is not enough: the record must also name the host its sector belongs to and the
// configured lockspace. Records left from another lockspace are thereby passed over.
bool is_this_lockspace(const std::optional<cfg_lease_host_record> &r, uint64_t host_id,
                       const cfg_lease_config &config) {
    return r && r->host_id == host_id && r->lockspace == config.lockspace;
}

// Takes the real-time clock because the value goes into a shared record, and a monotonic clock has
// a different starting point on each host.
uint64_t wall_ns() {
    timespec ts{};
    (void)::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// An open file description lock on one sector of the area for the lifetime
// of the object: the lock is the node's own (a lock on a device or a file
// of shared storage is not seen by other nodes), taken by every process of
// the node that writes the sector.
class sector_lock {
  public:
    // Waits until the sector is free, and a signal does not end the wait. The constructor cannot
    // return a failure, so callers must ask held() before touching the sector. The lock belongs to
    // the open file description, so two of these objects on the same descriptor do not exclude
    // each other.
    sector_lock(int fd, off_t at) : fd_(fd), at_(at) {
        struct flock fl = range(F_WRLCK);
        held_ = retry_on_eintr([&] { return ::fcntl(fd_, F_OFD_SETLKW, &fl); }) == 0;
    }
    ~sector_lock() {
        if (held_) {
            struct flock fl = range(F_UNLCK);
            (void)::fcntl(fd_, F_OFD_SETLK, &fl);
        }
    }
    // A copy would release the lock in its own destructor while the first object still counted on
    // it.
    sector_lock(const sector_lock &) = delete;
    sector_lock &operator=(const sector_lock &) = delete;
    bool held() const { return held_; }

  private:
    struct flock range(short type) const {
        // The zero fill also sets l_pid to 0, which the F_OFD commands require.
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = at_;
        fl.l_len = static_cast<off_t>(CFG_LEASE_RECORD_SIZE);
        return fl;
    }
    int fd_;
    off_t at_;
    bool held_ = false;
};

} // namespace

// Replaces the records of all hosts with fresh ones, counters at zero and no waiters, and takes no
// sector lock while doing so. It returns true only once the data has been synced.
bool cfg_lease_records_lay_out(int fd, const cfg_lease_config &config, uint64_t now_ns) {
    // The records are built in memory and go out in a single write. For 2000 hosts at 512 bytes
    // each that is 1,024,000 bytes.
    const size_t bytes = static_cast<size_t>(config.max_hosts) * CFG_LEASE_RECORD_SIZE;
    aligned_buffer buf = aligned(bytes);
    if (!buf) {
        errno = ENOMEM;
        return false;
    }
    for (uint64_t id = 1; id <= config.max_hosts; ++id) {
        cfg_lease_host_record r;
        r.host_id = id;
        r.lockspace = config.lockspace;
        r.counting_since_ns = now_ns;
        r.updated_ns = now_ns;
        const cfg_lease_record_bytes b = cfg_lease_record_encode(r);
        std::memcpy(buf.get() + (id - 1) * CFG_LEASE_RECORD_SIZE, b.data(), b.size());
    }
    return write_region(fd, buf.get(), bytes, record_offset(1)) && ::fsync(fd) == 0;
}

// Takes no lock, so a sector may be caught in the middle of an update. The checksum then drops
// that host from this result.
bool cfg_lease_records_read(int fd, const cfg_lease_config &config,
                            std::vector<cfg_lease_host_record> &out) {
    const size_t bytes = static_cast<size_t>(config.max_hosts) * CFG_LEASE_RECORD_SIZE;
    aligned_buffer buf = aligned(bytes);
    if (!buf) {
        errno = ENOMEM;
        return false;
    }
    if (!read_region(fd, buf.get(), bytes, record_offset(1)))
        return false;
    // Cleared only after the read has succeeded, so a failure leaves the caller's list untouched.
    out.clear();
    for (uint64_t id = 1; id <= config.max_hosts; ++id) {
        const std::span<const unsigned char, CFG_LEASE_RECORD_SIZE> sector(
            buf.get() + (id - 1) * CFG_LEASE_RECORD_SIZE, CFG_LEASE_RECORD_SIZE);
        std::optional<cfg_lease_host_record> r = cfg_lease_record_decode(sector);
        // Sectors that do not qualify are skipped, so a position in the list says nothing about
        // the host. Use each record's host_id.
        if (is_this_lockspace(r, id, config))
            out.push_back(std::move(*r));
    }
    return true;
}

// Changes this node's own record as one read, change and write under the sector lock, so that
// concurrent updates by other processes of the node are not lost. It never creates a record: the
// sector must have been laid out for this lockspace before.
bool cfg_lease_record_update(int fd, const cfg_lease_config &config,
                             const std::function<void(cfg_lease_host_record &)> &change) {
    if (config.host_id < 1 || config.host_id > CFG_LEASE_MAX_HOSTS)
        return false;
    const off_t at = record_offset(config.host_id);
    aligned_buffer buf = aligned(CFG_LEASE_RECORD_SIZE);
    // Held until the function returns, past the final write. Letting it go between the read and
    // the write would allow another process's change to be overwritten.
    sector_lock lock(fd, at);
    if (!buf || !lock.held() || !read_region(fd, buf.get(), CFG_LEASE_RECORD_SIZE, at))
        return false;
    std::optional<cfg_lease_host_record> r = cfg_lease_record_decode(
        std::span<const unsigned char, CFG_LEASE_RECORD_SIZE>(buf.get(), CFG_LEASE_RECORD_SIZE));
    if (!is_this_lockspace(r, config.host_id, config))
        return false;
    // Runs under the lock, so a slow callback holds up the node's other writers. It must leave
    // host_id and lockspace alone, or the next read will no longer accept the record.
    change(*r);
    // Stamped after the callback, so a value it put in updated_ns is replaced.
    r->updated_ns = wall_ns();
    const cfg_lease_record_bytes b = cfg_lease_record_encode(*r);
    // Goes back through the aligned buffer, since the encoded array has no alignment that direct
    // I/O could rely on.
    std::memcpy(buf.get(), b.data(), b.size());
    return write_region(fd, buf.get(), CFG_LEASE_RECORD_SIZE, at);
}

} // namespace mervane
