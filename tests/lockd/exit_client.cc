// A client that takes the write lock through the lock daemon and ends
// through exit(), so that the exit handlers run: `exit_client` leaves the
// lock held, `exit_client unlock` releases it first.  Exit status 0 when
// the lock was granted, 3 otherwise.
#include "mervane.h"
#include "lockd/cfg_lockd.h"

#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    static cfg_handle *h = cfg_open(nullptr); // reachable at exit: no leak
    if (h == nullptr || mervane::cfg_lockd_client().uses_daemon != 1 ||
        cfg_lock(h, CFG_LOCK_WRITE) != 1)
        return 3;
    if (argc > 1 && std::strcmp(argv[1], "unlock") == 0)
        cfg_unlock(h);
    std::exit(0);
}
