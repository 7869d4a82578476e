// codec/cfg_paths.h - the fixed paths and the daemon's port.  The shipped library
// uses them as they stand, below an optional root compiled in with
// MERVANE_PATH_ROOT.  A test build (MERVANE_TEST_HOOKS) also puts them below
// $MERVANE_TEST_ROOT and takes the daemon port from $MERVANE_TEST_LOCKD_PORT,
// so each test process has its own files.
#ifndef MERVANE_CODEC_PATHS_H
#define MERVANE_CODEC_PATHS_H

#include <cstdint>

namespace mervane {

namespace paths {
const char *location_file();  // "/etc/opt/Pandrel/mervane.cf"
const char *lock_file();      // "/var/tmp/.mervane.lck"
const char *lockd_pid_file(); // "/var/tmp/.tarvold.pid"
const char *nodewho();        // "/usr/sbin/nodewho"
const char *nodewho_id_cmd(); // "/usr/sbin/nodewho -n 2>/dev/null || echo 0"
const char *libqxconf();      // "/usr/cluster/lib/libqxconf.so.1"
const char *libqxstat();      // "/usr/cluster/lib/libqxstat.so.1"
const char *lease_file();     // "/etc/opt/Pandrel/mervane.lease"
// The soname of the sanlock client library (a test build may name another
// in $MERVANE_TEST_SANLOCK_LIBRARY).
const char *sanlock_client_library(); // "libsanlock_client.so.1"
uint16_t lockd_port();                // 50121, host byte order
} // namespace paths

} // namespace mervane

#endif
