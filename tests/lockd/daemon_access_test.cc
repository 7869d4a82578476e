// Who gets a lock from the real daemon: only a process that holds the store
// open (the store the location file names, followed as that file changes);
// a user who may not open the store gets none, while users who may keep
// working.  A holder whose unlock was lost is released once its record lock
// or its hold on the store has gone.  A full slot table is logged once.
#include "lockd_support.h"
#include "lockd/cfg_lockd.h"
#include "filelock/cfg_lock_layout.h"
#include "lockd/cfg_lockd_proto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <csignal>
#include <thread>
#include <utility>
#include <unistd.h>

namespace {

using lockd_test::datagram_bytes;
using lockd_test::helper_process;
using lockd_test::in_child;
using lockd_test::tarvold_process;
using lockd_test::udp_socket;
using mervane_test::TestRoot;

constexpr uid_t kNobody = 65534;

// Sends a lock request naming this process and waits for the grant;
// resends it every 200 ms, as the library does, for up to `timeout_ms`.
bool raw_lock(const udp_socket &sock, uint16_t port, int32_t type, int timeout_ms,
              int32_t spare = 0) {
    const auto start = std::chrono::steady_clock::now();
    while (lockd_test::elapsed_ms(start) < timeout_ms) {
        sock.send_to_port(port, datagram_bytes(type, ::getpid(), spare));
        const auto answer = sock.receive(200);
        if (answer && answer->msg().type == mervane::LOCKD_GRANTED)
            return true;
    }
    return false;
}

// Sets or clears a whole-file record lock on fd.
bool record_lock(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &fl) == 0;
}

// A child started now, from this thread (a child forked while another
// thread holds an allocator's lock may never get it), whose result ("" or
// what failed) is collected later.
class child_run {
  public:
    explicit child_run(const std::function<std::string()> &fn) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            std::string result;
            try {
                result = fn();
            } catch (const std::exception &e) {
                result = std::string("exception: ") + e.what();
            }
            (void)!::write(fds[1], result.data(), result.size());
            ::_exit(result.empty() ? 0 : 1);
        }
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~child_run() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            mervane_test::wait_child(pid_, 10);
        }
        if (fd_ >= 0)
            ::close(fd_);
    }
    std::string result(int timeout_seconds = 30) {
        if (pid_ <= 0)
            return "fork failed";
        const int status = mervane_test::wait_child(std::exchange(pid_, -1), timeout_seconds);
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        if (status != 0 && text.empty())
            return "[child ended with status " + std::to_string(status) + "]";
        return text;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// What a raw client holds open when it asks for a lock (the write lock
// unless the row says otherwise), and whether it gets it: the store must
// be open in a mode that can take the record lock of that mode.
TEST(DaemonAccess, OnlyAProcessHoldingTheStoreOpenGetsALock) {
    struct access_case {
        mervane_test::source_site at;
        const char *name;
        // Run in the client before it asks: opens what it holds (the store
        // path given), returns false when that failed.
        std::function<bool(const std::string &store, std::vector<int> &held)> hold;
        bool granted;
        const char *location_suffix = ""; // after the path in the location file
        int32_t type = mervane::LOCKD_WRITE_LOCK;
    };
    auto open_path = [](const std::string &path, int flags, std::vector<int> &held) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        if (fd >= 0)
            held.push_back(fd);
        return fd >= 0;
    };
    const std::vector<access_case> cases = {
        {MERVANE_HERE, "holds nothing",
         [](const std::string &, std::vector<int> &) { return true; }, false},
        {MERVANE_HERE, "holds another file",
         [&](const std::string &store, std::vector<int> &held) {
             mervane_test::write_file(store + ".other", "");
             return open_path(store + ".other", O_RDONLY, held);
         },
         false},
        {MERVANE_HERE, "holds the store for reading, asks for the write lock",
         [&](const std::string &store, std::vector<int> &held) {
             return open_path(store, O_RDONLY, held);
         },
         false},
        {MERVANE_HERE, "holds the store for reading, asks for a read lock",
         [&](const std::string &store, std::vector<int> &held) {
             return open_path(store, O_RDONLY, held);
         },
         true, "", mervane::LOCKD_READ_LOCK},
        {MERVANE_HERE, "holds the store by O_PATH, asks for a read lock",
         [&](const std::string &store, std::vector<int> &held) {
             return open_path(store, O_PATH, held);
         },
         false, "", mervane::LOCKD_READ_LOCK},
        {MERVANE_HERE, "holds the store by O_PATH and for reading, asks for the write lock",
         [&](const std::string &store, std::vector<int> &held) {
             return open_path(store, O_PATH, held) && open_path(store, O_RDONLY, held);
         },
         false},
        {MERVANE_HERE, "holds the store for writing only, asks for the write lock",
         [&](const std::string &store, std::vector<int> &held) {
             return open_path(store, O_WRONLY, held);
         },
         true},
        {MERVANE_HERE, "holds the store for writing among other files",
         [&](const std::string &store, std::vector<int> &held) {
             return open_path("/dev/null", O_RDONLY, held) && open_path(store, O_RDWR, held) &&
                    open_path("/dev/zero", O_RDONLY, held);
         },
         true},
        {MERVANE_HERE, "holds the store through a second link",
         [&](const std::string &store, std::vector<int> &held) {
             return ::link(store.c_str(), (store + ".link").c_str()) == 0 &&
                    open_path(store + ".link", O_RDWR, held);
         },
         true},
        {MERVANE_HERE, "holds the file the store path named before it was replaced",
         [&](const std::string &store, std::vector<int> &held) {
             mervane_test::write_file(store + ".new", "");
             return open_path(store, O_RDONLY, held) &&
                    ::rename((store + ".new").c_str(), store.c_str()) == 0;
         },
         false},
        {MERVANE_HERE, "holds the store, the location file ends with a newline",
         [&](const std::string &store, std::vector<int> &held) {
             return open_path(store, O_RDWR, held);
         },
         true, "\n"},
    };
    auto check = [&](const access_case &c) {
        mervane_test::mismatches m;
        TestRoot root;
        const std::string store = root.make_store();
        mervane_test::write_file(store, "");
        root.set_location(store + c.location_suffix);
        tarvold_process daemon(root);
        m.that("daemon.running()", daemon.running()).because(::testing::Message() << daemon.log());
        if (m.failed())
            return m.result();
        const uint16_t port = daemon.port();
        m.eq("in_child(...)", in_child([&] {
                 std::vector<int> held;
                 REQUIRE(c.hold(store, held));
                 udp_socket sock;
                 const bool granted = raw_lock(sock, port, c.type, c.granted ? 5000 : 800);
                 REQUIRE(granted == c.granted);
                 return std::string();
             }),
             "")
            .because(::testing::Message() << daemon.log());
        if (!c.granted) {
            m.ne("daemon.log(...)", daemon.log().find("does not hold the store " + store + " open"),
                 std::string::npos)
                .because(::testing::Message() << daemon.log());
        }
        return m.result();
    };
    for (const access_case &c : cases)
        mervane_test::expect_at(c.at, c.name, check(c));
}

