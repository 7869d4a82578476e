// Who the library trusts with the store's locks.
//
// The daemon: only while the process its pid file names holds the socket
// bound to the daemon's port, at detection and at every liveness check.  A
// pid file naming a live root process that is not the daemon (its id used
// again) and a stand-in of another user on the port must not grant locks.
//
// The lock file of a device store: its owner may write the store, and its
// bits give nobody more than the store does (bits beyond are taken away by
// root or its owner; otherwise the lock fails with a message), so a user
// who may not use the store cannot stall its writers by read-locking the
// lock file.  A user who may only read the lock file still takes read
// locks.
#include "lockd_support.h"
#include "lockd/cfg_lockd.h"
#include "lock/cfg_lock.h"
#include "filelock/cfg_lock_layout.h"
#include "lockd/cfg_lockd_proto.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

using lockd_test::helper_process;
using lockd_test::in_child;
using mervane_test::Signal;
using mervane_test::TestRoot;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

bool can_switch_users() { return ::geteuid() == 0; }

// Lets another user reach the root's files: the directories searchable,
// var/tmp sticky and writable by all, as /var/tmp is.
void open_root_to_others(const TestRoot &root) {
    for (const std::string &dir : {root.dir(), root.path("/etc"), root.path("/etc/opt"),
                                   root.path("/etc/opt/Pandrel"), root.path("/var")})
        ::chmod(dir.c_str(), 0755);
    ::chmod(root.path("/var/tmp").c_str(), 01777);
    ::chmod(root.location_file().c_str(), 0644);
}

// Becomes user nobody (in a child).
bool become_nobody() { return ::setgid(kNogroup) == 0 && ::setuid(kNobody) == 0; }

// A process that binds 127.0.0.1:port (as `uid`, when not root) and, when
// `grant_all`, answers every lock request with a grant, as a stand-in for
// the daemon would; until released.
std::unique_ptr<helper_process> port_holder(uint16_t port, uid_t uid, bool grant_all) {
    auto p = std::make_unique<helper_process>([port, uid, grant_all](helper_process &self) {
        if (uid != 0 && !become_nobody())
            return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return;
        self.post_ready();
        while (!self.wait_release(grant_all ? 20 : 30000)) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0)
                continue;
            mervane::cfg_lockd_msg m{};
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (::recvfrom(fd, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&from), &len) !=
                sizeof m)
                continue;
            if (m.type == mervane::LOCKD_READ_LOCK || m.type == mervane::LOCKD_WRITE_LOCK) {
                const mervane::cfg_lockd_msg g{mervane::LOCKD_GRANTED, m.pid, 0};
                ::sendto(fd, &g, sizeof g, 0, reinterpret_cast<sockaddr *>(&from), len);
            }
        }
    });
    if (!p->wait_ready())
        return nullptr;
    return p;
}

// A live root process that holds no socket: the process a stale pid file
// names once its id went to another program.
std::unique_ptr<helper_process> bystander() {
    auto p = std::make_unique<helper_process>([](helper_process &self) {
        self.post_ready();
        self.wait_release(60000);
    });
    if (!p->wait_ready())
        return nullptr;
    return p;
}

// ---------------------------------------------------------------------------
// The daemon
// ---------------------------------------------------------------------------

// Who holds the daemon's port, and who the pid file names.
struct trust_case {
    mervane_test::source_site at;
    const char *name;
    bool named_holds_port; // the named process holds the socket on the port
    bool stranger_on_port; // else another user's process holds the port
    int expected_lockd;
};

