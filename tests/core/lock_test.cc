// Lock front end: record locks on the store or on the lock file, the lock
// state of a handle, the lock-holder question, and several handles of one
// process on one file.
#include "core_fixture.h"
#include "codec/cfg_format.h"
#include "provider/cfg_provider.h"
#include "lock/cfg_lock.h"
#include "filelock/cfg_lock_layout.h"
#include "filelock/cfg_filelocks.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace core_test {
namespace {

using mervane_test::open_fd_count;
using mervane_test::run_in_child;
using mervane_test::Signal;
using mervane_test::wait_child;

// The tests take locks through one or more handles and check the outcome from a second viewpoint:
// a forked child that asks for the same lock, or probe_lock on the locked file. A second process
// is needed because record locks belong to a process and do not conflict within it. A Signal
// orders the two sides: wait returns the posted letter, or 0 when its time runs out, so 0 after a
// short wait means that the other side is still blocked. Loops over `device` run the regular store
// first, since set_location is not undone between rounds.
class LockTest : public StoreTest {};

// The parent holds the read lock while a child asks for the write lock. Silence for 300 ms shows
// that the child waits, and the unlock must then let it through.
TEST_F(LockTest, WriterWaitsForAReader) {
    cfg_handle *h = open_handle();
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    Signal got_it;
    pid_t child = ::fork();
    if (child == 0) {
        cfg_handle *c = cfg_open(nullptr);
        int ok = c != nullptr && cfg_lock(c, CFG_LOCK_WRITE) == 1;
        // Different letters keep a refused lock ('x') apart from a granted one ('w') and from a
        // wait that timed out (0).
        got_it.post(ok ? 'w' : 'x');
        ::_exit(ok ? 0 : 1);
    }
    EXPECT_EQ(got_it.wait(300), 0) << "the writer did not wait for the reader";
    cfg_unlock(h);
    EXPECT_EQ(got_it.wait(10000), 'w');
    EXPECT_EQ(wait_child(child), 0);
}

// A caller that only asks whether the lock is held passes no places for
// the mode and the holder.
TEST_F(LockTest, GetLockWithoutPlacesOnlyTells) {
    cfg_handle *h = open_handle();
    EXPECT_EQ(cfg_get_lock(h, nullptr, nullptr), 0);
    for (int want : {CFG_LOCK_READ, CFG_LOCK_WRITE}) {
        SCOPED_TRACE(want);
        ASSERT_EQ(cfg_lock(h, want), 1);
        int mode = -1;
        pid_t pid = -1;
        EXPECT_EQ(cfg_get_lock(h, nullptr, nullptr), 1);
        EXPECT_EQ(cfg_get_lock(h, &mode, nullptr), 1);
        EXPECT_EQ(mode, want);
        EXPECT_EQ(cfg_get_lock(h, nullptr, &pid), 1);
        EXPECT_EQ(pid, ::getpid());
        cfg_unlock(h);
    }
}

// Asks for the holder in three situations: nobody holds the lock, the asking handle holds it, and
// another process holds it while the asking handle is unlocked.
TEST_F(LockTest, GetLockReportsTheHandlesOwnLockAndAnotherProcesssLock) {
    for (bool device : {false, true}) {
        SCOPED_TRACE(device ? "device store" : "regular store");
        if (device)
            root.set_location("/dev/null");
        cfg_handle *h = open_handle();
        // The -1 values are markers: with no holder the call returns 0 with EPERM and must leave
        // both outputs as they were.
        int mode = -1;
        pid_t pid = -1;
        errno = 0;
        EXPECT_EQ(cfg_get_lock(h, &mode, &pid), 0);
        EXPECT_EQ(mode, -1);
        EXPECT_EQ(pid, -1);
        EXPECT_EQ(errno, EPERM);

        // A read lock does not conflict with another reader, so the read round checks that the
        // question also finds a holder that a reader would not have to wait for.
        for (int want : {CFG_LOCK_READ, CFG_LOCK_WRITE}) {
            SCOPED_TRACE(want);
            ASSERT_EQ(cfg_lock(h, want), 1);
            EXPECT_EQ(cfg_get_lock(h, &mode, &pid), 1);
            EXPECT_EQ(mode, want);
            EXPECT_EQ(pid, ::getpid());
            // Unlocking before the fork lets the child get its lock and leaves the child as the
            // one possible answer to the second question.
            cfg_unlock(h);

            Signal locked, done;
            pid_t child = ::fork();
            if (child == 0) {
                cfg_handle *c = cfg_open(nullptr);
                if (c == nullptr || cfg_lock(c, want) != 1)
                    ::_exit(1);
                locked.post();
                // The child keeps its lock until the parent has asked; its exit then releases the
                // lock. The limit of 10 s keeps it from staying behind if the parent stops early.
                done.wait(10000);
                ::_exit(0);
            }
            ASSERT_NE(locked.wait(), 0);
            // Clears the mode stored by the first question, which has the same value and would
            // hide a call that stores nothing.
            mode = -1;
            EXPECT_EQ(cfg_get_lock(h, &mode, &pid), 1);
            EXPECT_EQ(mode, want);
            EXPECT_EQ(pid, child);
            // The question must not change the handle: a device store has no lock descriptor while
            // unlocked, whereas a regular store keeps using the store's own.
            EXPECT_EQ(h->lock_fd, device ? -1 : h->store_fd);
            done.post();
            EXPECT_EQ(wait_child(child), 0);
        }
    }
}

// Does nothing, but has to be installed: the default action of SIGALRM ends the process, while a
// handler makes the blocked call return with EINTR.
void on_alarm(int) {}

// A child holds the write lock, so the parent's read lock has to wait until the alarm breaks the
// wait. The lock call must report this as a failure and not start waiting again, and the handle
// must still be usable afterwards.
TEST_F(LockTest, SignalDuringTheWaitMakesLockFail) {
    for (bool device : {false, true}) {
        SCOPED_TRACE(device ? "device store" : "regular store");
        if (device)
            root.set_location("/dev/null");
        Signal locked, done;
        pid_t child = ::fork();
        if (child == 0) {
            cfg_handle *c = cfg_open(nullptr);
            if (c == nullptr || cfg_lock(c, CFG_LOCK_WRITE) != 1)
                ::_exit(1);
            locked.post();
            done.wait(10000);
            ::_exit(0);
        }
        ASSERT_NE(locked.wait(), 0);
        cfg_handle *h = open_handle();
        struct sigaction sa {};
        sa.sa_handler = on_alarm; // no SA_RESTART: the wait is interrupted
        ::sigaction(SIGALRM, &sa, nullptr);
        // The first pair is the interval and the second the delay: one alarm after 200 ms with no
        // repeat, so the later lock in this round is not interrupted.
        itimerval t{{0, 0}, {0, 200000}};
        ::setitimer(ITIMER_REAL, &t, nullptr);
        errno = 0;
        EXPECT_EQ(cfg_lock(h, CFG_LOCK_READ), 0);
        EXPECT_EQ(errno, EINTR);
        // On a regular store lock_fd is set even though the lock failed, so a valid descriptor
        // there does not mean that a lock is held.
        EXPECT_EQ(h->lock_fd, device ? -1 : h->store_fd);
        done.post();
        EXPECT_EQ(wait_child(child), 0);
        // The child has been reaped by now and its lock went with it, so the same handle gets the
        // lock without waiting.
        EXPECT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
        cfg_unlock(h);
    }
}

// Whether process `pid` waits in /proc/locks for a lock it asked for.
bool waits_for_a_lock(pid_t pid) {
    // In /proc/locks a blocked request has its own line, marked with "->", that names the waiting
    // process; a granted lock has no such mark.
    std::ifstream locks("/proc/locks");
    std::string line;
    // The spaces on both sides make the match exact: 12 must not be found inside 123 or 412.
    const std::string who = " " + std::to_string(pid) + " ";
    while (std::getline(locks, line))
        if (line.find("->") != std::string::npos && line.find(who) != std::string::npos)
            return true;
    return false;
}

// Two readers that both want the write lock: the second to ask would wait
// for the first, which waits for it.  The system refuses that wait
// (EDEADLK); cfg_lock fails at once instead of waiting again, and the
// handle keeps the read lock it held, so the first writer still waits.
TEST_F(LockTest, DeadlockedUpgradeFailsAndKeepsTheReadLock) {
    for (bool device : {false, true}) {
        SCOPED_TRACE(device ? "device store" : "regular store");
        if (device)
            root.set_location("/dev/null");
        cfg_handle *h = open_handle();
        ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
        Signal reading, writing;
        pid_t child = ::fork();
        if (child == 0) {
            cfg_handle *c = cfg_open(nullptr);
            if (c == nullptr || cfg_lock(c, CFG_LOCK_READ) != 1)
                ::_exit(1);
            // Posted before the write request, so the parent goes on as soon as both processes
            // hold the read lock.
            reading.post();
            const int ok = cfg_lock(c, CFG_LOCK_WRITE);
            writing.post(ok == 1 ? 'w' : 'x');
            ::_exit(ok == 1 ? 0 : 2);
        }
        ASSERT_NE(reading.wait(), 0);
        bool child_waits = false;
        // Polls for up to 1000 times 10 ms, about 10 s. The child must already be blocked when the
        // parent asks; otherwise the parent would be the one to wait and the child would get
        // EDEADLK.
        for (int i = 0; i < 1000 && !(child_waits = waits_for_a_lock(child)); ++i)
            ::usleep(10000);
        ASSERT_TRUE(child_waits) << "the child never waited for the write lock";
        // Kept for comparison: the refused upgrade must leave the handle on the same descriptor.
        const int fd = h->lock_fd;
        errno = 0;
        EXPECT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 0);
        EXPECT_EQ(errno, EDEADLK);
        EXPECT_EQ(h->lock_fd, fd);
        // The handle's own tests must agree with the lock it kept: reading is still allowed,
        // writing is not.
        EXPECT_EQ(cfg_rdlock(h), 1);
        EXPECT_EQ(cfg_wrlock(h), 0);
        // This checks the record lock itself and not just the handle's state: if the failed
        // upgrade had released it, the child would have its write lock within these 300 ms.
        EXPECT_EQ(writing.wait(300), 0) << "the read lock was dropped";
        cfg_unlock(h);
        EXPECT_EQ(writing.wait(), 'w');
        EXPECT_EQ(wait_child(child), 0);
    }
}

