// cfg_sanlock.cc - the sanlock client library and the records of a lease
// configuration (see cfg_sanlock.h).
#include "cfg_sanlock.h"
#include "cfg_paths.h"
#include "cfg_scoped_fd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <unistd.h>

namespace mervane {

#ifdef MERVANE_HAVE_SANLOCK

// Reaches sanlock through a table of functions loaded at run time and turns a lease configuration
// into the records those functions take. cfg_lease_query_holders shows the usual path: load the
// configuration, get the table, build the resource record, call through the table. The host
// records start at offset 0 of the lease file and the resource at CFG_LEASE_RESOURCE_OFFSET of the
// same file. The assertion ties the project's length limits to sanlock's, since the builders cut
// names and paths to sanlock's sizes.
static_assert(CFG_LEASE_NAME_LEN == SANLK_NAME_LEN && CFG_LEASE_PATH_LEN == SANLK_PATH_LEN);

namespace {

template <typename Fn> bool bind(void *lib, const char *name, Fn &fn) {
    fn = reinterpret_cast<Fn>(::dlsym(lib, name));
    return fn != nullptr;
}

} // namespace

// Only success is remembered: after a failure the next call tries again. The library then stays
// open for the life of the process, because the table points into it.
const cfg_sanlock_api *cfg_sanlock() {
    static cfg_sanlock_api api{};
    static bool loaded = false;
    if (loaded)
        return &api;
    void *lib = ::dlopen(paths::sanlock_client_library(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        return nullptr;
    // All or nothing: the first missing symbol stops the chain. Pointers already bound go stale
    // with the dlclose, but loaded stays false, so no caller receives them and a later attempt
    // binds them afresh.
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
    // Here -ENOSPC means a lockspace that is not joined, not a full disk.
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
    // These codes are negative, so SANLK_DBLOCK_READ is the upper end of the range and
    // SANLK_LEADER_CHECKSUM the lower. An rv of 0 falls through to other, so pass only failures.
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
    // Copying at most one byte less than the zeroed field keeps the name terminated; a longer one
    // is cut.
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
    // One disk entry follows the resource record, and r.disk is that entry.
    r.res.num_disks = 1;
    config.lease.copy(r.disk.path, SANLK_PATH_LEN - 1);
    r.disk.offset = CFG_LEASE_RESOURCE_OFFSET;
    return r;
}

// Returns 0 whenever no matching record can be read, so 0 means unknown.
uint32_t cfg_lease_area_io_timeout(const cfg_lease_config &config) {
    // The lockspace's first host record (sector 0), as sanlock writes it: a
    // little-endian record whose magic opens it and whose io_timeout is the
    // 16-bit word at byte 174.  Read past the cache, as sanlock itself does.
    constexpr size_t SECTOR = 512;
    constexpr uint32_t DELTA_MAGIC = 0x12212010;
    constexpr size_t NAME_AT = 56, IO_TIMEOUT_AT = 174;
    // Never waits in the open, for a FIFO planted there.
    scoped_fd fd(::open(config.lease.c_str(), O_RDONLY | O_DIRECT | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return 0;
    void *mem = nullptr;
    // O_DIRECT needs an aligned buffer, which plain malloc does not promise.
    if (::posix_memalign(&mem, 4096, SECTOR) != 0)
        return 0;
    std::unique_ptr<unsigned char, decltype(&std::free)> sector(static_cast<unsigned char *>(mem),
                                                                &std::free);
    if (::pread(fd.get(), sector.get(), SECTOR, 0) != static_cast<ssize_t>(SECTOR))
        return 0;
    const unsigned char *p = sector.get();
    // Assembled bytewise, so host byte order does not matter: bytes 10 20 21 12 (hex) give
    // 0x12212010.
    const uint32_t magic =
        uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    if (magic != DELTA_MAGIC)
        return 0;
    // The length is bounded because a name filling the whole field has no NUL.
    const std::string_view name(
        reinterpret_cast<const char *>(p + NAME_AT),
        ::strnlen(reinterpret_cast<const char *>(p + NAME_AT), SANLK_NAME_LEN));
    if (name != config.lockspace)
        return 0;
    // Low byte first: bytes 0x2c 0x01 give 300.
    return uint32_t{p[IO_TIMEOUT_AT]} | uint32_t{p[IO_TIMEOUT_AT + 1]} << 8;
}

// On failure out is left untouched; with no owners it returns true and an empty list.
bool cfg_lease_query_holders(cfg_lease_holders &out) {
    cfg_lease_config config;
    std::string message;
    if (cfg_lease_load_config(config, message) != cfg_lease_file::present)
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
    // The record was built with shared false, so a set bit can only come from the call above.
    out.shared = (r.res.flags & SANLK_RES_SHARED) != 0;
    out.host_ids.clear();
    for (int i = 0; i < count; ++i)
        out.host_ids.push_back(hosts[i].host_id);
    // The library allocates the array and the caller must free it.
    std::free(hosts);
    return true;
}

#else // built without the sanlock headers

bool cfg_lease_query_holders(cfg_lease_holders &) { return false; }

#endif

} // namespace mervane