TEST(DaemonTrust, OnlyTheNamedProcessHoldingThePortIsTheDaemon) {
    if (!can_switch_users())
        GTEST_SKIP() << "needs root to run a stand-in and clients as user nobody";
    const trust_case cases[] = {
        {MERVANE_HERE, "the named process holds the port", true, false, 1},
        {MERVANE_HERE, "a stranger holds the port, the named root process does not", false, true,
         0},
        {MERVANE_HERE, "nobody holds the port", false, false, 0},
    };
    auto check = [&](const trust_case &c, bool client_is_nobody) {
        mervane_test::mismatches m;
        TestRoot root;
        const std::string store = root.make_store();
        open_root_to_others(root);
        mervane_test::write_file(store, "", 0666);
        ::chmod(store.c_str(), 0666);
        const uint16_t port = lockd_test::free_udp_port();
        m.ne("port", port, 0);
        if (m.failed())
            return m.result();
        lockd_test::set_lockd_port(port);
        std::unique_ptr<helper_process> named, stranger;
        if (c.named_holds_port) {
            named = port_holder(port, 0, false);
        } else {
            named = bystander();
            if (c.stranger_on_port) {
                stranger = port_holder(port, kNobody, true);
                m.that("stranger", stranger);
                if (m.failed())
                    return m.result();
            }
        }
        m.that("named", named);
        if (m.failed())
            return m.result();
        lockd_test::write_pid_file(root, std::to_string(named->pid()) + "\n");
        m.eq("in_child(...)", in_child([&] {
                 if (client_is_nobody)
                     REQUIRE(become_nobody());
                 cfg_handle *h = cfg_open(nullptr);
                 REQUIRE(h != nullptr);
                 REQUIRE(mervane::cfg_lockd_client().uses_daemon == c.expected_lockd);
                 cfg_close(h);
                 return std::string();
             }),
             "");
        return m.result();
    };
    for (const trust_case &c : cases) {
        mervane_test::mismatches m;
        m.also("client root", check(c, false)).also("client nobody", check(c, true));
        mervane_test::expect_at(c.at, c.name, m.result());
    }
}

// Seen once: a stale pid file of root naming a live root process, and
// a stand-in of another user on the port that grants every request.  Two
// root writers must still exclude each other.
TEST(DaemonTrust, StandInOnThePortCannotLetTwoWritersIn) {
    if (!can_switch_users())
        GTEST_SKIP() << "needs root to run the stand-in as user nobody";
    TestRoot root;
    root.make_store();
    open_root_to_others(root);
    const uint16_t port = lockd_test::free_udp_port();
    lockd_test::set_lockd_port(port);
    auto named = bystander();
    auto stranger = port_holder(port, kNobody, true);
    ASSERT_TRUE(named && stranger);
    lockd_test::write_pid_file(root, std::to_string(named->pid()) + "\n");
    Signal first_locked, second_locked;
    helper_process first([&](helper_process &self) {
        cfg_handle *h = cfg_open(nullptr);
        if (h == nullptr || cfg_lock(h, CFG_LOCK_WRITE) != 1)
            return;
        first_locked.post();
        self.wait_release();
        cfg_unlock(h);
    });
    ASSERT_NE(first_locked.wait(), 0);
    helper_process second([&](helper_process &self) {
        cfg_handle *h = cfg_open(nullptr);
        if (h == nullptr || cfg_lock(h, CFG_LOCK_WRITE) != 1)
            return;
        second_locked.post();
        self.wait_release();
    });
    EXPECT_EQ(second_locked.wait(700), 0) << "two writers held the write lock";
    first.release();
    EXPECT_NE(second_locked.wait(5000), 0);
    second.release();
}

