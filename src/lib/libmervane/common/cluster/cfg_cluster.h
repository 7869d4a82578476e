// cluster/cfg_cluster.h - the cluster identity of this host (its node name and id),
// probed once per process.
#ifndef MERVANE_CLUSTER_CLUSTER_H
#define MERVANE_CLUSTER_CLUSTER_H

#include <cstddef>

namespace mervane {

int cfg_cluster_init();
// The device group of the store at `path` (cfg_dgname) and whether a device
// group lives on this node (cfg_dgname_islocal).
char *cfg_cluster_dgname(const char *path, char *buf, size_t len);
int cfg_cluster_dgname_islocal(const char *dgname, char **node);

} // namespace mervane

#endif
