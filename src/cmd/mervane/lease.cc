// lease.cc - `mervane lease`: the cluster lease area (init), this node's
// membership of the lockspace (join, leave) and the lease's state
// (status); and `mervane holder` on a cluster node, which names a holder
// on another node by its host id.  Built without the sanlock headers,
// `mervane lease` only says so, and `mervane holder` names local holders.
#include "codec/cfg_sanlock.h"
#include "codec/cfg_lease_records.h"
#include "command.h"
#include "dump_format.h"
#include "json.h"
#include "codec/cfg_scoped_fd.h"
#include "codec/cfg_paths.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mervane::cmd {

#ifdef MERVANE_HAVE_SANLOCK

namespace {

// In seconds, like the value parse_io_timeout returns. It applies when lease init runs without
// --io-timeout; lease_join takes its timeout from the area instead.
constexpr uint32_t DEFAULT_IO_TIMEOUT = 10;

// Returns a configuration only when the lease file is present and well formed. The other two
// outcomes end in fail, so the callers use the result without testing it.
cfg_lease_config read_config() {
    cfg_lease_config config;
    std::string message;
    switch (cfg_lease_load_config(config, message)) {
    case cfg_lease_file::absent:
        fail(EXIT_FAILURE_OTHER, std::string(paths::lease_file()) +
                                     " does not exist (this node is not configured for the "
                                     "cluster lease)");
    case cfg_lease_file::malformed:
        // The loader's own message is preferred; the fixed text covers a malformed file for which
        // it left none.
        fail(EXIT_FAILURE_OTHER, message.empty() ? "malformed lease configuration" : message);
    case cfg_lease_file::present:
        break;
    }
    return config;
}

// Turns the null that cfg_sanlock() gives when the client library cannot be loaded into a failure,
// so the callers get a reference they need not test.
const cfg_sanlock_api &sanlock() {
    const cfg_sanlock_api *api = cfg_sanlock();
    if (api == nullptr)
        fail(EXIT_FAILURE_OTHER, std::string("cannot load ") + paths::sanlock_client_library() +
                                     " (install libsanlock-client1)");
    return *api;
}

// What a sanlock result means: sanlock_strerror knows only sanlock's own
// codes (-201 and below) and calls every negated errno, such as -ENOENT for a
// daemon socket that is not there, "Unknown error".
std::string sanlock_reason(const cfg_sanlock_api &api, int rv) {
    constexpr int kFirstSanlockCode = -200;
    if (rv < 0 && rv > kFirstSanlockCode)
        return std::strerror(-rv);
    return api.strerror(rv);
}

[[noreturn]] void fail_sanlock(const cfg_sanlock_api &api, const std::string &what, int rv) {
    std::string reason = what + ": " + sanlock_reason(api, rv) + " (" + std::to_string(rv) + ")";
    if (cfg_lease_classify(rv) == cfg_lease_fault::no_daemon)
        reason += "; is the sanlock daemon running (sanlock.service)?";
    fail(EXIT_FAILURE_OTHER, reason);
}

// Whether a symbolic link at `path` may be followed: only where nobody but
// root or this user could have made it (the directory holding it is theirs
// and nobody else may write there), as the links of /dev/disk and
// /dev/mapper are.
bool link_placed_by_owner(const std::string &path) {
    const std::string dir = path.substr(0, path.find_last_of('/') + 1);
    struct stat st {};
    return ::stat(dir.empty() ? "." : dir.c_str(), &st) == 0 &&
           (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the lease area for writing: a block device, or a regular file of
// this user's with no other name (created when missing).  A symbolic link
// is followed only as link_placed_by_owner allows, so a link or a hard
// link planted at the path never turns the writes of init to another file.
int open_lease_area(const std::string &path) {
    constexpr int kFlags = O_RDWR | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(path.c_str(), kFlags | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == ELOOP && link_placed_by_owner(path))
        fd = ::open(path.c_str(), kFlags);
    if (fd < 0)
        fail(EXIT_FAILURE_OTHER,
             path + ": " +
                 (errno == ELOOP ? std::string("a symbolic link in a directory others may write")
                                 : std::strerror(errno)));
    struct stat st {};
    const bool expected = ::fstat(fd, &st) == 0 &&
                          (S_ISBLK(st.st_mode) ||
                           (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid()));
    if (!expected) {
        ::close(fd);
        fail(EXIT_FAILURE_OTHER, path + ": not a lease area (a block device, or a regular file of "
                                        "this user's with one name)");
    }
    return fd;
}

// Makes sure the lease area can hold the lockspace and the store's lease:
// a regular file is extended to the size with room for the host records, a
// device must have the 2 MiB.  True when the host records fit too.
bool check_area_size(const std::string &path) {
    const int fd = open_lease_area(path);
    scoped_fd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail(EXIT_FAILURE_OTHER, path + ": " + std::strerror(errno));
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETSIZE64, &size) != 0)
        fail(EXIT_FAILURE_OTHER, path + ": " + std::strerror(errno));
    if (size >= CFG_LEASE_AREA_SIZE_WITH_RECORDS)
        return true;
    if (!S_ISREG(st.st_mode)) {
        if (size < CFG_LEASE_AREA_SIZE)
            fail(EXIT_FAILURE_OTHER, path + ": the lease area needs 2 MiB");
        return false;
    }
    if (::ftruncate(fd, static_cast<off_t>(CFG_LEASE_AREA_SIZE_WITH_RECORDS)) != 0 ||
        ::fsync(fd) != 0)
        fail(EXIT_FAILURE_OTHER, path + ": " + std::strerror(errno));
    return true;
}

uint64_t wall_clock_ns() {
    timespec ts{};
    (void)::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The whole text must be the number: "10s" stops before its end, "" and "-5" yield no number, and
// "5000000000" overflows 32 bits, so each is a usage error, as are "0" and "301".
uint32_t parse_io_timeout(const std::string &text) {
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > 300)
        usage_error("--io-timeout needs a number of seconds from 1 to 300");
    return value;
}

int lease_init(const invocation &inv) {
    if (inv.args.size() != 1)
        usage_error("too many operands");
    const uint32_t io_timeout =
        inv.io_timeout.empty() ? DEFAULT_IO_TIMEOUT : parse_io_timeout(inv.io_timeout);
    const bool force = inv.force;
    const cfg_lease_config config = read_config();
    const cfg_sanlock_api &api = sanlock();
    const bool room_for_records = check_area_size(config.lease);
    sanlk_lockspace ls = cfg_lease_lockspace(config);
    uint32_t on_disk = 0;
    if (!force && api.read_lockspace(&ls, 0, &on_disk) == 0)
        fail(EXIT_FAILURE_OTHER, config.lease + " already holds a lockspace: nodes may be using it "
                                                "(--force writes a new one over it)");
    // Sized for max_hosts: every acquire of the store lease reads one
    // record per host the area was written for, so an area for the
    // cluster's own size keeps that read small.
    const int hosts = static_cast<int>(config.max_hosts);
    ls = cfg_lease_lockspace(config);
    if (const int rv = api.write_lockspace(&ls, hosts, 0, io_timeout); rv != 0)
        fail_sanlock(api, "writing the lockspace to " + config.lease, rv);
    cfg_lease_resource r = cfg_lease_store_resource(config, false);
    if (const int rv = api.write_resource(&r.res, hosts, hosts, 0); rv != 0)
        fail_sanlock(api, "writing the store lease to " + config.lease, rv);
    // The host records come after the lease opened for the hosts: the
    // area they start counting from is the one nodes now use.
    if (room_for_records) {
        // The same file that the checks above accepted (a block device, or
        // this user's regular file with one name), written past the cache.
        scoped_fd fd(open_lease_area(config.lease));
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_DIRECT) != 0 ||
            !cfg_lease_records_lay_out(fd.get(), config, wall_clock_ns()))
            fail(EXIT_FAILURE_OTHER,
                 "writing the host records to " + config.lease + ": " + std::strerror(errno));
    }
    out("lease area " + config.lease + " initialised: lockspace " + config.lockspace +
        ", io_timeout " + std::to_string(io_timeout) + " s, " + std::to_string(hosts) + " hosts" +
        (room_for_records ? "" : " (no room for the host records: 3 MiB needed)") + "\n");
    return EXIT_OK;
}

