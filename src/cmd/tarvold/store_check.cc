// store_check.cc - the client's use of the store, through /proc (Linux).
#include "mervane.h"
#include "store_check.h"
#include "codec/cfg_io.h"

#include "codec/cfg_scoped_fd.h"
#include "filelock/cfg_lock_layout.h"
#include "codec/cfg_paths.h"
#include "codec/cfg_proc_locks.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <cstdlib>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tarvold {

// Compared field by field because timespec has no == of its own. ctime is in the set because a
// program can put mtime back after a rewrite, but cannot set ctime to a chosen value.
bool store_location::stamp::operator==(const stamp &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
}

void store_location::read_location_file() {
    // The library's own reading: the same path the clients open.
    const char *text = cfg_location(nullptr, 1);
    // A failed read leaves path_ as it was, so current() goes on with the path read before.
    if (text == nullptr) {
        trouble_ = std::string("cannot read the location file ") + mervane::paths::location_file() +
                   ": " + std::strerror(errno);
        return;
    }
    // A text without a newline is taken whole, as find() then gives npos. One that begins with a
    // newline gives an empty path, which current() treats as naming no store.
    std::string_view path(text);
    // Up to the first newline, which an editor puts at the end.
    path = path.substr(0, path.find('\n'));
    path_ = std::string(path);
}

std::optional<file_id> store_location::current() {
    struct stat st {};
    if (::stat(mervane::paths::location_file(), &st) != 0) {
        trouble_ = std::string("cannot read the location file ") + mervane::paths::location_file() +
                   ": " + std::strerror(errno);
        // Without a stamp the next successful stat leads to a fresh read, even if the file comes
        // back with the same inode and times.
        location_stamp_.reset();
        return store_;
    }
    const stamp now{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    // A file rewritten in place within the resolution of its time stamps
    // keeps them: a file changed in the last seconds is read every time.
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    // Whole seconds are compared: a ctime of 100 is recent at 102 and no longer at 103. A ctime
    // ahead of the wall clock gives a negative difference and counts as recent too.
    const bool recent = wall.tv_sec - st.st_ctim.tv_sec < 3;
    if (!location_stamp_ || !(*location_stamp_ == now) || recent) {
        // The stamp comes from the stat made before the read. A change that falls between the two
        // shows as a different stamp at the next call, and the file is read again.
        location_stamp_ = now;
        read_location_file();
    }
    if (path_.empty()) {
        // A reason just set by read_location_file() says more than this one, so it is kept.
        if (trouble_.empty())
            trouble_ = std::string("the location file ") + mervane::paths::location_file() +
                       " names no store";
        return store_;
    }
    if (::stat(path_.c_str(), &st) != 0) {
        trouble_ = "cannot find the store " + path_ + ": " + std::strerror(errno);
        return store_;
    }
    const file_id found{st.st_dev, st.st_ino};
    // The first store found moves the generation from 0 to 1. device_ changes together with
    // store_, so it goes on describing the last known store while the path cannot be looked at.
    if (!store_ || !(*store_ == found)) {
        store_ = found;
        device_ = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
        ++generation_;
    }
    trouble_.clear();
    return store_;
}

namespace {

// Device and inode must both match, since inode numbers repeat from one filesystem to another.
bool link_is(int dirfd, const char *name, const file_id &file) {
    struct stat st {};
    // Follows the descriptor's link to the open file itself, never waiting
    // for the answer of the filesystem a client's other descriptors are on.
    return mervane::stat_descriptor_link(dirfd, name, st) && st.st_dev == file.dev &&
           st.st_ino == file.ino;
}

// A number after the key of an fdinfo line, blanks before it, nothing else
// after it.
template <class T> std::optional<T> fdinfo_number(std::string_view value, int base) {
    // from_chars does not skip blanks itself, so they are taken off first.
    while (!value.empty() && (value.front() == '\t' || value.front() == ' '))
        value.remove_prefix(1);
    T number{};
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number, base);
    // An empty value, a number too large for T and trailing characters all give nothing. In base
    // 8, "0100002" gives 32770, while "0100008" stops at the 8 and is refused.
    if (ec != std::errc{} || end == value.data() || end != value.data() + value.size())
        return std::nullopt;
    return number;
}

// The open flags of a process's descriptor, from /proc/PID/fdinfo/FD, when
// that descriptor is still on a file with the inode number of `file` (it
// may have been replaced since its link was looked at).
std::optional<unsigned> descriptor_flags(pid_t pid, int fd, const file_id &file) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd);
    const mervane::scoped_fd info(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (info.get() < 0)
        return std::nullopt;
    char buf[512];
    ssize_t n = mervane::retry_on_eintr([&] { return ::read(info.get(), buf, sizeof buf); });
    if (n <= 0)
        return std::nullopt;
    // A line cut at the end of the buffer is left out.
    std::string_view text(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) == sizeof buf)
        text = text.substr(0, text.rfind('\n') + 1);
    const std::optional<fdinfo_fields> fields = parse_fdinfo(text);
    // Where there is no inode line, the flags are accepted on the strength of the link check the
    // caller made before.
    if (!fields || (fields->ino && *fields->ino != file.ino))
        return std::nullopt;
    return fields->flags;
}

