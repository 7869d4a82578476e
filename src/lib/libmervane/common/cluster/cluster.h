// cluster/cluster.h - the cluster identity of this host (its node name and id),
// probed once per process.
#ifndef MERVANE_CLUSTER_CLUSTER_H
#define MERVANE_CLUSTER_CLUSTER_H

namespace mervane {

int cfg_cluster_init();

} // namespace mervane

#endif