// After detection the daemon's process lets its socket go and a stand-in
// binds the port and answers nothing: the next liveness check of a wait
// sees that the named process no longer holds the socket, and the lock is
// taken with record locks.  A process that merely lives on is not the
// daemon.
TEST(DaemonTrust, LivenessCheckSeesTheDaemonsSocketGone) {
    TestRoot root;
    root.make_store();
    const uint16_t port = lockd_test::free_udp_port();
    lockd_test::set_lockd_port(port);
    // The daemon: holds the port until told, then lives on without it.
    Signal let_go, gone;
    helper_process daemon([&](helper_process &self) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return;
        self.post_ready();
        if (let_go.wait(30000) == 0)
            return;
        ::close(fd);
        gone.post();
        self.wait_release();
    });
    ASSERT_TRUE(daemon.wait_ready());
    lockd_test::write_pid_file(root, std::to_string(daemon.pid()) + "\n");
    Signal opened, go;
    std::string result;
    std::thread client([&] {
        result = in_child(
            [&] {
                cfg_handle *h = cfg_open(nullptr);
                REQUIRE(h != nullptr);
                REQUIRE(mervane::cfg_lockd_client().uses_daemon == 1);
                opened.post();
                REQUIRE(go.wait() != 0);
                REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 1);
                REQUIRE(mervane::cfg_lockd_client().uses_daemon == 0);
                REQUIRE(h->lock_fd == h->store_fd);
                cfg_close(h);
                return std::string();
            },
            20);
    });
    EXPECT_NE(opened.wait(), 0);
    let_go.post();
    EXPECT_NE(gone.wait(), 0);
    lockd_test::udp_socket silent("127.0.0.1", port); // answers nothing, refuses nothing
    go.post();
    client.join();
    EXPECT_EQ(result, "");
    daemon.release();
}

// ---------------------------------------------------------------------------
// The lock file of a device store
// ---------------------------------------------------------------------------

// A device store of the test's own: a node of the null device below the
// root with the given bits.  Empty when nodes cannot be made here.
std::string make_device_store(const TestRoot &root, mode_t mode) {
    const std::string path = root.path("/dev-store");
    ::unlink(path.c_str());
    if (::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0)
        return "";
    ::chmod(path.c_str(), mode);
    root.set_location(path);
    return path;
}

struct lock_file_case {
    mervane_test::source_site at;
    const char *name;
    mode_t store_mode;
    bool lock_file_exists;
    mode_t lock_file_mode;
    uid_t lock_file_uid;
    gid_t lock_file_gid;
    bool locks;        // a root writer's lock succeeds
    mode_t mode_after; // the lock file's bits afterwards
};

TEST(LockFileTrust, LockFileFollowsTheDeviceStore) {
    if (!can_switch_users())
        GTEST_SKIP() << "needs root to give files to another user";
    const lock_file_case cases[] = {
        {MERVANE_HERE, "missing: made with the store's bits", 0660, false, 0, 0, 0, true, 0660},
        {MERVANE_HERE, "readable by all: narrowed to the store's", 0640, true, 0644, 0, 0, true,
         0640},
        {MERVANE_HERE, "group of another group: its group bits go", 0660, true, 0660, 0, kNogroup,
         true, 0600},
        {MERVANE_HERE, "no more than the store: kept", 0664, true, 0644, 0, 0, true, 0644},
        {MERVANE_HERE, "owned by a user who may not write the store: replaced", 0640, true, 0600,
         kNobody, kNogroup, true, 0640},
        {MERVANE_HERE, "owned by a user the store lets write", 0666, true, 0644, kNobody, kNogroup,
         true, 0644},
    };
    std::string skipped; // why the rest of the table cannot run here
    auto check = [&](const lock_file_case &c) {
        mervane_test::mismatches m;
        TestRoot root;
        root.make_store();
        const std::string device = make_device_store(root, c.store_mode);
        if (device.empty()) {
            skipped = "device nodes cannot be made here (mknod refused)";
            return m.result();
        }
        const std::string lock_file = root.lock_file();
        if (c.lock_file_exists) {
            mervane_test::write_file(lock_file, "");
            m.eq("::chown(lock_file.c_str(), c.lock_file_uid, c.lock_file_gid)",
                 ::chown(lock_file.c_str(), c.lock_file_uid, c.lock_file_gid), 0);
            if (m.failed())
                return m.result();
            m.eq("::chmod(lock_file.c_str(), c.lock_file_mode)",
                 ::chmod(lock_file.c_str(), c.lock_file_mode), 0);
            if (m.failed())
                return m.result();
        }
        m.eq("in_child(...)", in_child([&] {
                 ::umask(022); // a new lock file's bits are the store's all the same
                 cfg_handle *h = cfg_open(nullptr);
                 REQUIRE(h != nullptr);
                 REQUIRE(cfg_hint(h, 0) == CFH_DEVICE);
                 errno = 0;
                 const int got = cfg_lock(h, CFG_LOCK_WRITE);
                 if (c.locks) {
                     REQUIRE(got == 1);
                     const pid_t me = ::getpid();
                     REQUIRE(in_child([&] {
                                 REQUIRE(lockd_test::record_lock_owner(
                                             lock_file, mervane::CFG_DEVICE_LOCK_OFFSET, 1) == me);
                                 return std::string();
                             }) == "");
                     cfg_unlock(h);
                 } else {
                     REQUIRE(got == 0);
                     REQUIRE(errno == EACCES);
                     int severity = 0;
                     const char *msg = cfg_error(&severity);
                     REQUIRE(msg != nullptr &&
                             std::string(msg) == "cfg_lock: lock file not trusted");
                 }
                 cfg_close(h);
                 return std::string();
             }),
             "");
        struct stat st {};
        m.eq("::stat(lock_file.c_str(), &st)", ::stat(lock_file.c_str(), &st), 0);
        if (m.failed())
            return m.result();
        m.eq("st.st_mode & 0777", st.st_mode & 0777, c.mode_after);
        if (!c.lock_file_exists) {
            struct stat store_st {};
            m.eq("::stat(device.c_str(), &store_st)", ::stat(device.c_str(), &store_st), 0);
            if (m.failed())
                return m.result();
            m.eq("st.st_uid", st.st_uid, store_st.st_uid);
            m.eq("st.st_gid", st.st_gid, store_st.st_gid);
        }
        return m.result();
    };
    for (const lock_file_case &c : cases) {
        mervane_test::expect_at(c.at, c.name, check(c));
        if (!skipped.empty())
            GTEST_SKIP() << skipped;
    }
}

