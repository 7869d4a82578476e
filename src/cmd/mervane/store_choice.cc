// store_choice.cc - a store of the caller's choice, seen through a private
// mount namespace in which the location file names it (see store_choice.h).
//
// The mounts are made with the kernel's mount descriptors (fsopen, fsmount,
// open_tree, move_mount): a tmpfs that no path reaches is filled with the
// small files first and then placed, so no scratch directory is needed.
#include "store_choice.h"

#include "command.h"
#include "codec/cfg_io.h"
#include "codec/cfg_paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef FSOPEN_CLOEXEC
#define FSOPEN_CLOEXEC 0x00000001
#endif
#ifndef FSMOUNT_CLOEXEC
#define FSMOUNT_CLOEXEC 0x00000001
#endif
#ifndef FSCONFIG_SET_STRING
#define FSCONFIG_SET_STRING 1
#endif
#ifndef FSCONFIG_CMD_CREATE
#define FSCONFIG_CMD_CREATE 6
#endif
#ifndef OPEN_TREE_CLONE
#define OPEN_TREE_CLONE 1
#endif
#ifndef MOVE_MOUNT_F_EMPTY_PATH
#define MOVE_MOUNT_F_EMPTY_PATH 0x00000004
#endif
#ifndef MOVE_MOUNT_T_SYMLINKS
#define MOVE_MOUNT_T_SYMLINKS 0x00000010
#endif