// The location file names another store: from then on the holders of that
// one get the lock, and those of the store named before do not.  Without a
// location file no store is known and no lock is granted.
TEST(DaemonAccess, TheStoreFollowsTheLocationFile) {
    TestRoot root;
    const std::string first = root.make_store("first");
    const std::string second = root.path("/second");
    mervane_test::write_file(first, "");
    mervane_test::write_file(second, "");
    tarvold_process daemon(root);
    ASSERT_TRUE(daemon.running()) << daemon.log();
    const uint16_t port = daemon.port();
    auto holder_of = [&](const std::string &store, bool expected, int timeout_ms) {
        return in_child([&] {
            const int fd = ::open(store.c_str(), O_RDONLY | O_CLOEXEC);
            REQUIRE(fd >= 0);
            udp_socket sock;
            REQUIRE(raw_lock(sock, port, mervane::LOCKD_READ_LOCK, timeout_ms) == expected);
            return std::string();
        });
    };
    EXPECT_EQ(holder_of(first, true, 5000), "");
    EXPECT_EQ(holder_of(second, false, 800), "");
    root.set_location(second);
    EXPECT_EQ(holder_of(second, true, 5000), "") << daemon.log();
    EXPECT_EQ(holder_of(first, false, 800), "");

    TestRoot bare; // no location file at all
    ::unlink(bare.location_file().c_str());
    const std::string store = bare.path("/store");
    mervane_test::write_file(store, "");
    tarvold_process lost(bare);
    ASSERT_TRUE(lost.running()) << lost.log();
    const uint16_t lost_port = lost.port();
    auto ask_lost = [&](bool expected, int timeout_ms) {
        return in_child([&] {
            const int fd = ::open(store.c_str(), O_RDWR | O_CLOEXEC);
            REQUIRE(fd >= 0);
            udp_socket sock;
            REQUIRE(raw_lock(sock, lost_port, mervane::LOCKD_WRITE_LOCK, timeout_ms) == expected);
            return std::string();
        });
    };
    EXPECT_EQ(ask_lost(false, 800), "");
    EXPECT_TRUE(lost.wait_log("no store is known")) << lost.log();
    bare.set_location(store);
    EXPECT_EQ(ask_lost(true, 5000), "") << lost.log();
}