// Who holds the device stores' byte in a planted lock file while root's
// first lock comes.
enum class byte_holder {
    none,
    // User nobody, who holds no device whose store could trust his file:
    // only /dev/null (every user may write it) and a terminal of his own.
    stranger,
    stranger_read_lock, // the same, with a read lock
    stranger_ofd_lock,  // the same, with a lock of the open file description
    // User nobody holding open a device node of his own (which the
    // library would take for a store he may write: his file is one its
    // users trust).
    user_of_his_store,
};

// A process of user nobody that holds the byte as `who` says until
// released; `his_device` is a device node of his for user_of_his_store.
std::unique_ptr<helper_process> hold_device_byte(const std::string &lock_file, byte_holder who,
                                                 const std::string &his_device) {
    auto p = std::make_unique<helper_process>([=](helper_process &self) {
        if (!become_nobody())
            return;
        std::vector<int> open_devices{::open("/dev/null", O_RDWR | O_CLOEXEC)};
        if (who == byte_holder::user_of_his_store) {
            open_devices.push_back(::open(his_device.c_str(), O_RDWR | O_CLOEXEC));
        } else {
            const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
                return;
            open_devices.push_back(master);
            open_devices.push_back(::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC));
        }
        for (int fd : open_devices)
            if (fd < 0)
                return;
        const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
        struct flock fl {};
        fl.l_type = who == byte_holder::stranger_read_lock ? F_RDLCK : F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = mervane::CFG_DEVICE_LOCK_OFFSET;
        fl.l_len = 1;
        const int command = who == byte_holder::stranger_ofd_lock ? F_OFD_SETLK : F_SETLK;
        if (fd < 0 || ::fcntl(fd, command, &fl) != 0)
            return;
        self.post_ready();
        self.wait_release();
    });
    if (!p->wait_ready())
        return nullptr;
    return p;
}

