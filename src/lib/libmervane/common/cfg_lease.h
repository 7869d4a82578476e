// cfg_lease.h - the cluster-wide store lease: a sanlock lease on a lease
// area beside a store that several nodes share, taken after the host-local
// lock and before the image is loaded.  Without the lease configuration
// file none of this is used and the sanlock client library is never loaded.
//
// A library built without the sanlock headers (MERVANE_HAVE_SANLOCK not
// defined) still reads the configuration file, and a lock on a node that
// has one fails: the sanlock records and the client library's functions at
// the end of this header exist only with the headers.
#ifndef MERVANE_CFG_LEASE_H
#define MERVANE_CFG_LEASE_H

#include "mervane.h"
#include "cfg_filelocks.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mervane {

// The lease configuration of this node.
struct cfg_lease_config {
    std::string lease;                 // the lease area: a file or device on shared storage
    uint64_t host_id = 0;              // this node's id, 1..CFG_LEASE_MAX_HOSTS
    std::string lockspace = "mervane"; // the sanlock lockspace name
};

constexpr uint64_t CFG_LEASE_MAX_HOSTS = 2000;
// The room of sanlock's records for a name (lockspace, lease) and a path,
// each with its terminating NUL.
constexpr size_t CFG_LEASE_NAME_LEN = 48;
constexpr size_t CFG_LEASE_PATH_LEN = 1024;
// The lease area: the lockspace in the first MiB, the store's lease in the
// second, 512-byte sectors.
constexpr uint64_t CFG_LEASE_ALIGN = 1 << 20;
constexpr uint64_t CFG_LEASE_RESOURCE_OFFSET = CFG_LEASE_ALIGN;
constexpr uint64_t CFG_LEASE_AREA_SIZE = 2 * CFG_LEASE_ALIGN;
// The name of the store's lease in the lockspace.
inline constexpr const char *CFG_LEASE_RESOURCE = "store";

// The outcome of parsing a lease configuration text: ok, or the line (1 on)
// and a fixed reason (0 for a setting missing from the whole text).
struct cfg_lease_parse_result {
    bool ok = false;
    int line = 0;
    const char *reason = nullptr;
    cfg_lease_config config;
};
cfg_lease_parse_result cfg_lease_parse(std::string_view text);

// What the lease configuration file says: absent, malformed (message set),
// or a configuration.
enum class cfg_lease_file { absent, malformed, present };
cfg_lease_file cfg_lease_read_config(cfg_lease_config &config);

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

// --- The lock front end's calls -------------------------------------------
// Sets h's part of the process's store lease to mode, after its host-local
// lock is held and before its image is loaded.  1 when held (or when this
// node has no lease file); 0 with errno set: ENOLCK and a message when the
// lease cannot be had (see cfg_lease_fault), EINTR when a signal ended the
// wait for another node, ENOMEM.  A handle that held a lease before keeps it.
int cfg_lease_lock(cfg_handle *h, cfg_lockmode mode);
// Gives up h's part of the lease; what h committed is on the medium first.
void cfg_lease_release(cfg_handle *h);
// Whether h may commit as far as the lease goes: true without a lease file,
// otherwise only while this process holds the exclusive lease for h.
bool cfg_lease_write_held(const cfg_handle *h);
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
// --- With the sanlock headers: the client library and sanlock's records ---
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
    int (*add_lockspace_timeout)(sanlk_lockspace *ls, uint32_t flags, uint32_t io_timeout);
    int (*inq_lockspace)(sanlk_lockspace *ls, uint32_t flags);
    int (*rem_lockspace)(sanlk_lockspace *ls, uint32_t flags);
    int (*write_lockspace)(sanlk_lockspace *ls, int max_hosts, uint32_t flags,
                           uint32_t io_timeout);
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

} // namespace mervane
#endif

#endif