// Whether descriptor `name` of the process (its /proc/PID/fd entry, below
// `dirfd`) is on the file and, with `need`, can take that record lock.
bool descriptor_serves(pid_t pid, int dirfd, const char *name, const file_id &file,
                       std::optional<lock_mode> need) {
    // The link is compared first, so fdinfo is opened just for descriptors already found to be on
    // the file.
    if (!link_is(dirfd, name, file))
        return false;
    if (!need)
        return true;
    const std::optional<unsigned> flags = descriptor_flags(pid, std::atoi(name), file);
    // Flags that cannot be read count as a refusal, for instance when the descriptor was closed in
    // the meantime.
    return flags && flags_take_record_lock(*flags, *need);
}

} // namespace

std::optional<fdinfo_fields> parse_fdinfo(std::string_view text) {
    std::optional<unsigned> flags;
    std::optional<unsigned long long> ino;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        // The last line may lack its newline. npos + 1 would wrap to 0, remove nothing and leave
        // the loop running for ever.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.starts_with("flags:")) {
            flags = fdinfo_number<unsigned>(line.substr(6), 8);
            if (!flags)
                return std::nullopt;
        } else if (line.starts_with("ino:")) {
            ino = fdinfo_number<unsigned long long>(line.substr(4), 10);
            if (!ino)
                return std::nullopt;
        }
    }
    if (!flags)
        return std::nullopt;
    return fdinfo_fields{*flags, ino};
}

bool flags_take_record_lock(unsigned flags, lock_mode mode) {
    // This test must come before the access mode: an O_PATH descriptor has 0 in those bits, which
    // is the value of O_RDONLY.
    if ((flags & O_PATH) != 0)
        return false;
    // The access mode is a small number, not a set of bits: O_RDONLY is 0 and cannot be tested
    // with a mask of its own. Flags of octal 0100002 leave 2, O_RDWR, which serves both modes.
    const unsigned access = flags & O_ACCMODE;
    return mode == lock_mode::read ? access == O_RDONLY || access == O_RDWR
                                   : access == O_WRONLY || access == O_RDWR;
}

int process_fd_on(pid_t pid, const file_id &file, int hint, std::optional<lock_mode> need) {
    if (pid <= 0)
        return -1;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (hint >= 0 &&
        descriptor_serves(pid, AT_FDCWD, (dir + "/" + std::to_string(hint)).c_str(), file, need))
        return hint;
    // A process that has ended and a directory the daemon may not read both end as -1, the same
    // answer as for a process without the file.
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    int found = -1;
    while (found < 0) {
        const dirent *e = ::readdir(d);
        if (e == nullptr)
            break;
        // Skips "." and ".."; the other entries are named by descriptor numbers.
        if (e->d_name[0] == '.')
            continue;
        if (descriptor_serves(pid, ::dirfd(d), e->d_name, file, need))
            found = std::atoi(e->d_name);
    }
    ::closedir(d);
    return found;
}

