// codec/cfg_lease_config.h - the lease configuration file of a cluster node: its
// settings, its parser and its reading.  No process state: the library's
// lease (lease/cfg_lease.h) and the admin command's `lease` subcommand both read
// the file through it.
#ifndef MERVANE_CODEC_LEASE_CONFIG_H
#define MERVANE_CODEC_LEASE_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mervane {

// The lease configuration of this node.
struct cfg_lease_config {
    std::string lease;                 // the lease area: a file or device on shared storage
    uint64_t host_id = 0;              // this node's id, 1..CFG_LEASE_MAX_HOSTS
    std::string lockspace = "mervane"; // the sanlock lockspace name
    uint64_t max_hosts = 2000;         // the hosts the lease area is sized for, host_id at most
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

// What the lease configuration file says: absent, malformed, or a
// configuration.
enum class cfg_lease_file { absent, malformed, present };
// Reads the file (paths::lease_file()).  For a malformed one, `message` is
// the text that names the file, the line and the reason, as a lock on the
// node reports it.
cfg_lease_file cfg_lease_load_config(cfg_lease_config &config, std::string &message);

} // namespace mervane

#endif
