// What the kernel's lock table and a process's descriptors tell: the
// parser of /proc/locks lines against lines of every shape the kernel
// writes, and both readers against locks and descriptors this process
// holds.
#include "codec/cfg_proc_locks.h"
#include "frozen_fuse.h"
#include "mervane_test.h"
#include "store_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using mervane::kernel_record_lock;
using kind = mervane::kernel_record_lock::kind;
constexpr auto kToEnd = kernel_record_lock::kToEnd;

struct line_case {
    mervane_test::source_site at;
    const char *line;
    bool parses;
    kernel_record_lock expected{};
};

TEST(KernelLockTable, EachLineShapeIsReadOrRefused) {
    // clang-format off
    const std::vector<line_case> cases{
        {MERVANE_HERE, "1: POSIX  ADVISORY  WRITE 321 08:02:131 0 EOF", true,
         {kind::posix, false, true, 321, 8, 2, 131, 0, kToEnd}},
        {MERVANE_HERE, "12: -> POSIX  ADVISORY  READ 77 fd:01:9 1073741824 1073741824", true,
         {kind::posix, true, false, 77, 0xfd, 1, 9, 1073741824, 1073741824}},
        {MERVANE_HERE, "3: OFDLCK ADVISORY  WRITE -1 00:2e:55 0 3", true,
         {kind::ofd, false, true, -1, 0, 0x2e, 55, 0, 3}},
        {MERVANE_HERE, "4: FLOCK  ADVISORY  WRITE 12 103:05:44 0 EOF", true,
         {kind::other, false, true, 12, 0x103, 5, 44, 0, kToEnd}},
        {MERVANE_HERE, "5: LEASE  ACTIVE    READ 12 08:02:44 0 EOF", true,
         {kind::other, false, false, 12, 8, 2, 44, 0, kToEnd}},
        {MERVANE_HERE, "6: POSIX  ADVISORY  WRITE 0 08:02:7 4 7", true,
         {kind::posix, false, true, 0, 8, 2, 7, 4, 7}},
        {MERVANE_HERE, "", false},
        {MERVANE_HERE, "garbage", false},
        {MERVANE_HERE, "x: POSIX  ADVISORY  WRITE 1 08:02:3 0 EOF", false},
        {MERVANE_HERE, "1: POSIX  ADVISORY  WRITE 1 08:02 0 EOF", false},
        {MERVANE_HERE, "1: POSIX  ADVISORY  WRITE 1 zz:02:3 0 EOF", false},
        {MERVANE_HERE, "1: POSIX  ADVISORY  WRITE 1 08:02:3 5 4", false},
        {MERVANE_HERE, "1: POSIX  ADVISORY  WRITE 1 08:02:3 0 EOF extra", false},
        {MERVANE_HERE, "1: POSIX  ADVISORY  WRITE 1 08:02:3 0", false},
        {MERVANE_HERE, "1: POSIX  ADVISORY  SHARED 1 08:02:3 0 EOF", false},
        {MERVANE_HERE, "1: POSIX  ADVISORY  WRITE 1x 08:02:3 0 EOF", false},
        {MERVANE_HERE, "1: POSIX  ADVISORY  WRITE 1 08:02:3 -1 EOF", false},
        {MERVANE_HERE, "1: ->", false},
    };
    // clang-format on
    for (const line_case &c : cases) {
        mervane_test::mismatches m;
        kernel_record_lock got{};
        got.pid = 4242; // left as it is when the line is refused
        m.eq("parses", mervane::parse_kernel_record_lock(c.line, got), c.parses);
        const kernel_record_lock &want = c.parses ? c.expected : kernel_record_lock{};
        if (c.parses) {
            m.eq("type", static_cast<int>(got.type), static_cast<int>(want.type));
            m.eq("waiting", got.waiting, want.waiting);
            m.eq("write", got.write, want.write);
            m.eq("pid", got.pid, want.pid);
            m.eq("major", got.major, want.major);
            m.eq("minor", got.minor, want.minor);
            m.eq("inode", got.inode, want.inode);
            m.eq("start", got.start, want.start);
            m.eq("end", got.end, want.end);
        } else {
            m.eq("pid untouched", got.pid, 4242);
        }
        mervane_test::expect_at(c.at, c.line, m.result());
    }
    // A table: the lines that parse, in order, whatever lies between them.
    const auto table = mervane::parse_kernel_record_locks(
        "1: POSIX  ADVISORY  WRITE 5 08:02:131 0 EOF\nnonsense\n\n"
        "2: -> POSIX  ADVISORY  READ 6 08:02:131 0 EOF");
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].pid, 5);
    EXPECT_TRUE(table[1].waiting);
    EXPECT_EQ(table[1].pid, 6);
}

// A file with a read lock on one byte, held by this process.
struct locked_file {
    mervane_test::TestRoot root;
    std::string path = root.path("/locked");
    int fd = -1;
    struct stat st {};
    static constexpr off_t kByte = 0x40000000;