// Follows one device-store handle through lock, relock, unlock and a second unlock, comparing
// lock_fd with the lock file at each stage.
TEST_F(LockTest, DeviceStoreLocksTheLockFile) {
    root.set_location("/dev/null");
    cfg_handle *h = open_handle();
    EXPECT_EQ(cfg_hint(h, 0), CFH_DEVICE);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    ASSERT_GE(h->lock_fd, 0);
    struct stat lock_st {};
    struct stat fd_st {};
    ASSERT_EQ(::stat(root.lock_file().c_str(), &lock_st), 0);
    ASSERT_EQ(::fstat(h->lock_fd, &fd_st), 0);
    // Equal inode numbers show that the descriptor refers to the lock file and not to the device.
    EXPECT_EQ(lock_st.st_ino, fd_st.st_ino);
    // A lock file made for a device store follows the store's permission
    // bits, whatever the umask.
    struct stat store_st {};
    ASSERT_EQ(::stat("/dev/null", &store_st), 0);
    // The wider mask on the left also catches execute bits: a store with mode 0666 requires
    // exactly 0666 on the lock file.
    EXPECT_EQ(lock_st.st_mode & 0777, store_st.st_mode & 0666);
    EXPECT_EQ(lock_st.st_uid, store_st.st_uid);
    EXPECT_EQ(lock_st.st_gid, store_st.st_gid);
    EXPECT_TRUE(::fcntl(h->lock_fd, F_GETFD) & FD_CLOEXEC);
    // An F_GETLK from this process would not report its own lock; the probe does, and names this
    // process as the holder.
    seen_lock seen = probe_lock(root.lock_file());
    EXPECT_EQ(seen.type, F_WRLCK);
    EXPECT_EQ(seen.pid, ::getpid());

    // Relocking reuses the open descriptor.
    const int fd = h->lock_fd;
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    EXPECT_EQ(h->lock_fd, fd);

    cfg_unlock(h);
    // Unlike a regular store, a device store gives up its lock descriptor at unlock, so -1 here
    // means unlocked.
    EXPECT_EQ(h->lock_fd, -1);
    EXPECT_EQ(probe_lock(root.lock_file()).type, F_UNLCK);
    cfg_unlock(h); // already unlocked: nothing changes
    EXPECT_EQ(h->lock_fd, -1);

    int mode = -1;
    pid_t pid = 0;
    EXPECT_EQ(cfg_get_lock(h, &mode, &pid), 0);
    // The question needs the lock file too, but must not leave a descriptor in a handle that holds
    // no lock.
    EXPECT_EQ(h->lock_fd, -1);
}

