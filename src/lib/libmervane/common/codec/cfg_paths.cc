// codec/cfg_paths.cc - the one table of fixed paths of the library.
//
// The shipped library uses the paths exactly as they stand.  A build may
// compile them below another root (MERVANE_PATH_ROOT, for a throwaway store
// that works without root privileges); the root must be a plain path
// without shell metacharacters, since the node-id command line is run by
// the shell.  Only a test build (MERVANE_TEST_HOOKS) also reads a root and
// a daemon port from the environment, so each test process has its own.
#include "codec/cfg_paths.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#ifndef MERVANE_PATH_ROOT
#define MERVANE_PATH_ROOT ""
#endif

namespace mervane::paths {
namespace {

#ifdef MERVANE_TEST_HOOKS
// One buffer per path (Slot), recomputed at every call so that a test may
// set its root before its first call.  A fixed buffer: the test build then
// allocates where the shipped library does and nowhere else.  A root too
// long for it ends the test process.
template <int Slot> const char *under_test_root(const char *path) {
    static char buffer[PATH_MAX];
    const char *root = std::getenv("MERVANE_TEST_ROOT");
    const int n = std::snprintf(buffer, sizeof buffer, "%s%s", root != nullptr ? root : "", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer)
        std::abort();
    return buffer;
}
#else
template <int Slot> constexpr const char *under_test_root(const char *path) { return path; }
#endif

} // namespace

const char *location_file() {
    return under_test_root<0>(MERVANE_PATH_ROOT "/etc/opt/Pandrel/mervane.cf");
}
const char *lock_file() { return under_test_root<1>(MERVANE_PATH_ROOT "/var/tmp/.mervane.lck"); }
const char *lockd_pid_file() {
    return under_test_root<2>(MERVANE_PATH_ROOT "/var/tmp/.tarvold.pid");
}
const char *nodewho() { return under_test_root<3>(MERVANE_PATH_ROOT "/usr/sbin/nodewho"); }
const char *nodewho_id_cmd() {
    return under_test_root<4>(MERVANE_PATH_ROOT "/usr/sbin/nodewho -n 2>/dev/null || echo 0");
}
const char *libqxconf() {
    return under_test_root<5>(MERVANE_PATH_ROOT "/usr/cluster/lib/libqxconf.so.1");
}
const char *libqxstat() {
    return under_test_root<6>(MERVANE_PATH_ROOT "/usr/cluster/lib/libqxstat.so.1");
}

const char *lease_file() {
    return under_test_root<7>(MERVANE_PATH_ROOT "/etc/opt/Pandrel/mervane.lease");
}
const char *sanlock_client_library() {
#ifdef MERVANE_TEST_HOOKS
    if (const char *name = std::getenv("MERVANE_TEST_SANLOCK_LIBRARY"))
        return name;
#endif
    return "libsanlock_client.so.1";
}

uint16_t lockd_port() {
    constexpr uint16_t kLockdPort = 50121;
#ifdef MERVANE_TEST_HOOKS
    if (const char *port = std::getenv("MERVANE_TEST_LOCKD_PORT")) {
        long value = std::strtol(port, nullptr, 10);
        if (value > 0 && value < 65536)
            return static_cast<uint16_t>(value);
    }
#endif
    return kLockdPort;
}

} // namespace mervane::paths
