// cluster/cfg_cluster.cc - cluster membership and device-group queries.
//
// Once per process the library asks the membership command whether the host
// is a cluster node.  On a node it loads the two cluster libraries, looks
// their four functions up by name (so the library itself never depends on
// them) and keeps this node's id and name.  The device-group queries answer
// through those functions.
#include "cluster/cfg_cluster.h"
#include "codec/cfg_io.h"
#include "codec/cfg_paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mervane {
namespace {

// Records of the cluster status library, as far as they are read here.
// A per-node entry: the node's name, its state for the group, the next one.
struct qxstat_node_entry {
    char *name;
    int state;
    qxstat_node_entry *next;
};
// The status record of a device group: the list head is its fourth word.
struct qxstat_ds_status {
    void *opaque[3];
    qxstat_node_entry *nodes;
};

using qxconf_get_nodename_fn = int (*)(int nodeid, char **name);
using qxconf_get_ds_by_devt_fn = int (*)(unsigned int major_number, unsigned int minor_number,
                                         char **name);
// The status record travels as an untyped pointer, as the status library
// hands it over.
using qxstat_get_ds_status_fn = int (*)(const char *dgname, void **status);
using qxstat_free_ds_status_fn = void (*)(void *status);

// Exit status of the membership command on a host that is no cluster node.
constexpr int NODEWHO_NOT_CLUSTERED = 1;
// Result of the device-group look-up for a device in no group.
constexpr int QXCONF_NO_DEVICE_GROUP = 3;
// State of the node on which a device group counts as local.
constexpr int QXSTAT_NODE_PRIMARY = 0;

constexpr int CLUSTER_DLOPEN_FLAGS = RTLD_LAZY | RTLD_GLOBAL;

// Process-wide state of the cluster probe.
struct cluster_probe {
    int initialised = 0;
    int nodeid = 0;
    char *nodename = nullptr;
    void *libqxconf = nullptr;
    void *libqxstat = nullptr;
    // The cluster functions, bound while both libraries are loaded.
    qxconf_get_nodename_fn qxconf_get_nodename = nullptr;
    qxconf_get_ds_by_devt_fn qxconf_get_ds_by_devt = nullptr;
    qxstat_get_ds_status_fn qxstat_get_ds_status = nullptr;
    qxstat_free_ds_status_fn qxstat_free_ds_status = nullptr;
};
cluster_probe probe;

void record_not_clustered() {
    probe.initialised = 1;
    probe.nodename = nullptr;
    probe.nodeid = 0;
}

// Closes the node-id command's stream; its exit status is of no interest.
struct pipe_closer {
    void operator()(FILE *stream) const { ::pclose(stream); }
};
using pipe_stream = std::unique_ptr<FILE, pipe_closer>;

// Runs the node-id command and reads the id it prints.  False when the
// command cannot be started or prints no integer.
bool read_node_id(int &id) {
    pipe_stream stream(::popen(paths::nodewho_id_cmd(), "r"));
    if (!stream)
        return false;
    return std::fscanf(stream.get(), "%d", &id) == 1;
}

template <typename Fn> bool bind_function(void *library, const char *name, Fn &fn) {
    fn = reinterpret_cast<Fn>(::dlsym(library, name));
    return fn != nullptr;
}

// Loads both cluster libraries and binds the four functions.  False when a
// library does not load or lacks one of them.
bool load_cluster_libraries() {
    probe.libqxconf = ::dlopen(paths::libqxconf(), CLUSTER_DLOPEN_FLAGS);
    if (probe.libqxconf == nullptr)
        return false;
    probe.libqxstat = ::dlopen(paths::libqxstat(), CLUSTER_DLOPEN_FLAGS);
    if (probe.libqxstat == nullptr)
        return false;
    return bind_function(probe.libqxconf, "qxconf_get_nodename", probe.qxconf_get_nodename) &&
           bind_function(probe.libqxconf, "qxconf_get_ds_by_devt", probe.qxconf_get_ds_by_devt) &&
           bind_function(probe.libqxstat, "qxstat_get_ds_status", probe.qxstat_get_ds_status) &&
           bind_function(probe.libqxstat, "qxstat_free_ds_status", probe.qxstat_free_ds_status);
}

void unload_cluster_libraries() {
    probe.qxconf_get_nodename = nullptr;
    probe.qxconf_get_ds_by_devt = nullptr;
    probe.qxstat_get_ds_status = nullptr;
    probe.qxstat_free_ds_status = nullptr;
    if (probe.libqxstat != nullptr)
        ::dlclose(probe.libqxstat);
    if (probe.libqxconf != nullptr)
        ::dlclose(probe.libqxconf);
    probe.libqxstat = nullptr;
    probe.libqxconf = nullptr;
}

// The device number that identifies the device behind path: the special
// file's own number, else the number of the device holding the file.
dev_t device_number(const struct stat &st) {
    return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
}

// A status record handed over by the cluster status library, released when
// the scope ends.
class status_record {
  public:
    explicit status_record(qxstat_ds_status *record) : record_(record) {}
    status_record(const status_record &) = delete;
    status_record &operator=(const status_record &) = delete;
    ~status_record() {
        keeping_errno([this] { probe.qxstat_free_ds_status(record_); });
    }
    // The first node in the primary state, or null when there is none.
    const qxstat_node_entry *primary_node() const {
        for (const qxstat_node_entry *entry = record_->nodes; entry != nullptr;
             entry = entry->next) {
            if (entry->state == QXSTAT_NODE_PRIMARY)
                return entry;
        }
        return nullptr;
    }