// What user nobody plants at the lock file's path before root's first lock
// of a device store: root's writer gets its lock at once all the same, in a
// new lock file that follows the store (a regular file of root's with the
// store's bits and one name) put in its place; nothing planted is written
// through; and a lock file that root's processes trust is kept as it is.
// Before, each planted kind made every lock of root fail at once until an
// administrator removed it.  A planted file in which its owner holds the
// byte is replaced under him, unless he holds open a device whose store's
// users could trust his file (then he might be one of them, locking that
// store: the file stays until he lets go, and root is refused meanwhile).
TEST(LockFileTrust, APlantedLockFileIsReplacedAndRootLocks) {
    if (!can_switch_users())
        GTEST_SKIP() << "needs root to plant files of user nobody";
    struct plant_case {
        mervane_test::source_site at;
        const char *name;
        // Plants at `lock_file` (victim: a file of root's that must stay as
        // it is); false when that failed.
        std::function<bool(const std::string &lock_file, const std::string &victim)> plant;
        bool replaced; // false: the file at the path stays (same inode)
        byte_holder holder = byte_holder::none;
    };
    const auto nobodys = [](const std::string &path) {
        return ::lchown(path.c_str(), kNobody, kNogroup) == 0;
    };
    const auto his_open_file = [&](const std::string &lf, const std::string &) {
        mervane_test::write_file(lf, "");
        return ::chmod(lf.c_str(), 0666) == 0 && nobodys(lf);
    };
    // clang-format off
    const std::vector<plant_case> cases{
        {MERVANE_HERE, "his own file", [&](const std::string &lf, const std::string &) {
             mervane_test::write_file(lf, "", 0600);
             return nobodys(lf); }, true},
        {MERVANE_HERE, "his own file, open to all", [&](const std::string &lf, const std::string &) {
             mervane_test::write_file(lf, "");
             return ::chmod(lf.c_str(), 0666) == 0 && nobodys(lf); }, true},
        {MERVANE_HERE, "his file with the device byte locked by him",
         his_open_file, true, byte_holder::stranger},
        {MERVANE_HERE, "his file with the device byte read-locked by him",
         his_open_file, true, byte_holder::stranger_read_lock},
        {MERVANE_HERE, "his file with the device byte locked by an open file description",
         his_open_file, true, byte_holder::stranger_ofd_lock},
        {MERVANE_HERE, "his file with the device byte locked by a user of his own device",
         his_open_file, true, byte_holder::user_of_his_store},
        {MERVANE_HERE, "a symbolic link to a file of root's",
         [&](const std::string &lf, const std::string &victim) {
             return ::symlink(victim.c_str(), lf.c_str()) == 0 && nobodys(lf); }, true},
        {MERVANE_HERE, "a hard link of a file of root's",
         [&](const std::string &lf, const std::string &victim) {
             return ::link(victim.c_str(), lf.c_str()) == 0; }, true},
        {MERVANE_HERE, "a FIFO", [&](const std::string &lf, const std::string &) {
             return ::mkfifo(lf.c_str(), 0666) == 0 && nobodys(lf); }, true},
        {MERVANE_HERE, "a trusted file of root's: kept", [&](const std::string &lf,
                                                             const std::string &) {
             mervane_test::write_file(lf, "");
             return ::chmod(lf.c_str(), 0660) == 0; }, false},
    };
    // clang-format on
    std::string skipped;
    auto check = [&](const plant_case &c) {
        mervane_test::mismatches m;
        TestRoot root;
        root.make_store();
        const std::string device = make_device_store(root, 0660);
        if (device.empty()) {
            skipped = "device nodes cannot be made here (mknod refused)";
            return m.result();
        }
        const std::string lock_file = root.lock_file();
        const std::string victim = root.path("/victim");
        mervane_test::write_file(victim, "precious");
        m.eq("::chmod(var/tmp, 01777)", ::chmod(root.path("/var/tmp").c_str(), 01777), 0);
        m.that("planted", c.plant(lock_file, victim));
        if (m.failed())
            return m.result();
        struct stat before {};
        ::lstat(lock_file.c_str(), &before);
        std::unique_ptr<helper_process> holder;
        if (c.holder != byte_holder::none) {
            open_root_to_others(root);
            const std::string his_device = root.path("/his-device");
            m.eq("::mknod(his device)",
                 ::mknod(his_device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
            m.eq("::chown(his device)", ::chown(his_device.c_str(), kNobody, kNogroup), 0);
            holder = hold_device_byte(lock_file, c.holder, his_device);
            m.that("the byte is held", holder != nullptr);
            if (m.failed())
                return m.result();
        }
        if (c.holder == byte_holder::user_of_his_store) {
            // A lock held by one who may be another device store's user,
            // who trusts the file: while it is held, the file stays, and
            // root's lock is refused at once.
            m.eq("root's writer while the byte is held",
                 in_child(
                     [&] {
                         cfg_handle *h = cfg_open(nullptr);
                         REQUIRE(h != nullptr);
                         errno = 0;
                         REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 0);
                         REQUIRE(errno == EACCES);
                         cfg_close(h);
                         return std::string();
                     },
                     10),
                 "");
            struct stat meanwhile {};
            m.eq("::lstat(lock_file)", ::lstat(lock_file.c_str(), &meanwhile), 0);
            m.that("not replaced while the byte is held", meanwhile.st_ino == before.st_ino);
            holder.reset(); // the holder lets go: now it is replaced
        }
        // Two of root's writers, one after the other: both lock, in the
        // same file, and the second finds it trusted.
        for (int writer = 0; writer < 2; ++writer) {
            m.eq("root's writer",
                 in_child(
                     [&] {
                         cfg_handle *h = cfg_open(nullptr);
                         REQUIRE(h != nullptr && cfg_hint(h, 0) == CFH_DEVICE);
                         REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 1);
                         const pid_t me = ::getpid();
                         REQUIRE(in_child([&] {
                                     REQUIRE(lockd_test::record_lock_owner(
                                                 lock_file, mervane::CFG_DEVICE_LOCK_OFFSET, 1) ==
                                             me);
                                     return std::string();
                                 }) == "");
                         cfg_unlock(h);
                         cfg_close(h);
                         return std::string();
                     },
                     10),
                 "");
        }
        struct stat after {};
        m.eq("::lstat(lock_file)", ::lstat(lock_file.c_str(), &after), 0);
        m.that("a regular file", S_ISREG(after.st_mode));
        m.eq("links", after.st_nlink, nlink_t{1});
        m.eq("replaced", after.st_ino != before.st_ino, c.replaced);
        if (c.replaced) {
            m.eq("owner", after.st_uid, uid_t{0});
            m.eq("bits", after.st_mode & 0777, mode_t{0660});
        }
        m.eq("victim", mervane_test::read_file(victim), "precious");
        struct stat victim_st {};
        m.eq("::stat(victim)", ::stat(victim.c_str(), &victim_st), 0);
        m.eq("victim's bits", victim_st.st_mode & 0777, mode_t{0644});
        return m.result();
    };
    for (const plant_case &c : cases) {
        mervane_test::expect_at(c.at, c.name, check(c));
        if (!skipped.empty())
            GTEST_SKIP() << skipped;
    }
}