namespace mervane::cmd {
namespace {

std::string chosen;     // the absolute PATH, once chosen
int store_path_fd = -1; // PATH, kept open for the life of the process

[[noreturn]] void refuse(const std::string &what) {
    fail(EXIT_FAILURE_OTHER, "--store: cannot give this process its own view of the location "
                             "file (" +
                                 what + ": " + std::strerror(errno) + ")");
}

// A descriptor that owns itself.
struct fd_owner {
    int fd;
    explicit fd_owner(int f) : fd(f) {}
    ~fd_owner() {
        if (fd >= 0)
            ::close(fd);
    }
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
};

int sys_fsopen(const char *fs) {
    return static_cast<int>(::syscall(SYS_fsopen, fs, FSOPEN_CLOEXEC));
}
int sys_fsconfig_create(int fd) {
    if (::syscall(SYS_fsconfig, fd, FSCONFIG_SET_STRING, "mode", "0755", 0) != 0)
        return -1;
    return static_cast<int>(::syscall(SYS_fsconfig, fd, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0));
}
int sys_fsmount(int fd) { return static_cast<int>(::syscall(SYS_fsmount, fd, FSMOUNT_CLOEXEC, 0)); }
int sys_open_tree(int dirfd, const char *path) {
    return static_cast<int>(::syscall(SYS_open_tree, dirfd, path, OPEN_TREE_CLONE | O_CLOEXEC));
}
int sys_move_mount(int from, const char *to, unsigned flags) {
    return static_cast<int>(
        ::syscall(SYS_move_mount, from, "", AT_FDCWD, to, MOVE_MOUNT_F_EMPTY_PATH | flags));
}

bool write_text(const char *file, std::string_view text) {
    fd_owner fd(::open(file, O_WRONLY | O_CLOEXEC));
    return fd.fd >= 0 &&
           ::write(fd.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// A private mount namespace: as root, only that; otherwise (or where root
// lacks the privilege, in a container) a user namespace too, in which the
// caller keeps exactly its own uid and gid.  Mount events never travel
// back to the host.
void enter_private_mount_namespace() {
    if (::unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            refuse("unshare");
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map",
                        std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map",
                        std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            refuse("user namespace map");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        refuse("mount");
}

void create_file(int dirfd, const std::string &name, std::string_view content, mode_t mode) {
    fd_owner fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.fd < 0 || !mervane::write_whole(fd.fd, content))
        refuse("tmpfs file");
}

// Places a file of the tmpfs over an existing file.
void cover_file(int tmpfs, const std::string &name, const std::string &target, unsigned flags) {
    fd_owner tree(sys_open_tree(tmpfs, name.c_str()));
    if (tree.fd < 0)
        refuse("open_tree");
    if (sys_move_mount(tree.fd, target.c_str(), flags) != 0)
        refuse("move_mount " + target);
}

// The deepest directory on the way to `path` that exists, and the names
// below it that do not.
std::filesystem::path existing_ancestor(std::filesystem::path dir,
                                        std::vector<std::string> &missing) {
    struct stat st {};
    while (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        missing.insert(missing.begin(), dir.filename().string());
        dir = dir.parent_path();
    }
    return dir;
}

// Where the host has no lock file, a device store's lock makes one there,
// this user's, with the device's bits (0666 for /dev/null): a file left
// behind that the host's users of device stores must not trust.  The lock
// must lie in the host's file all the same, or this process and the other
// lockers of the device would not keep each other out.  So the file made
// while this process ran is removed when it ends: under a write lock of the
// whole file (no slot and no store lock is then held in it by anyone else)
// and only while its name still names it.  A process that opened it
// meanwhile finds, once it has its first lock, that the name no longer
// gives its file, and takes its lock again in a new one.
void remove_lock_file_made_here() {
    const std::string lock_file = paths::lock_file();
    fd_owner fd(::open(lock_file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat open_file {};
    if (fd.fd < 0 || ::fstat(fd.fd, &open_file) != 0 || !S_ISREG(open_file.st_mode) ||
        open_file.st_uid != ::geteuid() || open_file.st_nlink != 1)
        return;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd.fd, F_SETLK, &whole) != 0)
        return; // in use by another process: it stays, as the host's lock file
    struct stat at_path {};
    if (::lstat(lock_file.c_str(), &at_path) == 0 && at_path.st_dev == open_file.st_dev &&
        at_path.st_ino == open_file.st_ino)
        (void)::unlink(lock_file.c_str());
}

void note_missing_lock_file() {
    struct stat st {};
    if (::lstat(paths::lock_file(), &st) == 0 || errno != ENOENT)
        return;
    std::atexit(remove_lock_file_made_here);
}

void show_location(const std::string &content) {
    const std::string location = paths::location_file();
    const std::string pid_file = paths::lockd_pid_file();

    fd_owner fs(sys_fsopen("tmpfs"));
    if (fs.fd < 0 || sys_fsconfig_create(fs.fd) != 0)
        refuse("tmpfs");
    fd_owner tmpfs(sys_fsmount(fs.fd));
    if (tmpfs.fd < 0)
        refuse("fsmount");

    // No daemon: an empty pid file names no process.
    struct stat st {};
    if (::lstat(pid_file.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        create_file(tmpfs.fd, "no-daemon", "", 0644);
        cover_file(tmpfs.fd, "no-daemon", pid_file, 0);
    }

    if (::stat(location.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        create_file(tmpfs.fd, "location", content, 0644);
        cover_file(tmpfs.fd, "location", location, MOVE_MOUNT_T_SYMLINKS);
        return;
    }
    // No location file to cover: the tmpfs takes the place of the deepest
    // directory that exists on the way to it, holding the directories below
    // and the file.  What that directory held is out of sight for this
    // process only; the store is reached through its descriptor.
    const std::filesystem::path file(location);
    std::vector<std::string> missing;
    const std::filesystem::path ancestor = existing_ancestor(file.parent_path(), missing);
    if (ancestor == ancestor.root_path())
        refuse("no directory of " + location + " exists");
    std::string rel;
    for (const auto &name : missing) {
        rel += name;
        if (::mkdirat(tmpfs.fd, rel.c_str(), 0755) != 0)
            refuse("tmpfs directory");
        rel += '/';
    }
    create_file(tmpfs.fd, rel + file.filename().string(), content, 0644);
    if (sys_move_mount(tmpfs.fd, ancestor.c_str(), 0) != 0)
        refuse("move_mount " + ancestor.string());
}

bool same_file(const struct stat &a, const char *path) {
    struct stat b {};
    return path != nullptr && ::stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

const std::string &chosen_store() { return chosen; }

void choose_store(const std::string &path, bool create) {
    if (!chosen.empty())
        return;
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
    if (ec || path.empty())
        fail(EXIT_USAGE, "--store " + path + ": not a usable path");
    int fd = ::open(absolute.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        // As the library creates a store file: empty, mode 0640.
        const int made = ::open(absolute.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (made >= 0)
            ::close(made);
        fd = ::open(absolute.c_str(), O_PATH | O_CLOEXEC);
    }
    if (fd < 0)
        fail(EXIT_FAILURE_OTHER, "store " + absolute + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail(EXIT_FAILURE_OTHER, "store " + absolute + ": " + std::strerror(errno));
    chosen = absolute;
    // The store the location file names already: the usual way serves it,
    // the daemon included.
    clear_last_error();
    if (same_file(st, cfg_location(nullptr, 1))) {
        ::close(fd);
        return;
    }
    // The descriptor stays open for the life of the process: closing any
    // descriptor of the store would drop the process's record locks on it.
    store_path_fd = fd;
    enter_private_mount_namespace();
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))
        note_missing_lock_file();
    show_location("/proc/self/fd/" + std::to_string(store_path_fd));
}

} // namespace mervane::cmd
