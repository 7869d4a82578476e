// codec/cfg_proc_locks.cc - the kernel's record lock table and a process's
// open devices, from /proc.
#include "codec/cfg_proc_locks.h"

#include "codec/cfg_io.h"
#include "codec/cfg_scoped_fd.h"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace mervane {
namespace {

// The next word of `rest` (runs of spaces between words), taken off it.
std::string_view next_word(std::string_view &rest) {
    const size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(begin);
    // The last word has no space after it, so find gives npos, and the cap at the size takes the
    // rest of the text.
    const size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
}

// A whole word as a number in the given base.
template <class T> bool word_number(std::string_view word, T &out, int base = 10) {
    if (word.empty())
        return false;
    // from_chars skips no blanks and stops at the first character it cannot use. Requiring it to
    // stop at the end of the word refuses "12x", which would otherwise pass as 12.
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out, base);
    return ec == std::errc() && end == word.data() + word.size();
}

// "MAJ:MIN:INODE", the first two in hexadecimal.
bool parse_file_name(std::string_view word, kernel_record_lock &out) {
    const size_t first = word.find(':');
    if (first == std::string_view::npos)
        return false;
    const size_t second = word.find(':', first + 1);
    if (second == std::string_view::npos)
        return false;
    // "08:02:5678" gives major 8, minor 2, inode 5678, and "fd:00:12" gives major 253. A failure
    // in a later part leaves the earlier ones already stored, so the caller passes a scratch
    // record.
    return word_number(word.substr(0, first), out.major, 16) &&
           word_number(word.substr(first + 1, second - first - 1), out.minor, 16) &&
           word_number(word.substr(second + 1), out.inode);
}

} // namespace

// Inode numbers are unique only within one device, so the device must match too. The leading ::
// reaches the system's split of dev_t rather than the members of the same names.
bool kernel_record_lock::on(dev_t dev, ino_t ino) const {
    return major == ::major(dev) && minor == ::minor(dev) && inode == ino;
}

// Takes the line word by word into a local record and copies it to `out` only at the end, so a
// refused line leaves `out` as it was. "1: POSIX ADVISORY WRITE 812 08:02:5678 0 EOF" gives a
// write lock of pid 812 from byte 0 to the end of the file.
bool parse_kernel_record_lock(std::string_view line, kernel_record_lock &out) {
    // "N:" first: the lock's number in the table.
    const size_t colon = line.find(':');
    unsigned long long number = 0;
    if (colon == std::string_view::npos || !word_number(line.substr(0, colon), number))
        return false;
    std::string_view rest = line.substr(colon + 1);
    kernel_record_lock l;
    std::string_view word = next_word(rest);
    // A request still blocked behind a lock has "->" before its type; the remaining words keep
    // their places.
    if (word == "->") {
        l.waiting = true;
        word = next_word(rest);
    }
    // An unfamiliar type is kept as `other` rather than refused, so callers must look at the type
    // before relying on the lock.
    l.type = word == "POSIX"    ? kernel_record_lock::kind::posix
             : word == "OFDLCK" ? kernel_record_lock::kind::ofd
                                : kernel_record_lock::kind::other;
    if (word.empty() || next_word(rest).empty()) // ADVISORY or MANDATORY
        return false;
    word = next_word(rest);
    if (word != "READ" && word != "WRITE" && word != "UNLCK")
        return false;
    l.write = word == "WRITE";
    // The || chain takes pid, file and start in that order, as each next_word call moves `rest`
    // on. A bad word yields an empty end word, which the number check below refuses.
    const std::string_view end_word = [&] {
        const std::string_view pid = next_word(rest);
        if (!word_number(pid, l.pid) || !parse_file_name(next_word(rest), l) ||
            !word_number(next_word(rest), l.start))
            return std::string_view();
        return next_word(rest);
    }();
    // The end is the last byte covered, not one past it, so an end equal to the start is a lock of
    // one byte.
    if (end_word == "EOF")
        l.end = kernel_record_lock::kToEnd;
    else if (!word_number(end_word, l.end) || l.end < l.start)
        return false;
    if (!next_word(rest).empty())
        return false;
    out = l;
    return true;
}

std::vector<kernel_record_lock> parse_kernel_record_locks(std::string_view table) {
    std::vector<kernel_record_lock> locks;
    while (!table.empty()) {
        // Text without a final newline still yields its last line, and the capped step past the
        // newline then empties the table and ends the loop.
        const size_t eol = std::min(table.find('\n'), table.size());
        kernel_record_lock l;
        if (parse_kernel_record_lock(table.substr(0, eol), l))
            locks.push_back(l);
        table.remove_prefix(std::min(eol + 1, table.size()));
    }
    return locks;
}

