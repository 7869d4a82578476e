// filelock/cfg_lock_layout.h - where the library's record locks lie: the store lock
// of a regular store and of a device store, and the slots of the process
// slot table in the lock file.  Shared by the library, the lock daemon and
// mervane holder, which reads them back from /proc/locks.
#ifndef MERVANE_FILELOCK_LAYOUT_H
#define MERVANE_FILELOCK_LAYOUT_H

#include <sys/types.h>

namespace mervane {

// The bytes a record lock covers; len 0 reaches to the end, however long
// the file grows.
struct cfg_lock_range {
    off_t start;
    off_t len;
    bool operator==(const cfg_lock_range &) const = default;
};
// The store lock of a regular store: the whole store file.
constexpr cfg_lock_range CFG_LOCK_WHOLE_FILE{0, 0};
// The store lock of a device store: one byte of the lock file, past every
// slot of the slot table (so the daemon's clients, which hold their slots
// for life, never make it wait), and inside the range of a whole-file lock.
constexpr off_t CFG_DEVICE_LOCK_OFFSET = 0x40000000;
constexpr cfg_lock_range CFG_DEVICE_STORE_RANGE{CFG_DEVICE_LOCK_OFFSET, 1};

// The slot table: one 4-byte word per slot, slot i at byte 4 * i.
constexpr int CFG_SLOT_SIZE = 4;
// A claim tries at most this many slots past the table's size when it
// starts, and never more than CFG_SLOT_WALK_MAX slots in all.
constexpr int CFG_SLOT_WALK_GROWTH = 64;
constexpr int CFG_SLOT_WALK_MAX = 65536;
static_assert(CFG_DEVICE_LOCK_OFFSET >= off_t{CFG_SLOT_WALK_MAX} * CFG_SLOT_SIZE,
              "the device store's lock lies past every slot");

} // namespace mervane

#endif