int lease_join(const invocation &inv) {
    if (inv.args.size() != 1)
        usage_error("too many operands");
    const cfg_lease_config config = read_config();
    const cfg_sanlock_api &api = sanlock();
    sanlk_lockspace ls = cfg_lease_lockspace(config);
    // The join runs with the io_timeout written into the area: the
    // daemon's default would make hand-over and fail-over slower.
    const uint32_t io_timeout = cfg_lease_area_io_timeout(config);
    const int rv = api.add_lockspace_timeout(&ls, 0, io_timeout);
    // Being a member already is the state asked for, so a repeated join succeeds and differs only
    // in its message.
    if (rv == -EEXIST) {
        out("host " + std::to_string(config.host_id) + " already joined lockspace " +
            config.lockspace + "\n");
        return EXIT_OK;
    }
    if (rv != 0)
        fail_sanlock(api, "joining lockspace " + config.lockspace, rv);
    out("host " + std::to_string(config.host_id) + " joined lockspace " + config.lockspace + "\n");
    return EXIT_OK;
}

int lease_leave(const invocation &inv) {
    if (inv.args.size() != 1)
        usage_error("too many operands");
    const cfg_lease_config config = read_config();
    const cfg_sanlock_api &api = sanlock();
    sanlk_lockspace ls = cfg_lease_lockspace(config);
    const int rv = api.rem_lockspace(&ls, 0);
    // As with a repeated join, finding nothing to leave is reported and counts as success.
    if (rv == -ENOENT) {
        out("host " + std::to_string(config.host_id) + " was not in lockspace " + config.lockspace +
            "\n");
        return EXIT_OK;
    }
    if (rv != 0)
        fail_sanlock(api, "leaving lockspace " + config.lockspace, rv);
    out("host " + std::to_string(config.host_id) + " left lockspace " + config.lockspace + "\n");
    return EXIT_OK;
}

