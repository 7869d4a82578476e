/*
 * Serves a minimal FUSE filesystem from inside the test process, speaking the kernel's request
 * protocol directly over /dev/fuse. The constructor mounts it, starts the thread that runs
 * serve(), and keeps the mount only if its connection can be aborted later. That thread reads one
 * request at a time and replies through answer(), until frozen_ makes it drop requests or stop_
 * ends it. The destructor aborts the connection, unmounts, joins the thread and only then closes
 * the descriptor the thread reads from.
 */
#include "frozen_fuse.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace lockd_test {
namespace {

constexpr uint64_t kFileNode = 2;

// Any node but the root is a regular file, so node 2 gets mode 0644 and one link. Its size stays
// 0.
fuse_attr attributes(uint64_t node) {
    fuse_attr a{};
    a.ino = node;
    a.mode = node == FUSE_ROOT_ID ? S_IFDIR | 0755 : S_IFREG | 0644;
    a.nlink = node == FUSE_ROOT_ID ? 2 : 1;
    a.blksize = 4096;
    return a;
}

// Writes the answer to request `unique`: an error, or the payload.
void answer(int fd, uint64_t unique, int error, const void *payload = nullptr, size_t size = 0) {
    // Header and payload go out in a single write, since the kernel takes each write as one whole
    // reply. An ENOENT answer is the bare 16-byte header with len 16 and error -2.
    std::vector<char> out(sizeof(fuse_out_header) + size);
    fuse_out_header h{};
    h.len = static_cast<uint32_t>(out.size());
    h.error = -error;
    h.unique = unique;
    std::memcpy(out.data(), &h, sizeof h);
    if (size != 0)
        std::memcpy(out.data() + sizeof h, payload, size);
    (void)!::write(fd, out.data(), out.size());
}

} // namespace

frozen_fuse::frozen_fuse(const std::string &dir) : dir_(dir) {
    if (::geteuid() != 0)
        return;
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0)
        return;
    const std::string options =
        "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("mervane-test", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // The thread has to run before the stat below, which waits for this server's own answers.
    serving_ = std::thread([this] { serve(); });
    // The connection is named by the mount's device minor in the control
    // filesystem, which is mounted where it is not yet.
    struct stat st {};
    // A device number of 0:57 gives connection 57. If the stat fails, connection_ stays 0, which
    // is handled below as having no connection.
    if (::stat(dir.c_str(), &st) == 0)
        connection_ = ::minor(st.st_dev);
    struct stat control {};
    if (::stat("/sys/fs/fuse/connections", &control) == 0 &&
        ::stat(("/sys/fs/fuse/connections/" + std::to_string(connection_)).c_str(), &control) != 0)
        (void)::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
    if (connection_ == 0 ||
        ::stat(("/sys/fs/fuse/connections/" + std::to_string(connection_)).c_str(), &control) !=
            0) {
        // Without a way to abort it, the filesystem is not used.
        stop_ = true;
        (void)::umount2(dir.c_str(), MNT_DETACH);
        // Joining makes the thread unjoinable, so usable() turns false, and fd_ = -1 then makes
        // the destructor return at once.
        serving_.join();
        ::close(fd_);
        fd_ = -1;
    }
}

frozen_fuse::~frozen_fuse() {
    if (fd_ < 0)
        return;
    // Aborts the connection, so that every request still waiting fails
    // (forked children hold copies of the device descriptor: closing ours
    // alone would not end it).
    if (connection_ != 0) {
        const std::string abort =
            "/sys/fs/fuse/connections/" + std::to_string(connection_) + "/abort";
        const int fd = ::open(abort.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, "1", 1);
            ::close(fd);
        }
    }
    // Set before the join, so the loop ends even if it never sees ENODEV.
    stop_ = true;
    (void)::umount2(dir_.c_str(), MNT_DETACH);
    if (serving_.joinable())
        serving_.join();
    ::close(fd_);
}

void frozen_fuse::serve() {
    std::vector<char> buf(1 << 20 | 4096);
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms timeout bounds how long an idle thread takes to notice stop_.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
            if (n < 0 && errno == ENODEV)
                return; // unmounted
            continue;
        }
        fuse_in_header in{};
        std::memcpy(&in, buf.data(), sizeof in);
        // FUSE_INIT is answered even when frozen, so the mount's handshake can still complete.
        if (frozen_ && in.opcode != FUSE_INIT)
            continue; // read, never answered
        switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = FUSE_KERNEL_MINOR_VERSION;
            out.max_readahead = 4096;
            out.max_background = 4;
            out.congestion_threshold = 3;
            out.max_write = 4096;
            out.time_gran = 1;
            answer(fd_, in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_LOOKUP: {
            // The name follows the header directly and is NUL-terminated.
            const char *name = buf.data() + sizeof in;
            if (std::strcmp(name, "f") != 0) {
                answer(fd_, in.unique, ENOENT);
                break;
            }
            fuse_entry_out out{}; // entry and attributes valid for no time
            out.nodeid = kFileNode;
            out.attr = attributes(kFileNode);
            answer(fd_, in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_GETATTR: {
            fuse_attr_out out{};
            out.attr = attributes(in.nodeid);
            answer(fd_, in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_OPEN: {
            fuse_open_out out{};
            out.fh = 1;
            answer(fd_, in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
            break; // no answer expected
        case FUSE_FLUSH:
        case FUSE_RELEASE:
            answer(fd_, in.unique, 0);
            break;
        default:
            answer(fd_, in.unique, ENOSYS);
        }
    }
}

} // namespace lockd_test