std::optional<std::vector<kernel_record_lock>> kernel_record_locks() {
    // The kernel makes the table afresh for each read, a page or so at a
    // time, whatever the size asked for.
    const scoped_fd fd(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
    std::string text;
    // A table read only in part counts as a failure, so an empty list means that no line parsed as
    // a lock, never that the read broke off.
    if (fd.get() < 0 || !read_to_end(fd.get(), text))
        return std::nullopt;
    return parse_kernel_record_locks(text);
}

bool stat_descriptor_link(int dirfd, const char *name, struct stat &out) {
    struct statx sx {};
    constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO;
    // Without AT_SYMLINK_NOFOLLOW the call describes the open file behind the link, not the link
    // itself. AT_STATX_DONT_SYNC accepts cached attributes, so a network file system need not ask
    // its server.
    if (::statx(dirfd, name, AT_STATX_DONT_SYNC, kWanted, &sx) != 0)
        return false;
    out = {};
    out.st_mode = sx.stx_mode;
    out.st_uid = sx.stx_uid;
    out.st_gid = sx.stx_gid;
    out.st_ino = sx.stx_ino;
    out.st_dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out.st_rdev = ::makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    out.st_nlink = sx.stx_nlink;
    return true;
}

namespace {

// Whether the fdinfo text shows a POSIX lock covering `offset` ("lock:\t"
// and a line of the lock table's shape).
bool fdinfo_shows_lock_at(std::string_view text, unsigned long long offset) {
    constexpr std::string_view kKey = "lock:";
    // The "lock:" lines are gathered without their key into text shaped like the lock table, so
    // one parser serves both sources. The text is a temporary that lasts through the parse; the
    // loop runs over the returned vector.
    for (const kernel_record_lock &l : parse_kernel_record_locks([&] {
             std::string lines;
             while (!text.empty()) {
                 const size_t eol = std::min(text.find('\n'), text.size());
                 std::string_view line = text.substr(0, eol);
                 text.remove_prefix(std::min(eol + 1, text.size()));
                 if (!line.starts_with(kKey))
                     continue;
                 line.remove_prefix(kKey.size());
                 // next_word skips spaces only, so a tab left in front would make the lock number
                 // unreadable and lose the line.
                 lines.append(line.substr(std::min(line.find_first_not_of(" \t"), line.size())));
                 lines += '\n';
             }
             return lines;
         }()))
        if (l.type == kernel_record_lock::kind::posix && !l.waiting && l.covers(offset))
            return true;
    return false;
}

// A small /proc file read whole; empty when it cannot be read.
std::string read_small_proc_file(const std::string &path) {
    const scoped_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (fd.get() >= 0)
        (void)read_to_end(fd.get(), text);
    return text;
}

enum class process_walk { done, gone, unreadable };

// Walks one process's descriptors: its devices into `holder`, and whether
// one on the file holds a lock covering `offset`.
process_walk walk_descriptors(pid_t pid, dev_t dev, ino_t ino, unsigned long long offset,
                              record_lock_holder &holder, bool &holds) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::unique_ptr<DIR, int (*)(DIR *)> fds(::opendir((proc + "/fd").c_str()), ::closedir);
    // A process that ended since /proc was listed is no error, whereas any other failure, such as
    // a refused permission, leaves its locks unknown.
    if (fds == nullptr)
        return errno == ENOENT || errno == ESRCH ? process_walk::gone : process_walk::unreadable;
    holder.pid = pid;
    while (const dirent *e = ::readdir(fds.get())) {
        if (e->d_name[0] == '.')
            continue;
        struct stat st {};
        if (!stat_descriptor_link(::dirfd(fds.get()), e->d_name, st))
            continue; // closed meanwhile
        // Devices are gathered before it is known whether the process holds the lock, as the
        // locked file's descriptor may come after them; the caller discards the holder if it does
        // not.
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            holder.devices.push_back(st);
        // The fdinfo file is read only for descriptors on the wanted file, and no more once one
        // shows the lock. The walk still goes on, to complete the device list.
        if (!holds && st.st_dev == dev && st.st_ino == ino)
            holds =
                fdinfo_shows_lock_at(read_small_proc_file(proc + "/fdinfo/" + e->d_name), offset);
    }
    return process_walk::done;
}

} // namespace

// Visits each numbered directory in /proc and keeps the processes whose own descriptors show a
// granted POSIX lock on the byte at `offset`. An empty list means no holder was found; nullopt
// means the question could not be answered.
std::optional<std::vector<record_lock_holder>> record_lock_holders(dev_t dev, ino_t ino,
                                                                   unsigned long long offset) {
    const std::unique_ptr<DIR, int (*)(DIR *)> proc(::opendir("/proc"), ::closedir);
    if (proc == nullptr)
        return std::nullopt;
    std::vector<record_lock_holder> holders;
    while (const dirent *e = ::readdir(proc.get())) {
        pid_t pid = 0;
        // Entries such as "self" or "." are not whole numbers and are passed over.
        if (!word_number(std::string_view(e->d_name), pid) || pid <= 0)
            continue;
        record_lock_holder holder;
        bool holds = false;
        const process_walk walk = walk_descriptors(pid, dev, ino, offset, holder, holds);
        // One unreadable process spoils the whole answer, since it might be the holder and a
        // shorter list would hide that.
        if (walk == process_walk::unreadable)
            return std::nullopt;
        if (walk == process_walk::done && holds)
            holders.push_back(std::move(holder));
    }
    return holders;
}

} // namespace mervane
