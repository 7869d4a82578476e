// codec/cfg_sanlock.cc - the sanlock client library and the records of a lease
// configuration (see codec/cfg_sanlock.h).
#include "codec/cfg_sanlock.h"
#include "codec/cfg_paths.h"
#include "codec/cfg_scoped_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace mervane {

#ifdef MERVANE_HAVE_SANLOCK

static_assert(CFG_LEASE_NAME_LEN == SANLK_NAME_LEN && CFG_LEASE_PATH_LEN == SANLK_PATH_LEN);

namespace {

template <typename Fn> bool bind(void *lib, const char *name, Fn &fn) {
    fn = reinterpret_cast<Fn>(::dlsym(lib, name));
    return fn != nullptr;
}

} // namespace

const cfg_sanlock_api *cfg_sanlock() {
    // The process's client library, bound once it loaded whole.
    static std::optional<cfg_sanlock_api> loaded;
    if (loaded)
        return &*loaded;
    void *lib = ::dlopen(paths::sanlock_client_library(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        return nullptr;
    cfg_sanlock_api api{};
    if (!bind(lib, "sanlock_register", api.register_client) ||
        !bind(lib, "sanlock_acquire", api.acquire) || !bind(lib, "sanlock_release", api.release) ||
        !bind(lib, "sanlock_convert", api.convert) || !bind(lib, "sanlock_inquire", api.inquire) ||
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
    loaded = api;
    return &*loaded;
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

namespace {

// A host record of the lockspace (one 512-byte sector per host id, host 1
// first), as sanlock writes it: little-endian, opened by its magic.
constexpr size_t SECTOR = 512;
constexpr uint32_t DELTA_MAGIC = 0x12212010;
constexpr size_t OWNER_ID_AT = 32, NAME_AT = 56, TIMESTAMP_AT = 152, IO_TIMEOUT_AT = 174;

uint64_t little_endian(const unsigned char *p, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = bytes; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

// Reads host_id's record past the cache, as sanlock itself does; false
// when it cannot be read or is not a record of this lockspace.
bool read_host_record(const cfg_lease_config &config, uint64_t host_id,
                      std::array<unsigned char, SECTOR> &out) {
    // Never waits in the open, for a FIFO planted there.
    scoped_fd fd(::open(config.lease.c_str(), O_RDONLY | O_DIRECT | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || host_id < 1)
        return false;
    void *mem = nullptr;
    if (::posix_memalign(&mem, 4096, SECTOR) != 0)
        return false;
    std::unique_ptr<unsigned char, decltype(&std::free)> sector(static_cast<unsigned char *>(mem),
                                                                &std::free);
    const auto at = static_cast<off_t>((host_id - 1) * SECTOR);
    if (::pread(fd.get(), sector.get(), SECTOR, at) != static_cast<ssize_t>(SECTOR))
        return false;
    const unsigned char *p = sector.get();
    if (little_endian(p, 4) != DELTA_MAGIC)
        return false;
    const std::string_view name(
        reinterpret_cast<const char *>(p + NAME_AT),
        ::strnlen(reinterpret_cast<const char *>(p + NAME_AT), SANLK_NAME_LEN));
    if (name != config.lockspace)
        return false;
    std::copy(p, p + SECTOR, out.begin());
    return true;
}

} // namespace

uint32_t cfg_lease_area_io_timeout(const cfg_lease_config &config) {
    std::array<unsigned char, SECTOR> record{};
    if (!read_host_record(config, 1, record))
        return 0;
    return static_cast<uint32_t>(little_endian(record.data() + IO_TIMEOUT_AT, 2));
}

bool cfg_lease_read_own_record(const cfg_lease_config &config, cfg_host_lease_record &out) {
    std::array<unsigned char, SECTOR> record{};
    if (!read_host_record(config, config.host_id, record))
        return false;
    // A record that another host id owns (or none does) is not this node's
    // lease, whatever its time says.
    if (little_endian(record.data() + OWNER_ID_AT, 8) != config.host_id)
        return false;
    out.renewed_at = little_endian(record.data() + TIMESTAMP_AT, 8);
    out.io_timeout = static_cast<uint32_t>(little_endian(record.data() + IO_TIMEOUT_AT, 2));
    return out.renewed_at != 0;
}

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
    out.shared = (r.res.flags & SANLK_RES_SHARED) != 0;
    out.host_ids.clear();
    for (int i = 0; i < count; ++i)
        out.host_ids.push_back(hosts[i].host_id);
    std::free(hosts);
    return true;
}

#else // built without the sanlock headers

bool cfg_lease_query_holders(cfg_lease_holders &) { return false; }

#endif

} // namespace mervane