bool store_access::refused_recently(pid_t pid, unsigned long long start_time,
                                    clock::time_point now) const {
    // A negative fd marks an entry as a refusal, and the start time keeps it from being applied to
    // a later process with the same pid. A refusal made at time t stands at t + 499 ms and has
    // lapsed at t + 500 ms.
    const auto it = known_.find(pid);
    return it != known_.end() && it->second.start_time == start_time && it->second.fd < 0 &&
           now - it->second.refused_at < kRefusalMemory;
}

bool store_access::find_descriptor(known &k, pid_t pid, const lock_need &need) {
    // The result is stored even when it is -1, so callers choose whether k is the remembered entry
    // or a copy of it.
    k.fd = process_fd_on(pid, need.store, k.fd, need.mode);
    return k.fd >= 0;
}

bool store_access::still_holds(pid_t pid, unsigned long long start_time, const lock_need &need,
                               unsigned generation) {
    auto it = known_.find(pid);
    const bool same = it != known_.end() && it->second.start_time == start_time &&
                      it->second.generation == generation;
    // The search works on a copy. A -1 written into the map would read as a refusal in
    // holds_store() and refused_recently().
    known look = same ? it->second : known{};
    const bool holds = find_descriptor(look, pid, need);
    if (same && holds)
        it->second = look;
    return holds;
}

bool store_access::holds_store(pid_t pid, unsigned long long start_time, const lock_need &need,
                               unsigned generation, clock::time_point now) {
    auto it = known_.find(pid);
    if (it != known_.end() &&
        (it->second.start_time != start_time || it->second.generation != generation)) {
        // Another start time means the pid now belongs to another process, and another generation
        // means the descriptor or refusal was learnt about another store.
        known_.erase(it);
        it = known_.end();
    }
    if (it != known_.end() && it->second.fd < 0 && now - it->second.refused_at < kRefusalMemory)
        return false;
    if (it == known_.end()) {
        // A full table is emptied whole. The loss is bounded: descriptors are searched for again,
        // and processes refused a moment ago get a new look.
        if (known_.size() >= kMaxKnown)
            known_.clear();
        it = known_.emplace(pid, known{start_time, generation, -1, {}}).first;
    }
    const bool holds = find_descriptor(it->second, pid, need);
    // Sets the time that goes with the -1 just stored in fd. A lapsed refusal that fails again
    // starts a new period here.
    if (!holds)
        it->second.refused_at = now;
    return holds;
}

namespace {

bool is_slot_lock(const mervane::kernel_record_lock &l) {
    constexpr unsigned long long kSlot = mervane::CFG_SLOT_SIZE;
    constexpr unsigned long long kTableEnd = kSlot * mervane::CFG_SLOT_WALK_MAX;
    // With slots of four bytes, a lock on bytes 8 to 11 is a slot lock; 8 to 15 and 9 to 12 are
    // not, nor is a lock that starts at or beyond the table's end.
    return l.start % kSlot == 0 && l.end == l.start + kSlot - 1 && l.start < kTableEnd;
}

} // namespace

std::optional<std::vector<record_lock_state>>
record_lock_states(const file_id &file, const std::vector<pid_t> &pids, bool skip_slots) {
    std::vector<record_lock_state> states(pids.size(), record_lock_state::none);
    const auto locks = mervane::kernel_record_locks();
    // An unreadable lock list must stay distinct from a list without locks, which would give none
    // for every process.
    if (!locks)
        return std::nullopt;
    for (const mervane::kernel_record_lock &l : *locks) {
        if (l.type != mervane::kernel_record_lock::kind::posix || !l.on(file.dev, file.ino))
            continue;
        if (skip_slots && is_slot_lock(l))
            continue;
        // There is no break after a match, so a pid given twice gets its state at both places.
        for (size_t i = 0; i < pids.size(); ++i) {
            if (pids[i] != l.pid)
                continue;
            // Held wins over waiting in whatever order the kernel lists them: it overwrites
            // waiting, while waiting replaces none alone.
            if (!l.waiting)
                states[i] = record_lock_state::held;
            else if (states[i] == record_lock_state::none)
                states[i] = record_lock_state::waiting;
        }
    }
    return states;
}

} // namespace tarvold