// Separates with ", " for the text output: ids 3 and 7 give "3, 7", and an empty list gives an
// empty string.
std::string id_list(const std::vector<uint64_t> &ids) {
    std::string text;
    for (uint64_t id : ids) {
        if (!text.empty())
            text += ", ";
        text += std::to_string(id);
    }
    return text;
}

// lease status on a node without the lease file: the node is simply not
// part of a cluster, which is not a failure.
int report_not_configured(const invocation &inv) {
    if (inv.json)
        out(json::object().boolean("configured", false).text() + "\n");
    else
        out(std::string("not configured: ") + paths::lease_file() +
            " does not exist (this node takes no cluster lease)\n");
    return EXIT_OK;
}

bool area_exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The host records' figures as status shows them: the hosts that took the
// lease exclusive or wait for it (and this node), their shares of the write
// locks and of the exclusive time since the records were laid out, and the
// longest current wait.
struct record_figures {
    bool available = false;
    uint64_t now_ns = 0; // the one time every wait shown is measured at
    uint64_t since_ns = 0;
    uint64_t total_grants = 0;
    uint64_t total_held_ns = 0;
    uint64_t longest_wait_ns = 0;
    uint64_t longest_wait_host = 0;
    std::vector<cfg_lease_host_record> shown;
};

record_figures read_record_figures(const cfg_lease_config &config) {
    record_figures f;
    scoped_fd fd(::open(config.lease.c_str(), O_RDONLY | O_DIRECT | O_NONBLOCK | O_CLOEXEC));
    std::vector<cfg_lease_host_record> records;
    if (fd.get() < 0 || !cfg_lease_records_read(fd.get(), config, records) || records.empty())
        return f;
    f.available = true;
    f.now_ns = wall_clock_ns();
    const uint64_t now = f.now_ns;
    for (const cfg_lease_host_record &r : records) {
        f.since_ns = std::max(f.since_ns, r.counting_since_ns);
        f.total_grants += r.write_grants;
        f.total_held_ns += r.write_held_ns;
        const uint64_t wait = r.longest_wait_ns(now);
        if (wait > f.longest_wait_ns) {
            f.longest_wait_ns = wait;
            f.longest_wait_host = r.host_id;
        }
        if (r.write_grants > 0 || wait > 0 || r.host_id == config.host_id)
            f.shown.push_back(r);
    }
    return f;
}

long long to_ms(uint64_t ns) { return static_cast<long long>(ns / 1000000u); }

// part / whole in tenths of a per cent.
uint64_t per_mille(uint64_t part, uint64_t whole) {
    return whole == 0 ? 0 : (part * 1000 + whole / 2) / whole;
}