// The replaced lock file against the plain one, with the record locks alone
// and through the daemon: root's writers of a device store, started at once
// (so several replace at the same moment), each hold the write lock alone;
// one killed while it holds the lock lets the next one in; afterwards one
// trusted lock file stands at the path.
TEST(LockFileTrust, WritersExcludeEachOtherInAReplacedLockFileAsInAPlainOne) {
    if (!can_switch_users())
        GTEST_SKIP() << "needs root to plant files of user nobody";
    struct exclusion_case {
        mervane_test::source_site at;
        const char *name;
        bool planted;
        bool daemon;
    };
    // clang-format off
    const std::vector<exclusion_case> cases{
        {MERVANE_HERE, "plain, record locks", false, false},
        {MERVANE_HERE, "planted, record locks", true, false},
        {MERVANE_HERE, "plain, daemon", false, true},
        {MERVANE_HERE, "planted, daemon", true, true},
    };
    // clang-format on
    constexpr int kWriters = 6, kRounds = 4;
    std::string skipped;
    auto check = [&](const exclusion_case &c) {
        mervane_test::mismatches m;
        TestRoot root;
        root.make_store();
        const std::string device = make_device_store(root, 0660);
        if (device.empty()) {
            skipped = "device nodes cannot be made here (mknod refused)";
            return m.result();
        }
        const std::string lock_file = root.lock_file();
        const std::string inside = root.path("/inside");
        m.eq("::chmod(var/tmp, 01777)", ::chmod(root.path("/var/tmp").c_str(), 01777), 0);
        if (c.planted) {
            mervane_test::write_file(lock_file, "", 0666);
            m.eq("planted", ::chown(lock_file.c_str(), kNobody, kNogroup), 0);
        }
        std::optional<lockd_test::tarvold_process> daemon;
        if (c.daemon) {
            daemon.emplace(root);
            m.that("daemon running", daemon->running());
        }
        if (m.failed())
            return m.result();
        Signal go;
        std::vector<std::unique_ptr<helper_process>> writers;
        for (int i = 0; i < kWriters; ++i)
            writers.push_back(std::make_unique<helper_process>([&](helper_process &self) {
                cfg_handle *h = cfg_open(nullptr);
                if (h == nullptr || go.wait(20000) == 0)
                    return;
                go.post(); // the next one starts too
                bool alone = true;
                for (int r = 0; r < kRounds && alone; ++r) {
                    if (cfg_lock(h, CFG_LOCK_WRITE) != 1 ||
                        mervane::cfg_lockd_client().uses_daemon != c.daemon)
                        return;
                    const int marker =
                        ::open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                    alone = marker >= 0;
                    ::usleep(5000);
                    if (marker >= 0) {
                        ::close(marker);
                        ::unlink(inside.c_str());
                    }
                    cfg_unlock(h);
                }
                if (alone)
                    self.post_ready();
                cfg_close(h);
            }));
        go.post(); // all of them at once, on the planted file
        for (auto &w : writers)
            m.that("each writer locked alone, every round", w->wait_ready(20000));
        // A writer that crashes while it holds the lock keeps the next one
        // out until it has gone.
        Signal locked;
        helper_process crashed([&](helper_process &self) {
            cfg_handle *h = cfg_open(nullptr);
            if (h != nullptr && cfg_lock(h, CFG_LOCK_WRITE) == 1) {
                locked.post();
                self.wait_release();
            }
        });
        m.ne("the crashed writer locks", locked.wait(10000), 0);
        helper_process next([&](helper_process &self) {
            cfg_handle *h = cfg_open(nullptr);
            if (h != nullptr && cfg_lock(h, CFG_LOCK_WRITE) == 1)
                self.post_ready();
            self.wait_release();
        });
        m.that("the next waits behind the holder", !next.wait_ready(300));
        crashed.kill_now();
        m.that("the next locks once the holder crashed", next.wait_ready(10000));
        next.release();
        struct stat st {};
        m.eq("::lstat(lock_file)", ::lstat(lock_file.c_str(), &st), 0);
        m.that("one regular file", S_ISREG(st.st_mode) && st.st_nlink == 1);
        m.eq("owner", st.st_uid, uid_t{0});
        // No lock request was refused.  (An unlock that a writer sent just
        // before it closed its socket and ended may reach the daemon after
        // the socket is gone and be refused: the daemon then releases the
        // lock as the process's end.)
        if (daemon) {
            const std::string unlock_refused =
                "refused request " + std::to_string(mervane::LOCKD_UNLOCK) + " ";
            std::istringstream log(daemon->log());
            bool lock_refused = false;
            for (std::string line; std::getline(log, line);)
                lock_refused = lock_refused || (line.find("refused") != std::string::npos &&
                                                line.find(unlock_refused) == std::string::npos);
            m.that("no lock request was refused", !lock_refused)
                .because(::testing::Message() << daemon->log());
        }
        return m.result();
    };
    for (const exclusion_case &c : cases) {
        mervane_test::expect_at(c.at, c.name, check(c));
        if (!skipped.empty())
            GTEST_SKIP() << skipped;
    }
}

