// filelock/cfg_lockdlck.h - the process slot table in the lock file: each client of
// the lock daemon claims a slot, writes its pid there and holds the slot's
// record lock for its life, so that the daemon can tell which clients
// still run.  The table's primitives are exported (mervane.h); this is the
// claim and its state.
#ifndef MERVANE_FILELOCK_LOCK_FILE_H
#define MERVANE_FILELOCK_LOCK_FILE_H

#include "filelock/cfg_lock_layout.h"

#include <sys/stat.h>
#include <sys/types.h>

namespace mervane {

// The process's descriptors of the lock file, opened by cfg_slot_table_open
// (or by the first lock of a device store) and never closed: closing any
// descriptor of the file would drop the slot lock and the device stores'
// locks.
struct cfg_lock_file_descriptors {
    int fd = -1;        // read-write (read-only where the user may only read
                        // it); every lock, size query, read and write
    int append_fd = -1; // append mode; only to append zero words
};
// The process's record (defined in filelock/cfg_lockdlck.cc).
cfg_lock_file_descriptors &cfg_lock_file_fds();

// Opens the lock file safely: never through a symbolic link, close-on-exec,
// and only when it is a regular file with no other name (not a hard link).
// Read-write, created when missing (with the owner, group and permission
// bits of `store` when given, else 0644), or read-only where read-write is
// refused.  Returns the descriptor, or -1 with errno set (ELOOP for a
// symbolic link, EINVAL for a file that is not regular, EMLINK for a file
// with more than one link).
int cfg_open_lock_file(const struct stat *store);

// How a store's users judge a file at the lock file's path: `trusted`
// whether they may lock in it, `trusted_by_user_of` whether a process that
// holds `device` open may be a user of a store there who trusts it (and
// may hold its lock in it now).
struct lock_file_rules {
    bool (*trusted)(const struct stat &lock_file, const struct stat &store);
    bool (*trusted_by_user_of)(const struct stat &lock_file, const struct stat &device);
};

// Replaces the file at the lock file's path, when rules.trusted says the
// store's users must not trust what stands there, by a new file that
// follows the store as a created one does: made with O_EXCL in the same
// directory and exchanged with the name (renameat2 RENAME_EXCHANGE) while
// it holds a write lock on the device stores' byte, so that a locker that
// opens it in a moment it stands there in vain waits and then finds it is
// not the lock file.  Replacements of the store's lock file take turns
// under a write lock on the store's device node (store_fd, open for
// writing).  A regular file of one name may be trusted by the users of
// another device store: it is replaced only while none of them holds a
// store lock in it, that is while every holder (from the kernel's lock
// table) is a process that holds open no device whose users could trust
// the file (rules.trusted_by_user_of), and it is put back when such a
// holder shows up in it by the time it is out of the way.
// Returns the new file's descriptor, or -1 with errno: EAGAIN when the name
// now holds a file to trust or the holders changed meanwhile (look again),
// EBUSY when a store lock is held in the name's file by a process that may
// trust it (or whose descriptors cannot be seen), EPERM when this user may
// not take the name's file away (a sticky directory).
int cfg_replace_lock_file(int store_fd, const struct stat &store, const lock_file_rules &rules);
// Whether cfg_lock_file_fds().fd is still the file at the lock file's path.
bool cfg_lock_file_current();
// Makes fd (-1: none) the process's lock file descriptor in place of the
// one open, which is closed; a slot claimed there is claimed again in the
// new file.  False, changing nothing, while another handle's lock lies on
// the file in use.
bool cfg_adopt_lock_file(int fd);

// The slot table's primitives, exported through the C interface as
// cfg_lfinit, cfg_filelock, cfg_fileunlock, cfg_readpid and cfg_writepid.
// cfg_slot_table_open opens the lock file's two descriptors where they are
// not open yet.  cfg_slot_lock returns 1 when this process holds the
// slot's lock, 0 when another process holds it, -1 when the slot lies past
// the end of the file without CFG_SLOT_APPEND or the lock file cannot be
// used (errno).  The pid reads and writes are positioned.
void cfg_slot_table_open();
int cfg_slot_lock(int slot, int flags);
int cfg_slot_unlock(int slot);
int cfg_slot_read_pid(int slot, pid_t *pid);
void cfg_slot_write_pid(int slot, pid_t pid);

// Claims a free slot for this process.
void cfg_enterpid();
// Frees the slot this process claimed (its word set to 0, its lock
// released), once the daemon it was a client of has gone: a whole-file lock
// of the lock file (which a process may take for a device store) would
// otherwise wait for this process to end.
void cfg_leave_slot();

} // namespace mervane

#endif
