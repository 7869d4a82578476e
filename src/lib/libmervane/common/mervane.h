/*
 * mervane.h - C interface of libmervane, the shared configuration store.
 *
 * Conventions of this interface:
 *
 *  - Handles.  cfg_open() returns a handle that owns its in-memory image,
 *    header record and node name; cfg_close() releases all of it, and any
 *    lock the handle still holds (without committing).  Pointers into a
 *    handle (cursors, last-line pointers) are valid only while it lives.
 *  - Locks.  Every lookup needs the read lock (cfg_lock with CFG_LOCK_READ
 *    or CFG_LOCK_WRITE); every update, schema change and commit needs the
 *    write lock.  Without it the call fails with errno EPERM.  Changes stay
 *    in memory until cfg_commit(); cfg_unlock() without a commit drops them.
 *  - Results.  Lookups return a non-negative position or count, -1 on
 *    failure; most other calls return 1 for success and 0 or -1 for
 *    failure, as documented per function.  Failures set errno to a
 *    standard code (EPERM, ESRCH, ENOSYS, EINVAL, ENODEV, ENOMEM).
 *  - Messages.  Failures a person must read also store a fixed message,
 *    returned by cfg_error() with severity 1.  No call clears it: read it
 *    only after a call has reported failure.
 *  - Lengths.  Strings copied out go into caller buffers in the manner of
 *    strncpy: at most `len` bytes, the rest NUL-filled, and no terminator
 *    when the value fills the buffer.
 *  - Threads.  The library keeps process-wide state and no locks of its
 *    own: use it from one thread at a time.  Store locks keep processes
 *    apart.
 *  - Returned static storage.  cfg_location() returns one static buffer
 *    that the next call overwrites; cfg_error() returns a message that a
 *    later failure replaces.
 */
#ifndef MERVANE_H
#define MERVANE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Lock modes for cfg_lock() and cfg_get_lock(). */
#define CFG_LOCK_READ 0
#define CFG_LOCK_WRITE 1
/* Or'ed into cfg_lock()'s mode: take the lock only when that needs no wait
 * for another process (a record lock held against it, or the lock daemon's
 * queue), else fail at once with EAGAIN. */
#define CFG_LOCK_NOWAIT 0x10

/* Section selectors; CFG_SECTION_BOTH is for cfg_rewind() only. */
#define CFG_SECTION_C 0
#define CFG_SECTION_P 1
#define CFG_SECTION_BOTH 2

/* Header state bits. */
#define HDR_STALE 0x2
#define HDR_READ_LOCKED 0x4
#define HDR_WRITE_LOCKED 0x8

/* Handle flag bits: store type (set by open) and caller hints. */
#define CFH_REGULAR 0x1
#define CFH_DEVICE 0x2
#define CFG_HINT_CONTINUE 0x4

/* Flag of cfg_filelock(): append a slot word when the slot lies past the
 * end of the lock file. */
#define CFG_SLOT_APPEND 0x100

struct cfg_header; /* the handle's header record (opaque to callers) */

/* A store handle.  Fields are managed by the library; callers read at
 * most handle_flags (through cfg_hint). */
typedef struct cfg_handle {
    int store_fd;              /* descriptor of the open store */
    int lock_fd;               /* descriptor carrying the record lock, or -1 */
    uint32_t store_size;       /* bytes a store may use: a device's size, at most a
                                * store's; 0 if unknown or growing (a file) */
    uint32_t handle_flags;     /* CFH_REGULAR or CFH_DEVICE, plus hints */
    struct cfg_header *header; /* null until the first load */
    char *image;               /* in-memory image of 0x424000 bytes */
    char *cf_last;             /* start of the C line read last */
    char *pf_last;             /* start of the P line read last */
    char *cf_cursor;           /* next byte to read in the current cf copy */
    char *pf_cursor;           /* next byte to read in the current pf copy */
    char *resource;            /* cluster node the handle is bound to, or null */
} cfg_handle;

/* Handles and errors */

/* Opens the store named by the well-known location file.  location must
 * be null.  Returns a new handle, or null (see cfg_error and errno). */
