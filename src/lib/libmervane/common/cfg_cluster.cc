// cfg_cluster.cc - cluster membership and device-group queries.
#include "cfg_private.h"

namespace mervane {
// Stand-in until the cluster probe is built: the host is not clustered.
int cfg_cluster_init() { return 0; }
} // namespace mervane