    locked_file() {
        mervane_test::write_file(path, "");
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock fl {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = kByte;
        fl.l_len = 1;
        if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0 || ::fstat(fd, &st) != 0)
            fd = -1;
    }
    ~locked_file() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The kernel's own table names a lock this process holds on the file it
// lies on, under the file's st_dev and inode, with its range.  (The table
// is read in pieces while other processes lock and unlock: a line may be
// missed or seen twice, so it is read again until the lock is seen.)
TEST(KernelLockTable, NamesALockThisProcessHolds) {
    const locked_file f;
    ASSERT_GE(f.fd, 0);
    int found = 0;
    for (int attempt = 0; attempt < 20 && found == 0; ++attempt) {
        const auto locks = mervane::kernel_record_locks();
        ASSERT_TRUE(locks);
        for (const kernel_record_lock &l : *locks) {
            if (!l.on(f.st.st_dev, f.st.st_ino))
                continue;
            ++found;
            EXPECT_EQ(l.pid, ::getpid());
            EXPECT_EQ(l.type, kind::posix);
            EXPECT_FALSE(l.write);
            EXPECT_TRUE(l.covers(locked_file::kByte));
            EXPECT_FALSE(l.covers(locked_file::kByte - 1));
            EXPECT_FALSE(l.covers(locked_file::kByte + 1));
        }
    }
    EXPECT_GE(found, 1);
}

// The holders of a lock, by their descriptors: this process and a child
// that took its own lock beside it, each with the devices it holds open;
// not a child that only has the file open, nor one whose lock lies
// elsewhere in the file.
TEST(RecordLockHolders, AreTheProcessesWhoseDescriptorsShowTheLock) {
    const locked_file f;
    ASSERT_GE(f.fd, 0);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    // A child that takes a read lock at `at` (or none) and waits.
    const auto child = [&](off_t at) {
        int ready[2];
        if (::pipe(ready) != 0)
            return pid_t{-1};
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(f.path.c_str(), O_RDWR | O_CLOEXEC);
            struct flock fl {};
            fl.l_type = F_RDLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = at;
            fl.l_len = 1;
            if (fd < 0 || (at >= 0 && ::fcntl(fd, F_SETLK, &fl) != 0))
                ::_exit(1);
            (void)!::write(ready[1], "!", 1);
            ::pause();
            ::_exit(0);
        }
        char c = 0;
        ::close(ready[1]);
        const bool ok = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        return ok ? pid : pid_t{-1};
    };
    const pid_t beside = child(locked_file::kByte);
    const pid_t only_open = child(-1);
    const pid_t elsewhere = child(locked_file::kByte + 1);
    ASSERT_GT(beside, 0);
    ASSERT_GT(only_open, 0);
    ASSERT_GT(elsewhere, 0);
    const auto holders = mervane::record_lock_holders(f.st.st_dev, f.st.st_ino, locked_file::kByte);
    for (pid_t pid : {beside, only_open, elsewhere}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(holders);
    std::vector<pid_t> pids;
    for (const auto &h : *holders) {
        pids.push_back(h.pid);
        bool null_seen = false;
        for (const struct stat &d : h.devices) {
            EXPECT_TRUE(S_ISCHR(d.st_mode) || S_ISBLK(d.st_mode));
            null_seen = null_seen || (S_ISCHR(d.st_mode) && d.st_rdev == ::makedev(1, 3));
        }
        EXPECT_TRUE(null_seen) << "pid " << h.pid; // the child inherited it
    }
    std::sort(pids.begin(), pids.end());
    std::vector<pid_t> expected{::getpid(), beside};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pids, expected);
    ::close(null_fd);
}

// A process that holds a file open on a FUSE filesystem whose server has
// stopped answering (another user's, say): a plain stat through its
// /proc/PID/fd link waits for ever, and so did the lock daemon's walk of a
// client's descriptors, which stopped every client.  The walks answer from
// what the kernel knows.
TEST(RecordLockHolders, NeverWaitForAFilesystemThatDoesNotAnswer) {
    mervane_test::TestRoot root;
    const std::string dir = root.path("/fuse");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    auto fuse = std::make_unique<lockd_test::frozen_fuse>(dir);
    if (!fuse->usable())
        GTEST_SKIP() << "needs root and a FUSE filesystem that can be mounted (/dev/fuse)";
    const locked_file f;
    ASSERT_GE(f.fd, 0);
    // Runs fn in a child: its exit status, or -1 when it did not end within
    // the bound (it is killed then).
    const auto status_within = [](const std::function<void()> &fn, int ms) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            fn();
            ::_exit(0);
        }
        int status = 0;
        for (int waited = 0; waited < ms; waited += 10) {
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            ::usleep(10000);
        }
        ::kill(pid, SIGKILL);
        return -1;
    };
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open(fuse->file().c_str(), O_RDONLY | O_CLOEXEC);
        (void)!::write(ready[1], fd >= 0 ? "!" : "?", 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, '!');
    fuse->freeze();
    const std::string link = "/proc/" + std::to_string(holder) + "/fd";
    // The fixture works: a plain stat of the holder's descriptors waits.
    EXPECT_EQ(status_within(
                  [&] {
                      for (int fd = 0; fd < 64; ++fd) {
                          struct stat st {};
                          (void)::stat((link + "/" + std::to_string(fd)).c_str(), &st);
                      }
                  },
                  1000),
              -1);
    EXPECT_EQ(status_within(
                  [&] {
                      const auto holders = mervane::record_lock_holders(f.st.st_dev, f.st.st_ino,
                                                                        locked_file::kByte);
                      ::_exit(holders && holders->size() == 1 ? 0 : 1);
                  },
                  10000),
              0);
    // Nor does the lock daemon's look for a client's descriptor on the
    // store (here a file the client does not hold: the walk goes through
    // all of its descriptors).
    EXPECT_EQ(
        status_within(
            [&] {
                struct stat not_held {};
                (void)::stat(root.dir().c_str(), &not_held);
                const int fd = tarvold::process_fd_on(holder, {not_held.st_dev, not_held.st_ino});
                ::_exit(fd == -1 ? 0 : 1);
            },
            10000),
        0);
    fuse.reset(); // every request still waiting fails
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

} // namespace
