// codec/cfg_sanlock.h - the sanlock client library, loaded at run time, and the
// sanlock records of a node's lease configuration: what the library's lease
// (lease/cfg_lease.cc) and the admin command's `lease` and `holder` subcommands
// both need.  No state beyond the loaded client library.
//
// Built without the sanlock headers (MERVANE_HAVE_SANLOCK not defined) only
// the fault classes and the holder question are here; the question then
// finds nothing.
#ifndef MERVANE_CODEC_SANLOCK_H
#define MERVANE_CODEC_SANLOCK_H

#include "codec/cfg_lease_config.h"

#include <cstdint>
#include <vector>

namespace mervane {

// Why a lease request failed for a reason other than another node holding
// the lease (not_built_in: the library was built without the sanlock
// headers).
enum class cfg_lease_fault {
    none,
    not_built_in,
    no_library,
    no_daemon,
    not_joined,
    area_unreadable,
    other
};

// The host id of this node and the ids holding the store lease, for the
// lock-holder question; false when the lease is not configured or the
// question failed.
struct cfg_lease_holders {
    uint64_t own_host_id = 0;
    bool shared = false;
    std::vector<uint64_t> host_ids;
};
bool cfg_lease_query_holders(cfg_lease_holders &out);

} // namespace mervane

#ifdef MERVANE_HAVE_SANLOCK
#include <sanlock.h>
#include <sanlock_admin.h>
#include <sanlock_resource.h>
#include <sanlock_rv.h>

namespace mervane {

// The functions of the sanlock client library, looked up once it is loaded.
struct cfg_sanlock_api {
    int (*register_client)();
    int (*acquire)(int sock, int pid, uint32_t flags, int res_count, sanlk_resource *res[],
                   sanlk_options *opt);
    int (*release)(int sock, int pid, uint32_t flags, int res_count, sanlk_resource *res[]);
    int (*convert)(int sock, int pid, uint32_t flags, sanlk_resource *res);
    int (*inquire)(int sock, int pid, uint32_t flags, int *res_count, char **res_state);
    int (*add_lockspace_timeout)(sanlk_lockspace *ls, uint32_t flags, uint32_t io_timeout);
    int (*inq_lockspace)(sanlk_lockspace *ls, uint32_t flags);
    int (*rem_lockspace)(sanlk_lockspace *ls, uint32_t flags);
    int (*write_lockspace)(sanlk_lockspace *ls, int max_hosts, uint32_t flags, uint32_t io_timeout);
    int (*read_lockspace)(sanlk_lockspace *ls, uint32_t flags, uint32_t *io_timeout);
    int (*write_resource)(sanlk_resource *res, int max_hosts, int num_hosts, uint32_t flags);
    int (*read_resource_owners)(sanlk_resource *res, uint32_t flags, sanlk_host **hss,
                                int *hss_count);
    const char *(*strerror)(int rv);
};
// Loads the client library (once per process); null when it cannot be
// loaded or lacks a function.
const cfg_sanlock_api *cfg_sanlock();

// Classifies a sanlock result (negative) of register, acquire or convert;
// none for a busy lease that a retry may get.
cfg_lease_fault cfg_lease_classify(int rv);

// The sanlock records of this configuration's lockspace and store lease
// (a resource record is followed by its one disk).
struct cfg_lease_resource {
    sanlk_resource res;
    sanlk_disk disk;
};
sanlk_lockspace cfg_lease_lockspace(const cfg_lease_config &config);
cfg_lease_resource cfg_lease_store_resource(const cfg_lease_config &config, bool shared);
// The io_timeout written into the lease area's lockspace (0 when it cannot
// be read).
uint32_t cfg_lease_area_io_timeout(const cfg_lease_config &config);

// This node's host lease as the lease area holds it, read past the cache:
// the time of its last renewal (this node's monotonic clock, seconds, as
// the sanlock daemon writes it) and the io_timeout it was joined with.
struct cfg_host_lease_record {
    uint64_t renewed_at = 0;
    uint32_t io_timeout = 0;
};
// False when the record cannot be read or is not this node's.
bool cfg_lease_read_own_record(const cfg_lease_config &config, cfg_host_lease_record &out);

} // namespace mervane
#endif

#endif