// Makes the root reachable for another user: the store and the location
// file readable as `store_mode` gives, the lock file's directory open.
void open_root_to_others(const TestRoot &root, const std::string &store, mode_t store_mode) {
    for (const std::string &dir : {root.dir(), root.path("/etc"), root.path("/etc/opt"),
                                   root.path("/etc/opt/Pandrel"), root.path("/var")})
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
    ASSERT_EQ(::chmod(root.path("/var/tmp").c_str(), 01777), 0);
    mervane_test::write_file(store, "");
    ASSERT_EQ(::chmod(store.c_str(), store_mode), 0);
}

// A user who cannot open root's 0640 store asks for its locks as fast as
// he likes from his own socket: he gets none, and root's processes lock as
// usual.
TEST(DaemonAccess, UserWhoCannotOpenTheStoreGetsNoLock) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    TestRoot root;
    const std::string store = root.make_store();
    open_root_to_others(root, store, 0640);
    tarvold_process daemon(root);
    ASSERT_TRUE(daemon.running()) << daemon.log();
    const uint16_t port = daemon.port();
    child_run intruder([&] {
        REQUIRE(::setgid(kNobody) == 0 && ::setuid(kNobody) == 0);
        REQUIRE(::open(store.c_str(), O_RDONLY) < 0);
        udp_socket sock;
        const auto start = std::chrono::steady_clock::now();
        int granted = 0;
        while (lockd_test::elapsed_ms(start) < 1500) {
            for (int32_t type : {mervane::LOCKD_WRITE_LOCK, mervane::LOCKD_READ_LOCK})
                sock.send_to_port(port, datagram_bytes(type, ::getpid()));
            if (auto answer = sock.receive(20);
                answer && answer->msg().type == mervane::LOCKD_GRANTED)
                ++granted;
        }
        REQUIRE(granted == 0);
        return std::string();
    });
    // Root's writers go on meanwhile.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(in_child(
                      [] {
                          cfg_handle *h = cfg_open(nullptr);
                          REQUIRE(h != nullptr && mervane::cfg_lockd_client().uses_daemon == 1);
                          REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 1);
                          REQUIRE(mervane::cfg_lockd_client().uses_daemon == 1);
                          cfg_unlock(h);
                          cfg_close(h);
                          return std::string();
                      },
                      10),
                  "")
            << daemon.log();
    }
    EXPECT_EQ(intruder.result(), "") << daemon.log();
    EXPECT_NE(daemon.log().find("does not hold the store"), std::string::npos) << daemon.log();
}