std::string tenths(uint64_t v) { return std::to_string(v / 10) + "." + std::to_string(v % 10); }

std::string utc_time(uint64_t ns) {
    const auto secs = static_cast<time_t>(ns / 1000000000u);
    tm t{};
    char buf[32] = "?";
    if (::gmtime_r(&secs, &t) != nullptr)
        (void)std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &t);
    return buf;
}

std::string records_json(const record_figures &f) {
    if (!f.available)
        return "null";
    const uint64_t now = f.now_ns;
    json::array hosts;
    for (const cfg_lease_host_record &r : f.shown)
        hosts.raw(json::object()
                      .num("host_id", static_cast<long long>(r.host_id))
                      .num("write_locks", static_cast<long long>(r.write_grants))
                      .num("write_locks_per_mille",
                           static_cast<long long>(per_mille(r.write_grants, f.total_grants)))
                      .num("exclusive_ms", to_ms(r.write_held_ns))
                      .num("exclusive_per_mille",
                           static_cast<long long>(per_mille(r.write_held_ns, f.total_held_ns)))
                      .num("longest_wait_ms", to_ms(r.longest_wait_ns(now)))
                      .text());
    return json::object()
        .str("since", utc_time(f.since_ns))
        .num("write_locks", static_cast<long long>(f.total_grants))
        .num("longest_wait_ms", to_ms(f.longest_wait_ns))
        .num("longest_wait_host", static_cast<long long>(f.longest_wait_host))
        .raw("hosts", hosts.text())
        .text();
}

std::string records_text(const record_figures &f) {
    if (!f.available)
        return "shares: not available (the lease area holds no host records: it was initialised "
               "before them, or it is smaller than 3 MiB)\n";
    const uint64_t now = f.now_ns;
    std::string text = "shares since " + utc_time(f.since_ns) + " (lease init), " +
                       std::to_string(f.total_grants) + " write locks:\n";
    for (const cfg_lease_host_record &r : f.shown)
        text += "  host " + std::to_string(r.host_id) + ": " + std::to_string(r.write_grants) +
                " write locks (" + tenths(per_mille(r.write_grants, f.total_grants)) +
                "%), exclusive " + tenths(static_cast<uint64_t>(to_ms(r.write_held_ns)) / 100) +
                " s (" + tenths(per_mille(r.write_held_ns, f.total_held_ns)) +
                "%), longest current wait " +
                tenths(static_cast<uint64_t>(to_ms(r.longest_wait_ns(now))) / 100) + " s\n";
    text +=
        "longest current wait: " +
        (f.longest_wait_ns == 0 ? std::string("none")
                                : tenths(static_cast<uint64_t>(to_ms(f.longest_wait_ns)) / 100) +
                                      " s on host " + std::to_string(f.longest_wait_host)) +
        "\n";
    return text;
}