cfg_handle *cfg_open(const char *location);
/* Closes a handle: syncs the store, releases a held lock, frees memory. */
void cfg_close(cfg_handle *handle);
/* Returns the last failure message ("" if none) and stores its severity
 * (0 before any failure, else 1) when severity is not null. */
const char *cfg_error(int *severity);
/* Binds the handle to a cluster node name (copied), or unbinds (null). */
void cfg_resource(cfg_handle *handle, const char *node);
/* Adds hint bits (0 only asks); returns the handle's flags afterwards. */
int cfg_hint(cfg_handle *handle, int hint);
/* Reads (mode 1) or sets (mode 0) the store path kept in the well-known
 * location file.  Returns a static buffer, or null on failure. */
char *cfg_location(const char *path, int mode);

/* Image */

/* Writes the working image back to the store.  Needs the write lock.
 * Returns 1 when the store holds the new state, 0 on failure. */
int cfg_commit(cfg_handle *handle);
/* Rewinds the read cursor of CFG_SECTION_C, CFG_SECTION_P or both. */
void cfg_rewind(cfg_handle *handle, int which);

/* Locking */

/* Takes the read or write lock, waiting for it (not with CFG_LOCK_NOWAIT),
 * and loads the image when needed.  Returns 1 on success, 0 on failure (a
 * signal interrupts). */
int cfg_lock(cfg_handle *handle, int mode);
/* Releases the handle's lock; uncommitted changes are dropped. */
void cfg_unlock(cfg_handle *handle);
/* Tells who holds the lock: returns 1 with mode and holder stored, or 0
 * when nobody does or the question failed. */
int cfg_get_lock(cfg_handle *handle, int *mode, pid_t *pid);
/* Asks the lock daemon to log its lock table. */
void cfg_lockd_stat(void);

/* Process slot table in the lock file */
void cfg_lfinit(void);
int cfg_filelock(int slot, int flags);
int cfg_fileunlock(int slot);
int cfg_readpid(int slot, pid_t *pid);
void cfg_writepid(int slot, pid_t pid);

/* Schema and entries */

/* Appends a declaration "tag.field1.field2..." to section C or P.
 * Needs the write lock.  Returns 1, or -1. */
int cfg_update_parser_config(cfg_handle *handle, const char *spec, int section);
/* Looks up tag.setN or tag.setN.field (P section also tag.field).
 * Returns the field's position (0 for a whole set or an empty field), or
 * -1 with errno ESRCH (no match) or EPERM (no lock). */
int cfg_get_cstring(cfg_handle *handle, const char *key, void *buf, int len);
int cfg_get_pstring(cfg_handle *handle, const char *key, void *buf, int len);
/* Adds (tag), replaces or deletes (tag.setN, value null to delete) or
 * changes one field (tag.setN.field).  Needs the write lock.  Returns 1,
 * or -1 with the entries unchanged. */
int cfg_put_cstring(cfg_handle *handle, const char *key, const char *value, int vlen);
/* Adds (tag) or changes / creates a field (tag.field) in the P section. */
int cfg_put_pstring(cfg_handle *handle, const char *key, const char *value, int vlen);
/* Lists the name=value; pairs of a field: a call with a key starts the
 * listing, calls with a null key continue it.  Returns 1 per pair, -1 at
 * the end or on failure. */
int cfg_get_options(cfg_handle *handle, int section, const char *key, char *name, int name_len,
                    char *value, int value_len);
/* Appends the pair name=value; to a field.  Returns 1, or a negative
 * result with errno set. */
int cfg_put_options(cfg_handle *handle, int section, const char *key, const char *name,
                    const char *value);

/* Cluster */

/* Stores the device group of a device path in buf (empty when none);
 * returns buf, or null. */
char *cfg_dgname(const char *path, char *buf, size_t len);
/* Returns 1 when the device group is local to this node, 0 when not (the
 * owning node's name is then handed over in *node, to be freed), -1 on
 * failure with errno set. */
int cfg_dgname_islocal(const char *dgname, char **node);

#ifdef __cplusplus
}
#endif

#endif /* MERVANE_H */