// User nobody holds root's store by a descriptor that cannot take the
// record lock of the lock he asks for (O_PATH needs no right to the store
// at all; a 0644 store he may only open for reading) and asks, as fast as
// he likes: he gets nothing, and root's readers and writers lock through
// the daemon as usual.  Granted, he would have kept the lock for ever.
TEST(DaemonAccess, ADescriptorThatCannotCarryTheLockGetsNone) {
    if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr)
        GTEST_SKIP() << "needs root and the user nobody";
    struct carry_case {
        mervane_test::source_site at;
        const char *name;
        mode_t store_mode;
        int flags; // nobody's descriptor of the store
        int32_t type;
    };
    // clang-format off
    const std::vector<carry_case> cases{
        {MERVANE_HERE, "0640 store by O_PATH, write lock", 0640, O_PATH, mervane::LOCKD_WRITE_LOCK},
        {MERVANE_HERE, "0640 store by O_PATH, read lock", 0640, O_PATH, mervane::LOCKD_READ_LOCK},
        {MERVANE_HERE, "0644 store read-only, write lock", 0644, O_RDONLY, mervane::LOCKD_WRITE_LOCK},
    };
    // clang-format on
    auto check = [&](const carry_case &c) {
        mervane_test::mismatches m;
        TestRoot root;
        const std::string store = root.make_store();
        open_root_to_others(root, store, c.store_mode);
        tarvold_process daemon(root);
        m.that("daemon.running()", daemon.running()).because(::testing::Message() << daemon.log());
        if (m.failed())
            return m.result();
        const uint16_t port = daemon.port();
        child_run intruder([&] {
            REQUIRE(::setgid(kNobody) == 0 && ::setuid(kNobody) == 0);
            REQUIRE(::open(store.c_str(), c.flags | O_CLOEXEC) >= 0);
            udp_socket sock;
            const auto start = std::chrono::steady_clock::now();
            int granted = 0;
            while (lockd_test::elapsed_ms(start) < 1500) {
                sock.send_to_port(port, datagram_bytes(c.type, ::getpid()));
                if (auto answer = sock.receive(20);
                    answer && answer->msg().type == mervane::LOCKD_GRANTED)
                    ++granted;
            }
            REQUIRE(granted == 0);
            return std::string();
        });
        for (const int mode : {CFG_LOCK_WRITE, CFG_LOCK_READ, CFG_LOCK_WRITE}) {
            m.eq("root's lock",
                 in_child(
                     [mode] {
                         cfg_handle *h = cfg_open(nullptr);
                         REQUIRE(h != nullptr && mervane::cfg_lockd_client().uses_daemon == 1);
                         REQUIRE(cfg_lock(h, mode) == 1);
                         REQUIRE(mervane::cfg_lockd_client().uses_daemon == 1);
                         cfg_unlock(h);
                         cfg_close(h);
                         return std::string();
                     },
                     10),
                 "")
                .because(::testing::Message() << daemon.log());
        }
        m.eq("intruder", intruder.result(), "").because(::testing::Message() << daemon.log());
        m.ne("refusal logged", daemon.log().find("in a mode that can take a"), std::string::npos)
            .because(::testing::Message() << daemon.log());
        return m.result();
    };
    for (const carry_case &c : cases)
        mervane_test::expect_at(c.at, c.name, check(c));
}

// Root and another user who may both open the store take turns with the
// write lock through the daemon.
TEST(DaemonAccess, UsersWhoMayOpenTheStoreShareIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    TestRoot root;
    const std::string store = root.make_store();
    open_root_to_others(root, store, 0666);
    tarvold_process daemon(root);
    ASSERT_TRUE(daemon.running()) << daemon.log();
    constexpr int kRounds = 20;
    auto worker = [](bool as_nobody) {
        return [as_nobody] {
            if (as_nobody)
                REQUIRE(::setgid(kNobody) == 0 && ::setuid(kNobody) == 0);
            cfg_handle *h = cfg_open(nullptr);
            REQUIRE(h != nullptr && mervane::cfg_lockd_client().uses_daemon == 1);
            for (int i = 0; i < kRounds; ++i) {
                REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 1);
                REQUIRE(mervane::cfg_lockd_client().uses_daemon == 1);
                cfg_unlock(h);
            }
            cfg_close(h);
            return std::string();
        };
    };
    child_run as_root(worker(false)), as_nobody(worker(true));
    const std::string root_result = as_root.result(), nobody_result = as_nobody.result();
    EXPECT_EQ(root_result, "") << daemon.log();
    EXPECT_EQ(nobody_result, "") << daemon.log();
}

