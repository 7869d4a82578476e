/*
 * store_example.c - reading and changing the mervane configuration store
 * from C.
 *
 *   store_example add TAG [VALUE...]   append an entry and print its values
 *   store_example get KEY              print the value KEY names
 *
 * Build against the installed library with
 *   cc store_example.c $(pkg-config --cflags --libs mervane)
 * or with CMake: find_package(mervane) and the target mervane::mervane.
 */
#include <mervane.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

static int usage(void) {
    fprintf(stderr, "usage: store_example add TAG [VALUE...] | get KEY\n");
    return 2;
}

/* The values of an add, joined with single spaces. */
static int join(char *out, size_t size, int argc, char **argv) {
    size_t used = 0;
    out[0] = '\0';
    for (int i = 0; i < argc; ++i) {
        size_t len = strlen(argv[i]);
        if (used + len + 2 > size)
            return -1;
        if (i > 0)
            out[used++] = ' ';
        memcpy(out + used, argv[i], len + 1);
        used += len;
    }
    return 0;
}

static int add(cfg_handle *h, const char *tag, int argc, char **argv) {
    char value[1024];
    if (join(value, sizeof value, argc, argv) != 0) {
        fprintf(stderr, "store_example: values too long\n");
        return 1;
    }
    if (cfg_lock(h, CFG_LOCK_WRITE) != 1) {
        fprintf(stderr, "store_example: lock: %s\n", strerror(errno));
        return 1;
    }
    int status = 0;
    if (cfg_put_cstring(h, tag, value, -1) != 1) {
        fprintf(stderr, "store_example: %s: the entry was refused\n", tag);
        status = 1;
    } else if (cfg_commit(h) != 1) {
        fprintf(stderr, "store_example: commit: %s\n", cfg_error(NULL));
        status = 1;
    } else {
        printf("added %s %s\n", tag, value);
    }
    cfg_unlock(h);
    return status;
}

static int get(cfg_handle *h, const char *key) {
    char buf[1025];
    if (cfg_lock(h, CFG_LOCK_READ) != 1) {
        fprintf(stderr, "store_example: lock: %s\n", strerror(errno));
        return 1;
    }
    memset(buf, 0, sizeof buf);
    int pos = cfg_get_cstring(h, key, buf, (int)sizeof buf - 1);
    int saved = errno;
    cfg_unlock(h);
    if (pos < 0) {
        fprintf(stderr, "store_example: %s: %s\n", key,
                saved == ESRCH ? "no such entry" : strerror(saved));
        return 1;
    }
    printf("%s\n", buf);
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 3 || (strcmp(argv[1], "add") != 0 && strcmp(argv[1], "get") != 0) ||
        (strcmp(argv[1], "get") == 0 && argc != 3))
        return usage();
    cfg_handle *h = cfg_open(NULL);
    if (h == NULL) {
        const char *message = cfg_error(NULL);
        fprintf(stderr, "store_example: open: %s\n", *message != '\0' ? message : strerror(errno));
        return 1;
    }
    int status =
        strcmp(argv[1], "add") == 0 ? add(h, argv[2], argc - 3, argv + 3) : get(h, argv[2]);
    cfg_close(h);
    return status;
}
