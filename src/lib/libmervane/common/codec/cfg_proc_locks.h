// codec/cfg_proc_locks.h - the kernel's table of record locks (/proc/locks)
// and the devices a process holds open (/proc/PID/fd), on Linux: who holds
// or waits for a lock on a file, read by the library (may a lock file be
// replaced), by tarvold (does a client hold its record lock) and by
// mervane holder.
#ifndef MERVANE_CODEC_PROC_LOCKS_H
#define MERVANE_CODEC_PROC_LOCKS_H

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace mervane {

// One line of /proc/locks:
//   "1: POSIX  ADVISORY  WRITE 321 08:02:131 0 EOF"
// and, for a request that waits behind it, "1: -> POSIX ...".  The file is
// named by the major and minor number of its filesystem's device (as the
// kernel names it) and its inode.
struct kernel_record_lock {
    enum class kind { posix, ofd, other } type = kind::other; // other: flock, lease, ...
    bool waiting = false;
    bool write = false;
    pid_t pid = 0; // -1 for an open file description's lock; 0 when not visible here
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
    unsigned long long start = 0;
    unsigned long long end = 0; // inclusive; kToEnd for "EOF"
    static constexpr unsigned long long kToEnd = ~0ull;

    bool covers(unsigned long long offset) const { return start <= offset && offset <= end; }
    bool on(dev_t dev, ino_t ino) const;
};

// Parses one line (without its newline); false for a line of another shape.
bool parse_kernel_record_lock(std::string_view line, kernel_record_lock &out);
// Every line of a table's text that parses.
std::vector<kernel_record_lock> parse_kernel_record_locks(std::string_view table);
// The kernel's table as it is now, read in pieces (it is made afresh for
// each read: a lock that comes or goes between two reads may be missed or
// seen twice); nothing when it cannot be read.
std::optional<std::vector<kernel_record_lock>> kernel_record_locks();

// What stat gives of the file a /proc/PID/fd entry (`name` below `dirfd`)
// leads to, from the attributes the kernel has (AT_STATX_DONT_SYNC): a
// descriptor on a network or user-space filesystem (FUSE) of another user
// must not make the caller wait for that filesystem's answer.  The type,
// bits, owner, group, inode and device numbers are filled in.  False with
// errno when it cannot be asked.
bool stat_descriptor_link(int dirfd, const char *name, struct stat &out);

// A process that holds a POSIX record lock on a file, and the character
// and block devices it holds open.
struct record_lock_holder {
    pid_t pid = 0;
    std::vector<struct stat> devices;
};

// Every process of this pid namespace that holds a POSIX record lock on
// the file (dev, ino) covering `offset`, found by its descriptors: each
// descriptor on the file shows the locks taken through it in its fdinfo,
// read under the file's lock list at once, so no holder that runs all
// through the walk is missed (the global table, read in pieces, can miss
// one).  Nothing when the descriptors of some process cannot be read.
std::optional<std::vector<record_lock_holder>> record_lock_holders(dev_t dev, ino_t ino,
                                                                   unsigned long long offset);

} // namespace mervane

#endif
