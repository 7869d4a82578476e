// cfg_lockdlck.cc - the process slot table kept in the lock file.
#include "cfg_private.h"

namespace mervane {
void cfg_enterpid() {}
} // namespace mervane