// What stands at the lock file's path and is no lock file to trust is never
// opened through, written or locked: root, who may write the store, puts a
// new lock file in its place and locks; the file a link named stays as it
// was, and no file is made where a symbolic link pointed.
TEST_F(LockTest, LockFileIsNeverOpenedThroughALinkOrWhenNotARegularFile) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, who may write /dev/null and replace the lock file";
    root.set_location("/dev/null");
    const std::string target = root.path("/elsewhere");
    // A hard link's target exists beforehand; it must come out unchanged.
    const std::string precious = "root:x:0:0::/root:/bin/sh\n";
    struct Case {
        mervane_test::source_site at;
        const char *what;
        std::function<void()> make;
        bool target_exists;
    };
    const Case cases[] = {
        {MERVANE_HERE, "symbolic link",
         [&] { ASSERT_EQ(::symlink(target.c_str(), root.lock_file().c_str()), 0); }, false},
        {MERVANE_HERE, "named pipe",
         [&] { ASSERT_EQ(::mkfifo(root.lock_file().c_str(), 0644), 0); }, false},
        {MERVANE_HERE, "directory", [&] { ASSERT_EQ(::mkdir(root.lock_file().c_str(), 0755), 0); },
         false},
        {MERVANE_HERE, "hard link of another file",
         [&] {
             mervane_test::write_file(target, precious);
             ASSERT_EQ(::link(target.c_str(), root.lock_file().c_str()), 0);
         },
         true},
    };
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        std::filesystem::remove_all(root.lock_file());
        std::filesystem::remove_all(target);
        c.make();
        cfg_handle *h = open_handle();
        m.eq("cfg_lock(h, CFG_LOCK_READ)", cfg_lock(h, CFG_LOCK_READ), 1);
        struct stat held {};
        struct stat at_path {};
        m.eq("fstat(h->lock_fd)", ::fstat(h->lock_fd, &held), 0);
        m.eq("lstat(lock file)", ::lstat(root.lock_file().c_str(), &at_path), 0);
        m.that("the lock file is a regular file of one name",
               S_ISREG(at_path.st_mode) && at_path.st_nlink == 1);
        m.that("and the one locked", held.st_ino == at_path.st_ino);
        cfg_unlock(h);
        // The holder question finds no holder.
        int mode = -1;
        pid_t pid = -1;
        m.eq("cfg_get_lock(h, &mode, &pid)", cfg_get_lock(h, &mode, &pid), 0);
        m.eq("mode", mode, -1);
        m.eq("pid", pid, -1);
        m.eq("mervane_test::file_exists(target)", mervane_test::file_exists(target),
             c.target_exists);
        if (c.target_exists) {
            m.eq("mervane_test::read_file(target)", mervane_test::read_file(target), precious);
        }
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

