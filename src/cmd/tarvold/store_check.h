// store_check.h - what the lock daemon learns about a client's use of the
// store from /proc: whether it holds the store open, and whether it holds
// (or waits for) a record lock on it.
//
// The daemon grants a lock only to a process that holds the store open in a
// mode that could take the record lock of that lock: a process that may not
// open the store so could not take its record lock either, and must not
// take the daemon's lock in its place.
#ifndef TARVOLD_STORE_CHECK_H
#define TARVOLD_STORE_CHECK_H

#include "lock_table.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace tarvold {

// A file by device and inode.
struct file_id {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const file_id &) const = default;
};

// The store that the location file names, followed as that file changes.
// The location file is read the way the library reads it (cfg_location), so
// the daemon and its clients agree on the path.
class store_location {
  public:
    // The store as it stands now: the location file is looked at (one
    // status call) and read again when it changed (or may have: when it
    // changed in the last seconds); the store path is looked at every time.  When the location file
    // or the store cannot be read, the store last known stays (the clients that opened it still
    // hold it); nothing when none was ever known.
    std::optional<file_id> current();
    // The path last read from the location file ("" when none).
    const std::string &path() const { return path_; }
    // Whether the store last found is a device (its record locks then lie
    // in the lock file).
    bool is_device() const { return device_; }
    // Grows each time the store found changes, so that what was learnt
    // about the clients for another store is not taken for this one.
    unsigned generation() const { return generation_; }
    // Why no store is known, for the log ("" when one is).
    const std::string &trouble() const { return trouble_; }

  private:
    struct stamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        timespec mtime{}, ctime{};
        bool operator==(const stamp &o) const;
    };
    void read_location_file();

    std::optional<stamp> location_stamp_;
    std::string path_;
    std::optional<file_id> store_;
    bool device_ = false;
    unsigned generation_ = 0;
    std::string trouble_;
};

// What /proc/PID/fdinfo/FD tells of a descriptor: its open flags (octal
// "flags:" line) and, where the kernel shows it, the inode number of its
// file ("ino:" line).  Nothing without a well-formed flags line, or with a
// malformed inode number.
struct fdinfo_fields {
    unsigned flags = 0;
    std::optional<unsigned long long> ino;
};
std::optional<fdinfo_fields> parse_fdinfo(std::string_view text);

// Whether a descriptor opened with these flags (as /proc/PID/fdinfo shows
// them) can take a record lock of the mode: O_PATH none, O_RDONLY only a
// read lock, O_WRONLY only a write lock, O_RDWR both.
bool flags_take_record_lock(unsigned flags, lock_mode mode);

// The descriptor number under which the process holds the file open (a
// link in /proc/PID/fd whose target is that file), or -1.  `hint`, a number
// found earlier, is looked at first.  With `need`, only a descriptor that
// can take a record lock of that mode counts.
int process_fd_on(pid_t pid, const file_id &file, int hint = -1,
                  std::optional<lock_mode> need = std::nullopt);

// What a process must hold for a lock of `mode`: the store open in a mode
// that can take that record lock.  For a device store, whose record locks
// lie in the lock file, that is the device's descriptor too: its mode is
// what its user may do with the store, which the lock file's bits follow
// (and the lock file may be replaced while a client waits for a grant).
struct lock_need {
    file_id store;
    lock_mode mode = lock_mode::read;
};

// Per client process: does it hold what a lock needs (lock_need)?  The
// descriptor found is remembered per process (id and start time), so a
// later request costs a status call on its link and a read of its fdinfo; a refusal is remembered
// for a short while, so that requests sent as fast as a socket takes them cost little.
class store_access {
  public:
    using clock = std::chrono::steady_clock;
    // How long a refusal stands before the process is looked at again.
    static constexpr std::chrono::milliseconds kRefusalMemory{500};

    bool holds_store(pid_t pid, unsigned long long start_time, const lock_need &need,
                     unsigned generation, clock::time_point now);
    // Whether a process let in before still holds what its lock needs,
    // looked at now; a refusal is not remembered.
    bool still_holds(pid_t pid, unsigned long long start_time, const lock_need &need,
                     unsigned generation);
    // Whether the process was refused a moment ago (whatever the store was
    // then): answered without a look at the location file or /proc.
    bool refused_recently(pid_t pid, unsigned long long start_time, clock::time_point now) const;
    void forget(pid_t pid) { known_.erase(pid); }

  private:
    struct known {
        unsigned long long start_time = 0;
        unsigned generation = 0;
        int fd = -1; // the store's descriptor, -1 when refused
        clock::time_point refused_at{};
    };
    // Looks for the store's descriptor, the remembered one first.
    bool find_descriptor(known &k, pid_t pid, const lock_need &need);
    static constexpr size_t kMaxKnown = 16384;
    std::unordered_map<pid_t, known> known_;
};

// What /proc/locks shows of a process's record locks on a file.
enum class record_lock_state { none, held, waiting };

// The record-lock state of each of the processes on the file, from one
// reading of /proc/locks (processes not given read as none).  With
// `skip_slots`, the slot locks of the lock file's process table (four
// aligned bytes within the table) do not count.  Nothing when /proc/locks
// cannot be read.
std::optional<std::vector<record_lock_state>>
record_lock_states(const file_id &file, const std::vector<pid_t> &pids, bool skip_slots);

} // namespace tarvold

#endif