  private:
    qxstat_ds_status *record_;
};

// Asks the node-id command and, in a cluster, the cluster library: 0 with
// the answer recorded, -1 with errno when there is none.
int run_probe() {
    const char *command = paths::nodewho();
    if (::access(command, X_OK) != 0) {
        record_not_clustered();
        return 0;
    }
    int status = std::system(command);
    if (status != -1 && WEXITSTATUS(status) == NODEWHO_NOT_CLUSTERED) {
        record_not_clustered();
        return 0;
    }
    int id = 0;
    if (!read_node_id(id))
        return -1;
    char *name = nullptr;
    if (!load_cluster_libraries() || probe.qxconf_get_nodename(id, &name) != 0) {
        unload_cluster_libraries();
        errno = ENOSYS;
        return -1;
    }
    probe.nodename = name;
    probe.nodeid = id;
    probe.initialised = 1;
    return 0;
}

} // namespace

int cfg_cluster_init() {
    if (probe.initialised != 0)
        return 0;
    // A probe with a clear answer leaves errno as the caller had it; a
    // failed one leaves the failure's.
    const int caller_errno = errno;
    const int result = run_probe();
    if (result == 0)
        errno = caller_errno;
    return result;
}

char *cfg_cluster_dgname(const char *path, char *buf, size_t len) {
    if (buf == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::fill_n(buf, len, '\0');
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    if (cfg_cluster_init() != 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (probe.nodeid == 0)
        return nullptr;
    struct stat st {};
    if (::stat(path, &st) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    dev_t device = device_number(st);
    char *group = nullptr;
    int rc = probe.qxconf_get_ds_by_devt(major(device), minor(device), &group);
    if (rc == QXCONF_NO_DEVICE_GROUP)
        return buf;
    if (rc != 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (len != 0)
        std::strncpy(buf, group, len);
    std::free(group);
    return buf;
}

int cfg_cluster_dgname_islocal(const char *dgname, char **node) {
    if (dgname == nullptr || *dgname == '\0') {
        errno = EINVAL;
        return -1;
    }
    if (cfg_cluster_init() != 0)
        return -1;
    if (probe.nodeid == 0)
        return 0;
    void *record = nullptr;
    if (probe.qxstat_get_ds_status(dgname, &record) != 0) {
        errno = ENOSYS;
        return -1;
    }
    if (record == nullptr) {
        errno = ENODEV;
        return -1;
    }
    status_record status(static_cast<qxstat_ds_status *>(record));
    const qxstat_node_entry *primary = status.primary_node();
    if (primary == nullptr) {
        errno = ENODEV;
        return -1;
    }
    if (std::strcmp(primary->name, probe.nodename) == 0)
        return 1;
    if (node != nullptr) {
        // The caller is told that the group lives elsewhere only together
        // with the name of the node it lives on.
        char *copy = ::strdup(primary->name);
        if (copy == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        *node = copy;
    }
    return 0;
}

} // namespace mervane