// Two handles of one process show when an image is loaded: the first loads an empty store, misses
// a commit made by the second, and must see it at its next lock.
TEST_F(LockTest, LockLoadsTheImageOnlyWhenNeeded) {
    cfg_handle *h = open_handle();
    cfg_handle *w = open_handle();
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    EXPECT_TRUE(cf_lines(h).empty());
    cfg_unlock(h);
    // Unlocking marks the image stale because others may commit from now on; this mark is what
    // makes the next lock load again.
    EXPECT_TRUE(h->header->state & HDR_STALE);

    ASSERT_EQ(cfg_lock(w, CFG_LOCK_WRITE), 1);
    add_cf(w, "t: one");
    ASSERT_EQ(cfg_commit(w), 1);
    cfg_unlock(w);

    ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    EXPECT_EQ(cf_lines(h), std::vector<std::string>{"t: one"});
    EXPECT_FALSE(h->header->state & HDR_STALE);
    // Within one lock the image is not reloaded: the cursor stays.
    char buf[CFG_MAX_LINE + 1];
    cfg_rewind(h, CFG_SECTION_C);
    // Reading moves the cursor on from the section's start, so a cursor put back there by a reload
    // would show up in the comparison below.
    _io_providers->readcf(h, buf);
    char *cursor = h->cf_cursor;
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    EXPECT_EQ(h->cf_cursor, cursor);
}

// The store holds two copies with sequences 3 and 5, so B is the selected one. The write lock must
// make A, the older, the working copy and fill it with B's content: A starts as "t: a" and ends as
// "t: b".
TEST_F(LockTest, WriteLockPreparesTheOlderCopyAsWorkingCopy) {
    header_words w{};
    w[W_MAGIC] = CFG_MAGIC;
    w[W_SEQ_A] = 3;
    w[W_SEQ_B] = 5;
    // Four characters of "t: b" and the closing zero byte make 5 used bytes.
    w[W_CF_USED] = 5;
    mervane_test::write_file(store, build_image({w, "", area({"t: a"}), area({"t: b"})}));
    cfg_handle *h = open_handle();
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    EXPECT_EQ(h->header->cf_current, h->header->cf_copy_a);
    EXPECT_EQ(std::string(h->header->cf_copy_a, 5), std::string("t: b\0", 5));
    EXPECT_EQ(h->cf_cursor, h->header->cf_copy_a);
    // A write lock sets both bits, so code that tests for the read lock accepts a writer as well.
    EXPECT_EQ(h->header->state, unsigned{HDR_READ_LOCKED | HDR_WRITE_LOCKED});
}