// The stall seen: a user who may not use a device store read-locks the
// world-readable lock file, and every writer of the store waits.  Once a
// lock of root has made the lock file follow the store, that user cannot
// open it at all; a user who may read the store (and so the lock file)
// takes read locks, and no write lock.
TEST(LockFileTrust, OnlyUsersOfTheStoreMayLockTheLockFile) {
    if (!can_switch_users())
        GTEST_SKIP() << "needs root to run a client as user nobody";
    struct user_case {
        mervane_test::source_site at;
        const char *name;
        mode_t store_mode;
        bool may_open_lock_file;
    };
    const user_case cases[] = {
        {MERVANE_HERE, "store closed to others", 0640, false},
        {MERVANE_HERE, "store readable by others", 0644, true},
    };
    std::string skipped; // why the rest of the table cannot run here
    auto check = [&](const user_case &c) {
        mervane_test::mismatches m;
        TestRoot root;
        root.make_store();
        open_root_to_others(root);
        const std::string device = make_device_store(root, c.store_mode);
        if (device.empty()) {
            skipped = "device nodes cannot be made here (mknod refused)";
            return m.result();
        }
        const std::string lock_file = root.lock_file();
        mervane_test::write_file(lock_file, ""); // as the slot table leaves it
        m.eq("::chmod(lock_file.c_str(), 0644)", ::chmod(lock_file.c_str(), 0644), 0);
        if (m.failed())
            return m.result();
        // Root's first lock makes the file follow the store.
        m.eq("in_child(...)", in_child([] {
                 cfg_handle *h = cfg_open(nullptr);
                 REQUIRE(h != nullptr && cfg_lock(h, CFG_LOCK_WRITE) == 1);
                 cfg_close(h);
                 return std::string();
             }),
             "");
        // The other user, with a handle whose store was opened for him (a
        // read-only store descriptor is what he would get himself).
        m.eq("in_child(...)", in_child([&] {
                 cfg_handle *h = cfg_open(nullptr);
                 REQUIRE(h != nullptr);
                 REQUIRE(become_nobody());
                 const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
                 REQUIRE((fd >= 0) == c.may_open_lock_file);
                 if (fd >= 0)
                     ::close(fd);
                 errno = 0;
                 const int read_lock = cfg_lock(h, CFG_LOCK_READ);
                 if (c.may_open_lock_file) {
                     REQUIRE(read_lock == 1);
                     errno = 0;
                     REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 0);
                     REQUIRE(errno == EACCES);
                     int severity = 0;
                     REQUIRE(std::string(cfg_error(&severity)) ==
                             "cfg_lock: lock file not writable");
                     REQUIRE(mervane::cfg_rdlock(h) == 1); // the read lock stays
                     REQUIRE(mervane::cfg_wrlock(h) == 0);
                 } else {
                     REQUIRE(read_lock == 0);
                     REQUIRE(errno == EACCES);
                 }
                 cfg_close(h);
                 return std::string();
             }),
             "");
        // The user opening the store himself: for reading only.
        m.eq("in_child(...)", in_child([&] {
                 REQUIRE(become_nobody());
                 cfg_handle *h = cfg_open(nullptr);
                 REQUIRE((h != nullptr) == c.may_open_lock_file);
                 if (h == nullptr)
                     return std::string();
                 REQUIRE(cfg_lock(h, CFG_LOCK_READ) == 1);
                 errno = 0;
                 REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 0);
                 REQUIRE(errno == EACCES);
                 REQUIRE(mervane::cfg_rdlock(h) == 1);
                 cfg_close(h);
                 return std::string();
             }),
             "");
        return m.result();
    };
    for (const user_case &c : cases) {
        mervane_test::expect_at(c.at, c.name, check(c));
        if (!skipped.empty())
            GTEST_SKIP() << skipped;
    }
}

} // namespace