int lease_status(const invocation &inv) {
    if (inv.args.size() != 1)
        usage_error("too many operands");
    {
        cfg_lease_config probe;
        std::string message;
        if (cfg_lease_load_config(probe, message) == cfg_lease_file::absent)
            return report_not_configured(inv);
    }
    const cfg_lease_config config = read_config();
    const cfg_sanlock_api &api = sanlock();
    const bool area = area_exists(config.lease);
    // The daemon answers an unknown lockspace as a missing socket does
    // (ENOENT): whether it runs is asked first.
    const int probe = api.register_client();
    const bool daemon = probe >= 0;
    if (daemon)
        ::close(probe);
    sanlk_lockspace ls = cfg_lease_lockspace(config);
    const int inq = daemon ? api.inq_lockspace(&ls, 0) : -ENOENT;
    if (inq != 0 && inq != -ENOENT)
        fail_sanlock(api, "asking the sanlock daemon", inq);
    const bool joined = inq == 0;
    cfg_lease_holders holders;
    const bool known = cfg_lease_query_holders(holders);
    const char *mode = !known || holders.host_ids.empty() ? "free"
                       : holders.shared                   ? "shared"
                                                          : "exclusive";
    if (inv.json) {
        std::string ids = "[";
        for (size_t i = 0; i < holders.host_ids.size(); ++i)
            ids += (i != 0 ? "," : "") + std::to_string(holders.host_ids[i]);
        ids += "]";
        json::object o;
        o.boolean("configured", true)
            .str("lockspace", config.lockspace)
            .num("host_id", static_cast<long long>(config.host_id))
            .str("lease", config.lease)
            .boolean("area", area)
            .boolean("daemon", daemon)
            .boolean("joined", joined);
        if (known)
            o.str("mode", mode).raw("holders", ids);
        o.raw("shares", records_json(area ? read_record_figures(config) : record_figures{}));
        out(o.text() + "\n");
        return EXIT_OK;
    }
    // The path as the lease file gives it, its control bytes escaped.
    const std::string shown_area = dump::escape_shown(config.lease);
    std::string text = "lockspace " + config.lockspace + " on " + shown_area + "\n";
    text += "host " + std::to_string(config.host_id) +
            (!daemon  ? ": not joined (the sanlock daemon is not running)\n"
             : joined ? ": joined\n"
                      : ": not joined\n");
    if (!area)
        text += "store lease: unknown (the lease area " + shown_area + " does not exist)\n";
    else if (!known)
        text += daemon ? "store lease: unknown (the lease area cannot be read)\n"
                       : "store lease: unknown (asked through the sanlock daemon)\n";
    else if (holders.host_ids.empty())
        text += "store lease: free\n";
    else
        text += std::string("store lease: ") + mode + " by host" +
                (holders.host_ids.size() > 1 ? "s " : " ") + id_list(holders.host_ids) + "\n";
    if (area)
        text += records_text(read_record_figures(config));
    out(text);
    return EXIT_OK;
}

} // namespace

// Refuses options that the action does not take before any action runs, so a stray --force or
// --json changes nothing. A missing action becomes an empty string, which matches no action and
// ends in a usage error.
int cmd_lease(const invocation &inv) {
    const std::string action = inv.args.empty() ? "" : inv.args[0];
    if (inv.json && action != "status")
        usage_error("--json applies to lease status only");
    if ((inv.force || !inv.io_timeout.empty()) && action != "init")
        usage_error("--force and --io-timeout apply to lease init only");
    if (action == "init")
        return lease_init(inv);
    if (action == "join")
        return lease_join(inv);
    if (action == "leave")
        return lease_leave(inv);
    if (action == "status")
        return lease_status(inv);
    usage_error("lease needs init, join, leave or status");
}

#else // built without the sanlock headers

int cmd_lease(const invocation &inv) {
    // A node without the lease file is not configured, whatever was built.
    if (!inv.args.empty() && inv.args[0] == "status" && inv.args.size() == 1 &&
        ::access(paths::lease_file(), F_OK) != 0 && errno == ENOENT) {
        if (inv.json)
            out(json::object().boolean("configured", false).text() + "\n");
        else
            out(std::string("not configured: ") + paths::lease_file() + " does not exist\n");
        return EXIT_OK;
    }
    fail(EXIT_FAILURE_OTHER, "mervane was built without cluster lease support "
                             "(install libsanlock-dev and build it again)");
}

#endif

// Reports remote holders if there are any, and otherwise leaves the answer to cmd_holder. Operands
// go straight to cmd_holder, without asking about the cluster.
int cmd_holder_in_cluster(const invocation &inv) {
    if (!inv.args.empty())
        return cmd_holder(inv);
    bool shared = false;
    const std::vector<uint64_t> others = remote_lease_holders(shared);
    if (others.empty())
        return cmd_holder(inv);
    // One flag covers the whole list, so every host is reported with the same mode.
    const char *mode_name = shared ? "read" : "write";
    if (inv.json) {
        std::string list = "[";
        for (uint64_t id : others) {
            // The opening bracket is the first character, so a length above 1 means an element is
            // already there and a comma is due.
            if (list.size() > 1)
                list += ',';
            list += json::object()
                        .num("host_id", static_cast<long long>(id))
                        .str("mode", mode_name)
                        .text();
        }
        json::object o;
        // Only host ids and the mode are known about other nodes here, so waiters is written as an
        // empty array.
        o.boolean("locked", true).raw("holders", list + "]").raw("waiters", "[]");
        out(o.text() + "\n");
        return EXIT_OK;
    }
    std::string text;
    for (uint64_t id : others)
        text += std::string(mode_name) + " lock held on host " + std::to_string(id) + "\n";
    out(text);
    return EXIT_OK;
}

} // namespace mervane::cmd