// Locks one handle for writing twice and then for reading. The second write lock must not reload,
// which would lose the uncommitted line; the read lock must weaken both the handle's state and the
// record lock.
TEST_F(LockTest, RelockingKeepsTheWorkingCopyAndReadLockDropsTheWriteBit) {
    cfg_handle *h = open_handle();
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    add_cf(h, "t: uncommitted");
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    EXPECT_EQ(cf_lines(h), std::vector<std::string>{"t: uncommitted"});

    ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    EXPECT_EQ(h->header->state & HDR_WRITE_LOCKED, 0u);
    EXPECT_EQ(probe_lock(store).type, F_RDLCK);
    errno = 0;
    // After the change to the read lock a commit is refused, although the handle still has an
    // uncommitted line.
    EXPECT_EQ(cfg_commit(h), 0);
    EXPECT_EQ(errno, EPERM);
    int mode = -1;
    pid_t pid = 0;
    EXPECT_EQ(cfg_get_lock(h, &mode, &pid), 1);
    EXPECT_EQ(mode, CFG_LOCK_READ);
}

// A write lock taken again after the handle went down to the read lock finds
// the working copy still in use: its lines (committed or not) stay, and no
// bytes of the selected copy past its used count, here an old line left on
// the medium, ever become entries.
TEST_F(LockTest, WriteLockAfterAReadLockOfAWriterKeepsTheWorkingCopy) {
    struct Case {
        mervane_test::source_site at;
        const char *what;
        bool commit_first; // a commit under the first write lock
    };
    const Case cases[] = {Case{MERVANE_HERE, "uncommitted line", false},
                          Case{MERVANE_HERE, "after a commit", true}};
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        header_words w{};
        w[W_MAGIC] = CFG_MAGIC;
        w[W_SEQ_A] = 1;
        w[W_SEQ_B] = 2;
        // Covers just the first line: "t: a" and its zero byte are 5 bytes, so "t: old-tail" lies
        // behind the used part of copy B, which sequence 2 selects. The P section is set up the
        // same way.
        w[W_CF_USED] = 5;
        w[W_PF_USED] = 5;
        mervane_test::write_file(store, build_image({w, "", "", area({"t: a", "t: old-tail"}), "",
                                                     area({"p: a", "p: old-tail"})}));
        cfg_handle *h = open_handle();
        m.eq("cfg_lock(h, CFG_LOCK_WRITE)", cfg_lock(h, CFG_LOCK_WRITE), 1);
        if (m.failed())
            return m.result();
        add_cf(h, "t: b");
        add_pf(h, "p: b");
        // The commit makes the other copy the working copy before the relock, so the rule is
        // checked with both copies in that role. The line added afterwards is uncommitted again,
        // giving a, b, c in place of a, b.
        if (c.commit_first) {
            m.eq("cfg_commit(h)", cfg_commit(h), 1);
            if (m.failed())
                return m.result();
            add_cf(h, "t: c");
        }
        m.eq("cfg_lock(h, CFG_LOCK_READ)", cfg_lock(h, CFG_LOCK_READ), 1);
        if (m.failed())
            return m.result();
        // No unlock comes between the two modes, so the handle has held a lock throughout and its
        // working copy is still valid.
        m.eq("cfg_lock(h, CFG_LOCK_WRITE)", cfg_lock(h, CFG_LOCK_WRITE), 1);
        if (m.failed())
            return m.result();
        std::vector<std::string> expected{"t: a", "t: b"};
        if (c.commit_first)
            expected.push_back("t: c");
        m.eq("cf_lines(h)", cf_lines(h), expected);
        m.eq("pf_lines(h)", pf_lines(h), (std::vector<std::string>{"p: a", "p: b"}));
        m.eq("cfg_commit(h)", cfg_commit(h), 1);
        if (m.failed())
            return m.result();
        cfg_unlock(h);
        // The earlier comparison looked at the handle's image; this one looks at what the commit
        // wrote, where a stray old line would also show.
        m.eq("committed_cf_lines()", committed_cf_lines(), expected);
        m.eq("committed_pf_lines()", committed_pf_lines(),
             (std::vector<std::string>{"p: a", "p: b"}));
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

// A write lock taken again after the image went stale (a schema change not
// yet committed) keeps a working copy of its own: the next commit must not
// rewrite, in place, the copy that the medium's header selects.
TEST_F(LockTest, WriteRelockOfAStaleImagePreparesTheWorkingCopyAgain) {
    cfg_handle *h = open_handle();
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    add_cf(h, "t: first");
    ASSERT_EQ(cfg_commit(h), 1); // copy B, sequence 2
    const header_words committed = read_header_words(store);
    ASSERT_EQ(committed[W_SEQ_B], 2u);
    // Copy B as it lies in the file, at the header's size plus the copy's offset in the image;
    // compared again after the next commit.
    const std::string copy_b =
        mervane_test::read_file(store).substr(CFG_HEADER_SIZE + CFG_IMG_CF_B, CFG_CF_SIZE);

    // Marks the image stale while the write lock is still held, so the following lock has to
    // reload although the handle is already a writer.
    ASSERT_EQ(cfg_update_parser_config(h, "t.f", CFG_SECTION_C), 1);
    ASSERT_TRUE(h->header->state & HDR_STALE);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    EXPECT_FALSE(h->header->state & HDR_STALE);
    EXPECT_EQ(h->header->cf_current, h->header->cf_copy_a)
        << "the selected copy is the working copy";
    EXPECT_EQ(h->header->pf_current, h->header->pf_copy_a);
    EXPECT_EQ(h->cf_cursor, h->header->cf_copy_a);
    EXPECT_EQ(cf_lines(h), std::vector<std::string>{"t: first"});

    add_cf(h, "t: second");
    ASSERT_EQ(cfg_commit(h), 1);
    const header_words next = read_header_words(store);
    // The second commit must go to copy A with the next number, 3, while B keeps its number 2 and
    // its bytes. B then remains a complete earlier state until the new header counts.
    EXPECT_EQ(next[W_SEQ_A], 3u);
    EXPECT_EQ(next[W_SEQ_B], 2u);
    EXPECT_EQ(mervane_test::read_file(store).substr(CFG_HEADER_SIZE + CFG_IMG_CF_B, CFG_CF_SIZE),
              copy_b)
        << "the commit rewrote the copy that the medium selected";
    EXPECT_EQ(committed_cf_lines(), (std::vector<std::string>{"t: first", "t: second"}));
}

// The state word in the file claims both locks. The loaded value must not be taken for the
// handle's own state, so a read lock passes the read test and fails the write test.
TEST_F(LockTest, ReadLockNeverGrantsTheWriteTest) {
    header_words w{};
    w[W_MAGIC] = CFG_MAGIC;
    w[W_STATE] = HDR_READ_LOCKED | HDR_WRITE_LOCKED;
    mervane_test::write_file(store, build_image({w}));
    cfg_handle *h = open_handle();
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    errno = 0;
    EXPECT_EQ(cfg_wrlock(h), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(cfg_rdlock(h), 1);
    errno = 0;
    // A null handle is answered like an unlocked one: 0 with EPERM.
    EXPECT_EQ(cfg_rdlock(nullptr), 0);
    EXPECT_EQ(errno, EPERM);
}

// Values on both sides of the known modes are refused with EINVAL, and the probe shows that no
// record lock was taken on the way.
TEST_F(LockTest, UnknownLockModeIsRefused) {
    cfg_handle *h = open_handle();
    for (int mode : {2, -1}) {
        errno = 0;
        EXPECT_EQ(cfg_lock(h, mode), 0);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(probe_lock(store).type, F_UNLCK);
    }
}

TEST_F(LockTest, UnlockOfAnUnlockedHandleChangesNothing) {
    cfg_handle *h = open_handle();
    cfg_unlock(h);
    // A handle that was never locked has no header yet, and the unlock must not create one.
    EXPECT_EQ(h->header, nullptr);
    EXPECT_EQ(h->lock_fd, -1);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    cfg_unlock(h);
    // Clears the mark by hand so that the next unlock can be seen to set it again.
    h->header->state &= ~static_cast<uint32_t>(HDR_STALE);
    cfg_unlock(h); // a regular store's lock_fd stays the store: stale again
    EXPECT_TRUE(h->header->state & HDR_STALE);
    EXPECT_EQ(probe_lock(store).type, F_UNLCK);
}

// Closing a handle that still holds the write lock must release the record lock and drop the
// uncommitted line.
TEST_F(LockTest, CloseReleasesAWriteLockWithoutCommitting) {
    cfg_handle *h = cfg_open(nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    add_cf(h, "t: lost");
    EXPECT_EQ(probe_lock(store).type, F_WRLCK);
    cfg_close(h);
    EXPECT_EQ(probe_lock(store).type, F_UNLCK);
    EXPECT_TRUE(committed_cf_lines().empty());
}

// Several handles of one process on one file.
TEST_F(LockTest, SecondHandleNeverUndoesTheFirstHandlesWriteLock) {
    for (bool device : {false, true}) {
        SCOPED_TRACE(device ? "device store" : "regular store");
        if (device)
            root.set_location("/dev/null");
        const std::string locked_file = device ? root.lock_file() : store;
        cfg_handle *first = cfg_open(nullptr);
        cfg_handle *second = cfg_open(nullptr);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        ASSERT_EQ(cfg_lock(first, CFG_LOCK_WRITE), 1);
        // Run after each step of the second handle, with the step's name in the failure text; the
        // pid check makes sure that the lock seen is this process's own.
        auto expect_parent_write_lock = [&](const char *after) {
            seen_lock seen = probe_lock(locked_file);
            EXPECT_EQ(seen.type, F_WRLCK) << after;
            EXPECT_EQ(seen.pid, ::getpid()) << after;
        };
        expect_parent_write_lock("first write lock");
        // The holder question of an unlocked handle finds no other process
        // and, on a device store, closes its descriptor of the lock file.
        int mode = -1;
        pid_t pid = 0;
        EXPECT_EQ(cfg_get_lock(second, &mode, &pid), 0);
        expect_parent_write_lock("holder question of the second handle");
        ASSERT_EQ(cfg_lock(second, CFG_LOCK_READ), 1); // never blocks: same process
        expect_parent_write_lock("second read lock");
        ASSERT_EQ(cfg_lock(second, CFG_LOCK_WRITE), 1);
        expect_parent_write_lock("second write lock");
        // Both handles held the write lock, so this unlock must leave the record lock as it is.
        cfg_unlock(second);
        expect_parent_write_lock("second unlock");
        cfg_close(second);
        expect_parent_write_lock("second close");
        EXPECT_EQ(cfg_get_lock(first, &mode, &pid), 1);
        EXPECT_EQ(mode, CFG_LOCK_WRITE);
        // Now no handle holds a lock any more, and the record lock has to go.
        cfg_unlock(first);
        EXPECT_EQ(probe_lock(locked_file).type, F_UNLCK);
        cfg_close(first);
    }
}

// The process has one record lock for both handles, so its mode must be the strongest one still
// wanted: read and write give a write lock, read alone a read lock, and none releases it.
TEST_F(LockTest, ReadLockOfOneHandleFollowsTheStrongestModeStillHeld) {
    cfg_handle *first = open_handle();
    cfg_handle *second = open_handle();
    ASSERT_EQ(cfg_lock(first, CFG_LOCK_READ), 1);
    ASSERT_EQ(cfg_lock(second, CFG_LOCK_WRITE), 1);
    EXPECT_EQ(probe_lock(store).type, F_WRLCK);
    cfg_unlock(second); // the first handle still reads
    EXPECT_EQ(probe_lock(store).type, F_RDLCK);
    cfg_unlock(first);
    EXPECT_EQ(probe_lock(store).type, F_UNLCK);
}

TEST_F(LockTest, HandleClosedWhileAnotherHoldsTheLockLeavesNoDescriptor) {
    for (bool device : {false, true}) {
        SCOPED_TRACE(device ? "device store" : "regular store");
        if (device)
            root.set_location("/dev/null");
        cfg_handle *first = cfg_open(nullptr);
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(cfg_lock(first, CFG_LOCK_WRITE), 1);
        // Counted after the first lock, so that on a device store the descriptor of the lock file
        // is already included.
        const int fds = open_fd_count();
        cfg_handle *second = cfg_open(nullptr);
        ASSERT_NE(second, nullptr);
        ASSERT_EQ(cfg_lock(second, CFG_LOCK_READ), 1);
        int mode;
        pid_t pid;
        // The answer does not matter here; the call is made for the descriptor work it does before
        // the close.
        cfg_get_lock(second, &mode, &pid);
        cfg_close(second);
        // A regular store's descriptor waits for the first handle's lock;
        // a device store's lock lies on the process's one descriptor of the
        // lock file, which is never closed.
        EXPECT_EQ(cfg_filelock_pending(), device ? 0u : 1u);
        EXPECT_EQ(probe_lock(device ? root.lock_file() : store).type, F_WRLCK);
        cfg_unlock(first);
        // The first handle's unlock ends the reason to keep the other descriptor, so the count
        // must return to its earlier level while the first handle is still open.
        EXPECT_EQ(cfg_filelock_pending(), 0u);
        EXPECT_EQ(open_fd_count(), fds);
        cfg_close(first);
    }
}

TEST_F(LockTest, ForkedChildTakesItsOwnRecordLock) {
    cfg_handle *h = open_handle();
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    // The child inherits the parent's accounting but none of its record
    // locks: its read lock must really wait for the parent's write lock.
    int rc = run_in_child([] {
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        ::sigaction(SIGALRM, &sa, nullptr);
        // One alarm after 300 ms. It is set in the child, so the parent's timer and signal
        // handling stay as they were.
        itimerval t{{0, 0}, {0, 300000}};
        ::setitimer(ITIMER_REAL, &t, nullptr);
        cfg_handle *c = cfg_open(nullptr);
        if (c == nullptr)
            return 2;
        errno = 0;
        // EINTR can come only from a call that was really waiting; a lock granted from the
        // inherited accounting would return 1 and make this result 1.
        return cfg_lock(c, CFG_LOCK_READ) == 0 && errno == EINTR ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

// A device store's lock is one byte of the lock file past every slot: the
// slot locks that the daemon's clients hold for life never make it wait,
// while a lock of another process on that byte, or on the whole lock file,
// does.
TEST_F(LockTest, DeviceStoreLockWaitsForItsOwnByteOnlyNotForSlots) {
    root.set_location("/dev/null");
    struct held_case {
        mervane_test::source_site at;
        const char *what;
        off_t start;
        off_t len;
        bool waits;
    };
    // The last slot starts at (CFG_SLOT_WALK_MAX - 1) * CFG_SLOT_SIZE and ends just before
    // CFG_SLOT_WALK_MAX * CFG_SLOT_SIZE, so the store's byte must lie beyond that. A length of 0
    // means up to the end of the file however far it grows, which includes that byte.
    const held_case cases[] = {
        {MERVANE_HERE, "a slot", 0, CFG_SLOT_SIZE, false},
        {MERVANE_HERE, "the last slot a table can have",
         off_t{CFG_SLOT_WALK_MAX - 1} * CFG_SLOT_SIZE, CFG_SLOT_SIZE, false},
        {MERVANE_HERE, "the store's byte", CFG_DEVICE_LOCK_OFFSET, 1, true},
        {MERVANE_HERE, "the whole lock file", 0, 0, true},
    };
    auto check = [&](const held_case &c) {
        mervane_test::mismatches m;
        // An empty file is enough, because record locks may cover bytes past the end of a file.
        mervane_test::write_file(root.lock_file(), "");
        Signal held, release;
        const pid_t holder = ::fork();
        if (holder == 0) {
            const int fd = ::open(root.lock_file().c_str(), O_RDWR | O_CLOEXEC);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = c.start;
            fl.l_len = c.len;
            if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0)
                ::_exit(1);
            held.post();
            release.wait(10000);
            ::_exit(0);
        }
        m.ne("held.wait()", held.wait(), 0);
        if (m.failed())
            return m.result();
        Signal locked;
        // Forked after the holder has reported its lock, so the locker cannot get in first.
        const pid_t locker = ::fork();
        if (locker == 0) {
            cfg_handle *h = cfg_open(nullptr);
            const bool ok = h != nullptr && cfg_lock(h, CFG_LOCK_READ) == 1;
            locked.post(ok ? 'l' : 'x');
            ::_exit(ok ? 0 : 1);
        }
        // A waiting case expects 300 ms of silence and a grant after the release. The other cases
        // get 3 s to be granted while the holder keeps its range, and release it only afterwards.
        if (c.waits) {
            m.eq("locked.wait(300)", locked.wait(300), 0)
                .because(::testing::Message() << "the lock did not wait");
            release.post();
            m.eq("locked.wait()", locked.wait(), 'l');
        } else {
            m.eq("locked.wait(3000)", locked.wait(3000), 'l')
                .because(::testing::Message() << "the lock waited for a slot");
            release.post();
        }
        m.eq("wait_child(locker)", wait_child(locker), 0);
        m.eq("wait_child(holder)", wait_child(holder), 0);
        return m.result();
    };
    for (const held_case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

} // namespace
} // namespace core_test
