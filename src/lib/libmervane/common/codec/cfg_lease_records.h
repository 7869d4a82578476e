// codec/cfg_lease_records.h - the host records of the lease area: one
// 512-byte sector per host id in the third MiB of the area, laid out by
// `mervane lease init` and written by each node's library only, never by
// sanlock.  A node counts there the write locks it was granted, the time it
// held the store lease exclusive and the processes that wait for it, so that
// `mervane lease status` on any node shows every node's share and the
// longest current wait.  Nothing that grants or checks the lease reads them:
// a record that is missing, torn or stale changes the figures only.
//
// No process state: the caller owns the descriptor (the lease area opened
// O_DIRECT).  An area written before the records (2 MiB, or nothing laid
// out past the store lease) has none, and every call below says so.
#ifndef MERVANE_CODEC_LEASE_RECORDS_H
#define MERVANE_CODEC_LEASE_RECORDS_H

#include "codec/cfg_lease_config.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mervane {

constexpr uint64_t CFG_LEASE_RECORDS_OFFSET = 2 * CFG_LEASE_ALIGN;
constexpr size_t CFG_LEASE_RECORD_SIZE = 512;
// An area with room for the host records of CFG_LEASE_MAX_HOSTS hosts.
constexpr uint64_t CFG_LEASE_AREA_SIZE_WITH_RECORDS = 3 * CFG_LEASE_ALIGN;
static_assert(CFG_LEASE_MAX_HOSTS * CFG_LEASE_RECORD_SIZE <= CFG_LEASE_ALIGN);

// A process of the node waiting for the store lease: its pid (in the node's
// pid namespace), the mode it asks for, and since when (wall clock, ns).
struct cfg_lease_waiter {
    uint32_t pid = 0;
    bool write = false;
    uint64_t since_ns = 0;
    bool operator==(const cfg_lease_waiter &) const = default;
};
constexpr size_t CFG_LEASE_WAITER_SLOTS = 16;

// One host's record.  Times are the wall clock of the node that wrote them,
// in nanoseconds since the epoch.
struct cfg_lease_host_record {
    uint64_t host_id = 0;
    std::string lockspace;
    uint64_t counting_since_ns = 0; // when lease init laid the records out
    uint64_t write_grants = 0;      // exclusive leases granted to the node
    uint64_t write_held_ns = 0;     // time the node held the lease exclusive
    uint64_t updated_ns = 0;        // the record's last write
    // The node's place in the queue for the store lease: 0 for none, else
    // a ticket one above the highest the node saw; whether a writer of the
    // node waits on it; whether the node holds the lease exclusive while
    // other nodes wait (cleared when it gives the lease up).
    uint64_t ticket = 0;
    bool ticket_write = false;
    bool holding_write = false;
    std::array<cfg_lease_waiter, CFG_LEASE_WAITER_SLOTS> waiters{};

    bool has_waiters() const;
    bool has_write_waiter() const;
    // The longest wait among the waiters, as of now_ns (0 without waiters).
    uint64_t longest_wait_ns(uint64_t now_ns) const;
    // Puts pid among the waiters (its earlier slot replaced); a full table
    // keeps its older waiters, whose waits are the longer ones.
    void add_waiter(const cfg_lease_waiter &w);
    void remove_waiter(uint32_t pid);
    // Drops the waiters for which gone(pid) says the process has ended.
    void drop_waiters(const std::function<bool(uint32_t)> &gone);
    bool operator==(const cfg_lease_host_record &) const = default;
};

using cfg_lease_record_bytes = std::array<unsigned char, CFG_LEASE_RECORD_SIZE>;

cfg_lease_record_bytes cfg_lease_record_encode(const cfg_lease_host_record &r);
// The record in a sector, or nothing for a sector that is not a whole
// record (no magic, another version, a bad checksum, a name that does not
// end, a waiter's mode other than read or write).
std::optional<cfg_lease_host_record>
cfg_lease_record_decode(std::span<const unsigned char, CFG_LEASE_RECORD_SIZE> sector);

// Writes a fresh record for every host id 1..config.max_hosts; false with
// errno when the area has no room for them or a write failed.  fd: the
// lease area opened for writing with O_DIRECT.
bool cfg_lease_records_lay_out(int fd, const cfg_lease_config &config, uint64_t now_ns);

// Reads the records of host ids 1..config.max_hosts; a host whose sector
// holds no record of this lockspace is left out.  False with errno when the
// region cannot be read (an area too small for it: errno ENODATA).
bool cfg_lease_records_read(int fd, const cfg_lease_config &config,
                            std::vector<cfg_lease_host_record> &out);

// Changes this node's record (config.host_id) under an open file
// description lock on its sector, so that the node's processes take turns:
// read past the cache, change, write back.  False when the sector holds no
// record of this lockspace or the I/O failed; the record is then left as it
// was.
bool cfg_lease_record_update(int fd, const cfg_lease_config &config,
                             const std::function<void(cfg_lease_host_record &)> &change);

} // namespace mervane

#endif
