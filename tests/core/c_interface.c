/* A C11 program against the public header: it must compile with -Wall
 * -Wextra -Werror -pedantic, and the calls below run through the shared
 * library of the test build. */
#include "mervane.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int fail(const char *what) {
    fprintf(stderr, "c_interface: %s: %s (errno %d)\n", what, cfg_error(NULL), errno);
    return 1;
}

int main(void) {
    cfg_handle *h = cfg_open(NULL);
    int mode = -1;
    pid_t pid = 0;
    int severity = -1;
    if (h == NULL)
        return fail("cfg_open");
    if ((cfg_hint(h, 0) & CFH_REGULAR) == 0)
        return fail("cfg_hint");
    if (cfg_lock(h, CFG_LOCK_WRITE) != 1)
        return fail("cfg_lock");
    if (cfg_get_lock(h, &mode, &pid) != 1 || mode != CFG_LOCK_WRITE || pid != getpid())
        return fail("cfg_get_lock");
    if (cfg_commit(h) != 1)
        return fail("cfg_commit");
    cfg_rewind(h, CFG_SECTION_BOTH);
    cfg_unlock(h);
    errno = 0;
    if (cfg_commit(h) != 0 || errno != EPERM)
        return fail("cfg_commit without lock");
    cfg_close(h);
    if (cfg_open("/somewhere") != NULL)
        return fail("cfg_open with a location");
    if (strcmp(cfg_error(&severity), "cfg_open: non-standard location not supported") != 0 ||
        severity != 1)
        return fail("cfg_error");
    puts("c_interface: ok");
    return 0;
}