// A holder whose unlock never arrived: once its record lock or its hold
// on the store has gone, a waiter gets the lock; while it still holds its
// record lock it keeps the lock.  One that never takes the record lock
// loses it too: it cannot keep everyone out by never locking.  The same
// for one that does not queue but asks again and again (LOCKD_NO_QUEUE).
TEST(DaemonAccess, HolderWhoseUnlockWasLostIsReleased) {
    enum class after { drops_record_lock, closes_store, keeps_record_lock, never_took_one };
    struct lost_case {
        mervane_test::source_site at;
        const char *name;
        after what;
        bool waiter_granted;
        int32_t waiter_spare = 0; // LOCKD_NO_QUEUE: it tries, and tries again
    };
    const std::vector<lost_case> cases = {
        {MERVANE_HERE, "record lock dropped", after::drops_record_lock, true},
        {MERVANE_HERE, "store closed", after::closes_store, true},
        {MERVANE_HERE, "record lock kept", after::keeps_record_lock, false},
        {MERVANE_HERE, "no record lock ever", after::never_took_one, true},
        {MERVANE_HERE, "record lock dropped, the other tries", after::drops_record_lock, true,
         mervane::LOCKD_NO_QUEUE},
        {MERVANE_HERE, "record lock kept, the other tries", after::keeps_record_lock, false,
         mervane::LOCKD_NO_QUEUE},
    };
    auto check = [&](const lost_case &c) {
        mervane_test::mismatches m;
        TestRoot root;
        const std::string store = root.make_store();
        mervane_test::write_file(store, "");
        tarvold_process daemon(root);
        m.that("daemon.running()", daemon.running()).because(::testing::Message() << daemon.log());
        if (m.failed())
            return m.result();
        const uint16_t port = daemon.port();
        helper_process holder([&](helper_process &self) {
            const int fd = ::open(store.c_str(), O_RDWR | O_CLOEXEC);
            udp_socket sock;
            if (fd < 0 || !raw_lock(sock, port, mervane::LOCKD_WRITE_LOCK, 5000))
                return;
            if (c.what != after::never_took_one && !record_lock(fd, F_WRLCK))
                return;
            self.post_ready();
            if (!self.wait_release())
                return;
            // The unlock is lost: nothing is sent.
            if (c.what == after::drops_record_lock)
                record_lock(fd, F_UNLCK);
            if (c.what == after::closes_store)
                ::close(fd);
            self.post_ready();
            self.wait_release();
        });
        m.that("holder.wait_ready()", holder.wait_ready())
            .because(::testing::Message() << daemon.log());
        if (m.failed())
            return m.result();
        helper_process waiter([&](helper_process &self) {
            const int fd = ::open(store.c_str(), O_RDWR | O_CLOEXEC);
            udp_socket sock;
            if (fd >= 0 && raw_lock(sock, port, mervane::LOCKD_WRITE_LOCK, 20000, c.waiter_spare))
                self.post_ready();
            self.wait_release();
        });
        // The waiter has queued and the daemon has seen the holder as it is.
        m.that("not waiter.wait_ready(500)", !(waiter.wait_ready(500)));
        holder.release();
        m.that("holder.wait_ready()", holder.wait_ready())
            .because(::testing::Message() << daemon.log());
        if (m.failed())
            return m.result();
        m.eq("waiter.wait_ready(c.waiter_granted ? 5000 : 1500)",
             waiter.wait_ready(c.waiter_granted ? 5000 : 1500), c.waiter_granted)
            .because(::testing::Message() << daemon.log());
        holder.release();
        waiter.release();
        return m.result();
    };
    for (const lost_case &c : cases)
        mervane_test::expect_at(c.at, c.name, check(c));
}

// With every slot of a full table owned, the daemon says so once, and
// again once slots are free.
TEST(DaemonAccess, FullSlotTableIsLoggedOnce) {
    TestRoot root;
    root.make_store();
    constexpr size_t kSlots = mervane::CFG_SLOT_WALK_MAX;
    lockd_test::write_slot_words(root.lock_file(), std::vector<pid_t>(kSlots, 0));
    // One process owns every slot: it locks them all and its id is in each.
    auto owner = std::make_unique<lockd_test::record_lock_holder>(
        root.lock_file(), 0, static_cast<off_t>(kSlots * mervane::CFG_SLOT_SIZE));
    ASSERT_TRUE(owner->ok());
    {
        std::vector<pid_t> words(kSlots, owner->pid());
        const int fd = ::open(root.lock_file().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, words.data(), words.size() * sizeof(pid_t), 0),
                  static_cast<ssize_t>(words.size() * sizeof(pid_t)));
        ::close(fd);
    }
    tarvold_process daemon(root);
    ASSERT_TRUE(daemon.running()) << daemon.log();
    const std::string full = "slot table in " + root.lock_file() + " is full";
    EXPECT_TRUE(daemon.wait_log(full)) << daemon.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // more walks
    const std::string log = daemon.log();
    EXPECT_EQ(log.find(full), log.rfind(full)) << "logged more than once:\n" << log;
    owner.reset(); // its slots are left over now
    EXPECT_TRUE(daemon.wait_log("has free slots again")) << daemon.log();
    const auto words = lockd_test::slot_words(root.lock_file());
    EXPECT_EQ(std::count(words.begin(), words.end(), 0), static_cast<long>(kSlots));
}

} // namespace
