// The lock-daemon client against a scripted fake daemon in the test
// process: the request bytes, which answers count, lock-holder questions,
// the exit handler, fork, and the fallback to record locks.  The client
// runs in a forked child (its state is process-wide); the fake daemon's
// pid file names the test process, which is alive and ours.
#include "lockd_support.h"
#include "image/cfg_core.h"
#include "lock/cfg_lock.h"
#include "lockd/cfg_lockd_proto.h"
#include "lockd/cfg_lockd.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using lockd_test::datagram;
using lockd_test::datagram_bytes;
using lockd_test::fake_daemon;
using lockd_test::in_child;
using mervane_test::TestRoot;

// A fresh root with a store named in the location file.
class DaemonClientTest : public ::testing::Test {
  protected:
    void SetUp() override { root_.make_store(); }

    TestRoot root_;
};

// Receives the next datagram and checks it is exactly the request `type`
// from `pid` with 0 in the spare word.
::testing::AssertionResult is_request(const std::optional<datagram> &d, int32_t type, pid_t pid) {
    if (!d)
        return ::testing::AssertionFailure() << "no datagram (expected type " << type << ")";
    if (d->bytes != datagram_bytes(type, pid, 0)) {
        auto m = d->msg();
        return ::testing::AssertionFailure()
               << "got " << d->bytes.size() << " bytes: type " << m.type << " pid " << m.pid
               << " spare " << m.spare << "; expected type " << type << " pid " << pid;
    }
    return ::testing::AssertionSuccess();
}

TEST_F(DaemonClientTest, RequestsAreTwelveHostOrderBytes) {
    fake_daemon fake(root_, ::getpid());
    pid_t child = 0;
    std::thread client([&] {
        // The child's script: status, write lock, unlock twice, read lock, the
        // holder question (another handle, not locked), close.
        EXPECT_EQ(in_child([&] {
                      cfg_handle *h = cfg_open(nullptr);
                      REQUIRE(h != nullptr);
                      REQUIRE(mervane::cfg_lockd_client().uses_daemon == 1);
                      cfg_lockd_stat();
                      REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 1);
                      // The record lock under the grant.
                      REQUIRE(h->lock_fd == h->store_fd);
                      cfg_unlock(h);
                      cfg_unlock(h); // holds nothing, has a header: sent all the same
                      REQUIRE(cfg_lock(h, CFG_LOCK_READ) == 1);
                      cfg_handle *other = cfg_open(nullptr);
                      REQUIRE(other != nullptr);
                      int mode = -1;
                      pid_t holder = 0;
                      REQUIRE(cfg_get_lock(other, &mode, &holder) == 1);
                      REQUIRE(mode == CFG_LOCK_READ && holder == ::getpid());
                      cfg_close(other); // never locked: no header, nothing sent
                      cfg_close(h);     // unlocks
                      return std::string();
                  }),
                  "");
    });
    // Each request in order; lock requests are granted, the holder
    // question answered with "read-locked by the child".
    auto first = fake.receive();
    ASSERT_TRUE(first);
    child = first->msg().pid;
    EXPECT_TRUE(is_request(first, mervane::LOCKD_STATUS, child));
    auto wr = fake.receive();
    EXPECT_TRUE(is_request(wr, mervane::LOCKD_WRITE_LOCK, child));
    if (wr)
        fake.reply(*wr, mervane::LOCKD_GRANTED, child);
    EXPECT_TRUE(is_request(fake.receive(), mervane::LOCKD_UNLOCK, child));
    EXPECT_TRUE(is_request(fake.receive(), mervane::LOCKD_UNLOCK, child));
    auto rd = fake.receive();
    EXPECT_TRUE(is_request(rd, mervane::LOCKD_READ_LOCK, child));
    if (rd)
        fake.reply(*rd, mervane::LOCKD_GRANTED, child);
    auto q = fake.receive();
    EXPECT_TRUE(is_request(q, mervane::LOCKD_LOCKED_BY, child));
    if (q)
        fake.reply(*q, mervane::LOCKD_READ_LOCK, child);
    EXPECT_TRUE(is_request(fake.receive(), mervane::LOCKD_UNLOCK, child));
    client.join();
    EXPECT_FALSE(fake.receive(200)) << "nothing more after the close";
}

// The daemon knows only the process: two handles of one process must not
// undo each other's lock.  A request goes out only when the process's
// strongest mode changes, and the unlock only when no handle holds a lock.
TEST_F(DaemonClientTest, HandlesOfOneProcessShareTheDaemonLock) {
    fake_daemon fake(root_, ::getpid());
    std::thread client([&] {
        EXPECT_EQ(in_child(
                      [&] {
                          cfg_handle *a = cfg_open(nullptr);
                          cfg_handle *b = cfg_open(nullptr);
                          REQUIRE(a != nullptr && b != nullptr &&
                                  mervane::cfg_lockd_client().uses_daemon == 1);
                          REQUIRE(cfg_lock(a, CFG_LOCK_WRITE) == 1); // write request
                          REQUIRE(cfg_lock(b, CFG_LOCK_READ) == 1);  // nothing: no downgrade
                          cfg_unlock(b);                             // nothing: a still writes
                          cfg_close(b);                              // nothing
                          REQUIRE(mervane::cfg_wrlock(a) == 1);
                          b = cfg_open(nullptr);
                          REQUIRE(b != nullptr);
                          REQUIRE(cfg_lock(b, CFG_LOCK_READ) == 1);  // nothing
                          cfg_unlock(a);                             // read request: b reads
                          REQUIRE(cfg_lock(a, CFG_LOCK_WRITE) == 1); // write request
                          cfg_unlock(a);                             // read request
                          cfg_unlock(b);                             // unlock
                          REQUIRE(mervane::cfg_lockd_client().locked == 0);
                          cfg_lockd_stat(); // the end of the script
                          ::_exit(0);
                      },
                      15),
                  "");
    });
    std::vector<int32_t> types;
    pid_t child = 0;
    while (auto d = fake.receive(3000)) {
        const mervane::cfg_lockd_msg m = d->msg();
        if (child == 0)
            child = m.pid;
        EXPECT_TRUE(is_request(d, m.type, child));
        types.push_back(m.type);
        if (m.type == mervane::LOCKD_READ_LOCK || m.type == mervane::LOCKD_WRITE_LOCK)
            fake.reply(*d, mervane::LOCKD_GRANTED, child);
        if (m.type == mervane::LOCKD_STATUS)
            break;
    }
    client.join();
    using namespace mervane;
    EXPECT_EQ(types, (std::vector<int32_t>{LOCKD_WRITE_LOCK, LOCKD_READ_LOCK, LOCKD_WRITE_LOCK,
                                           LOCKD_READ_LOCK, LOCKD_UNLOCK, LOCKD_STATUS}));
}

// A datagram that a waiting lock request must pass over, and how it is sent.
struct stray_case {
    mervane_test::source_site at;
    const char *name;
    std::function<void(fake_daemon &, const datagram &)> send;
};

TEST_F(DaemonClientTest, GrantWaitPassesOverOtherDatagrams) {
    const std::vector<stray_case> cases = {
        {MERVANE_HERE, "a late lock-holder reply from the daemon",
         [](fake_daemon &f, const datagram &req) {
             f.reply(req, mervane::LOCKD_WRITE_LOCK, 4242);
         }},
        {MERVANE_HERE, "an unlock-typed datagram from the daemon",
         [](fake_daemon &f, const datagram &req) { f.reply(req, mervane::LOCKD_UNLOCK, 0); }},
        {MERVANE_HERE, "a grant from another port",
         [](fake_daemon &, const datagram &req) {
             lockd_test::udp_socket other;
             other.send_to(req.from, mervane::LOCKD_GRANTED, req.msg().pid);
         }},
        {MERVANE_HERE, "a grant from another address with the daemon's port",
         [](fake_daemon &f, const datagram &req) {
             lockd_test::udp_socket other("127.0.0.2", f.port());
             other.send_to(req.from, mervane::LOCKD_GRANTED, req.msg().pid);
         }},
    };
    auto check = [&](const stray_case &c) {
        mervane_test::mismatches m;
        fake_daemon fake(root_, ::getpid());
        mervane_test::Signal locked;
        std::string child; // what went wrong in the child

        std::thread client([&] {
            child = in_child([&] {
                cfg_handle *h = cfg_open(nullptr);
                REQUIRE(h != nullptr);
                REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 1);
                locked.post();
                cfg_unlock(h);
                cfg_close(h);
                return std::string();
            });
        });
        auto req = fake.receive();
        m.that("is_request(...)",
               is_request(req, mervane::LOCKD_WRITE_LOCK, req ? req->msg().pid : 0));
        if (m.failed())
            return m.result();
        c.send(fake, *req);
        m.eq("locked.wait(300)", locked.wait(300), 0)
            .because(::testing::Message() << c.name << " was taken for the grant");
        fake.reply(*req, mervane::LOCKD_GRANTED, req->msg().pid);
        m.ne("locked.wait(5000)", locked.wait(5000), 0)
            .because(::testing::Message() << c.name << ": the real grant was not taken");
        m.that("is_request(...)",
               is_request(fake.receive(), mervane::LOCKD_UNLOCK, req->msg().pid));
        client.join();
        m.eq("child", child, "");
        return m.result();
    };
    for (const stray_case &c : cases)
        mervane_test::expect_at(c.at, c.name, check(c));
}

// cfg_lock with CFG_LOCK_NOWAIT: the request carries LOCKD_NO_QUEUE.  The
// daemon's grant locks as a plain request's does; its would-wait, or no
// answer at all (a daemon that queues it all the same), fails the lock with
// EAGAIN and withdraws the request (an unlock: the handle held nothing).
TEST_F(DaemonClientTest, ARequestThatMustNotWaitIsGrantedOrWithdrawn) {
    enum class answer { grant, would_wait, none };
    struct no_queue_case {
        mervane_test::source_site at;
        const char *name;
        answer reply;
        int locked; // cfg_lock's result in the child
    };
    const no_queue_case cases[] = {
        {MERVANE_HERE, "granted", answer::grant, 1},
        {MERVANE_HERE, "would wait", answer::would_wait, 0},
        {MERVANE_HERE, "no answer", answer::none, 0},
    };
    auto check = [&](const no_queue_case &c) {
        mervane_test::mismatches m;
        fake_daemon fake(root_, ::getpid());
        std::string child;
        std::thread client([&] {
            child = in_child([&] {
                cfg_handle *h = cfg_open(nullptr);
                REQUIRE(h != nullptr);
                errno = 0;
                const int locked = cfg_lock(h, CFG_LOCK_READ | CFG_LOCK_NOWAIT);
                REQUIRE(locked == c.locked);
                REQUIRE(locked == 1 || errno == EAGAIN);
                REQUIRE(mervane::cfg_lockd_client().uses_daemon == 1); // still the daemon's client
                cfg_close(h);
                return std::string();
            });
        });
        auto req = fake.receive();
        m.that("request",
               req && req->bytes == datagram_bytes(mervane::LOCKD_READ_LOCK, req->msg().pid,
                                                   mervane::LOCKD_NO_QUEUE));
        if (req && c.reply == answer::grant)
            fake.reply(*req, mervane::LOCKD_GRANTED, req->msg().pid);
        if (req && c.reply == answer::would_wait)
            fake.reply(*req, mervane::LOCKD_WOULD_WAIT, 4242);
        const pid_t pid = req ? req->msg().pid : 0;
        m.that("then the unlock",
               is_request(fake.receive_type(mervane::LOCKD_UNLOCK), mervane::LOCKD_UNLOCK, pid));
        client.join();
        m.eq("child", child, "");
        return m.result();
    };
    for (const no_queue_case &c : cases)
        mervane_test::expect_at(c.at, c.name, check(c));
}

// A datagram already waiting in the socket when a request is sent cannot
// answer it: a late answer to an earlier holder question, or a stray grant,
// must not be taken for the answer to the next question or lock request.
TEST_F(DaemonClientTest, DatagramsQueuedBeforeARequestAreNotItsAnswer) {
    struct stale_case {
        mervane_test::source_site at;
        const char *name;
        int32_t stale_type;                 // sent by the daemon before the request
        int32_t request;                    // the request the child then sends
        int32_t answer_type;                // the daemon's real answer
        std::function<std::string()> check; // in the child, after the answer
    };
    auto ask_holder = [] {
        cfg_handle *h = cfg_open(nullptr);
        int mode = -1;
        pid_t holder = -1;
        REQUIRE(cfg_get_lock(h, &mode, &holder) == 1);
        REQUIRE(mode == CFG_LOCK_READ && holder == 777);
        return std::string();
    };
    auto take_write_lock = [] {
        cfg_handle *h = cfg_open(nullptr);
        REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 1);
        return std::string();
    };
    const std::vector<stale_case> cases = {
        {MERVANE_HERE, "a late holder answer before a holder question", mervane::LOCKD_WRITE_LOCK,
         mervane::LOCKD_LOCKED_BY, mervane::LOCKD_READ_LOCK, ask_holder},
        {MERVANE_HERE, "a stray grant before a write request", mervane::LOCKD_GRANTED,
         mervane::LOCKD_WRITE_LOCK, mervane::LOCKD_GRANTED, take_write_lock},
    };
    auto check = [&](const stale_case &c) {
        mervane_test::mismatches m;
        fake_daemon fake(root_, ::getpid());
        mervane_test::Signal answered;
        std::string child; // what went wrong in the child

        std::thread client([&] {
            child = in_child([&] {
                cfg_handle *h = cfg_open(nullptr);
                REQUIRE(h != nullptr && mervane::cfg_lockd_client().uses_daemon == 1);
                cfg_lockd_stat(); // tells the daemon where to send
                struct pollfd p {
                    mervane::cfg_lockd_client().sock, POLLIN, 0
                };
                REQUIRE(::poll(&p, 1, 5000) == 1); // the stale datagram is there
                const std::string result = c.check();
                answered.post();
                return result;
            });
        });
        auto stat = fake.receive();
        m.that("is_request(...)",
               is_request(stat, mervane::LOCKD_STATUS, stat ? stat->msg().pid : 0));
        if (m.failed())
            return m.result();
        fake.reply(*stat, c.stale_type, 4242);
        auto req = fake.receive();
        m.that("is_request(req, c.request, stat->msg().pid)",
               is_request(req, c.request, stat->msg().pid));
        if (m.failed())
            return m.result();
        m.eq("answered.wait(300)", answered.wait(300), 0)
            .because(::testing::Message() << "the queued datagram was taken for the answer");
        fake.reply(*req, c.answer_type, 777);
        m.ne("answered.wait(5000)", answered.wait(5000), 0)
            .because(::testing::Message() << "the real answer was not taken");
        client.join();
        m.eq("child", child, "");
        return m.result();
    };
    for (const stale_case &c : cases)
        mervane_test::expect_at(c.at, c.name, check(c));
}

TEST_F(DaemonClientTest, GetLockAsksTheDaemon) {
    struct reply_case {
        mervane_test::source_site at;
        int32_t type;
        int result;
        int mode;                   // when result is 1
        bool foreign_first = false; // a write-locked answer from another port comes first
    };
    const std::vector<reply_case> cases = {{MERVANE_HERE, 1, 1, CFG_LOCK_READ},
                                           {MERVANE_HERE, 2, 1, CFG_LOCK_WRITE},
                                           {MERVANE_HERE, 3, 0, -1},
                                           {MERVANE_HERE, 0, 0, -1},
                                           {MERVANE_HERE, 1, 1, CFG_LOCK_READ, true},
                                           {MERVANE_HERE, 0, 0, -1, true}};
    auto check = [&](const reply_case &c) {
        mervane_test::mismatches m;
        fake_daemon fake(root_, ::getpid());
        std::string child; // what went wrong in the child

        std::thread client([&] {
            child = in_child([&] {
                cfg_handle *h = cfg_open(nullptr);
                REQUIRE(h != nullptr);
                int mode = -1;
                pid_t holder = -1;
                const int result = cfg_get_lock(h, &mode, &holder);
                REQUIRE(result == c.result);
                REQUIRE(mode == c.mode);
                if (c.result == 1)
                    REQUIRE(holder == 4242);
                ::_exit(0); // no unlock at close
            });
        });
        auto q = fake.receive();
        m.that("is_request(...)", is_request(q, mervane::LOCKD_LOCKED_BY, q ? q->msg().pid : 0));
        if (m.failed())
            return m.result();
        if (c.foreign_first) {
            lockd_test::udp_socket other;
            other.send_to(q->from, mervane::LOCKD_WRITE_LOCK, 999);
        }
        fake.reply(*q, c.type, 4242);
        client.join();
        m.eq("child", child, "");
        return m.result();
    };
    for (const reply_case &c : cases)
        mervane_test::expect_at(c.at,
                                "reply type " + std::to_string(c.type) +
                                    (c.foreign_first ? " after a foreign one" : ""),
                                check(c));
}

TEST_F(DaemonClientTest, ExitHandlerUnlocksOnlyWhileLocked) {
    for (bool unlock_first : {false, true}) {
        fake_daemon fake(root_, ::getpid());
        std::thread client([&] {
            // A program of its own, so that exit() ends a whole process.
            pid_t pid = ::fork();
            if (pid == 0) {
                ::execl(EXIT_CLIENT_PATH, "exit_client", unlock_first ? "unlock" : nullptr,
                        nullptr);
                ::_exit(127);
            }
            EXPECT_EQ(mervane_test::wait_child(pid, 30), 0);
        });
        auto wr = fake.receive();
        ASSERT_TRUE(is_request(wr, mervane::LOCKD_WRITE_LOCK, wr ? wr->msg().pid : 0));
        const pid_t child = wr->msg().pid;
        fake.reply(*wr, mervane::LOCKD_GRANTED, child);
        EXPECT_TRUE(is_request(fake.receive(), mervane::LOCKD_UNLOCK, child))
            << "unlock first: " << unlock_first;
        client.join();
        EXPECT_FALSE(fake.receive(200)) << "a second unlock, unlock first: " << unlock_first;
    }
}

TEST_F(DaemonClientTest, ForkedChildGetsItsOwnSocketAndSlot) {
    // The grandchild re-initialises on its first request, or on its first
    // cfg_open.
    for (bool open_in_child : {false, true}) {
        TestRoot root;
        root.make_store();
        fake_daemon fake(root, ::getpid());
        std::thread client([&] {
            EXPECT_EQ(in_child([&] {
                          cfg_handle *h = cfg_open(nullptr);
                          REQUIRE(h != nullptr);
                          const int parent_soc = mervane::cfg_lockd_client().sock;
                          cfg_lockd_stat();
                          const std::string child = in_child([&] {
                              REQUIRE(mervane::cfg_lockd_client().sock_pid != ::getpid());
                              if (open_in_child) {
                                  cfg_handle *mine = cfg_open(nullptr);
                                  REQUIRE(mine != nullptr);
                                  REQUIRE(mervane::cfg_lockd_client().sock_pid == ::getpid());
                              }
                              cfg_lockd_stat();
                              REQUIRE(mervane::cfg_lockd_client().sock_pid == ::getpid());
                              REQUIRE(mervane::cfg_lockd_client().init_result == 1);
                              return std::string();
                          });
                          REQUIRE(child.empty());
                          REQUIRE(mervane::cfg_lockd_client().sock == parent_soc);
                          cfg_lockd_stat();
                          ::_exit(0);
                      }),
                      "");
        });
        auto parent_first = fake.receive();
        auto from_child = fake.receive();
        auto parent_again = fake.receive();
        client.join();
        ASSERT_TRUE(parent_first && from_child && parent_again);
        const pid_t parent = parent_first->msg().pid;
        const pid_t child = from_child->msg().pid;
        EXPECT_TRUE(is_request(parent_first, mervane::LOCKD_STATUS, parent));
        EXPECT_TRUE(is_request(from_child, mervane::LOCKD_STATUS, child));
        EXPECT_TRUE(is_request(parent_again, mervane::LOCKD_STATUS, parent));
        EXPECT_NE(child, parent);
        EXPECT_NE(from_child->port(), parent_first->port()) << "the child used its parent's socket";
        EXPECT_EQ(parent_again->port(), parent_first->port());
        // One slot each; the parent's slot unchanged.
        EXPECT_EQ(lockd_test::slot_words(root.lock_file()), (std::vector<pid_t>{parent, child}))
            << "open in child: " << open_in_child;
    }
}

TEST_F(DaemonClientTest, DetectionClaimsOnceAndIsNotRepeated) {
    fake_daemon fake(root_, ::getpid());
    EXPECT_EQ(in_child([&] {
                  cfg_handle *a = cfg_open(nullptr);
                  REQUIRE(a != nullptr && mervane::cfg_lockd_client().uses_daemon == 1);
                  const int soc = mervane::cfg_lockd_client().sock;
                  REQUIRE((::fcntl(soc, F_GETFD) & FD_CLOEXEC) != 0);
                  cfg_handle *b = cfg_open(nullptr);
                  REQUIRE(b != nullptr && mervane::cfg_lockd_client().uses_daemon == 1);
                  REQUIRE(mervane::cfg_lockd_client().sock == soc);
                  REQUIRE(mervane_test::file_size(root_.lock_file()) == 4);
                  ::_exit(0);
              }),
              "");
    // Without a daemon first, a daemon that starts later is not seen.
    ::unlink(root_.pid_file().c_str());
    EXPECT_EQ(in_child([&] {
                  cfg_handle *a = cfg_open(nullptr);
                  REQUIRE(a != nullptr && mervane::cfg_lockd_client().uses_daemon == 0);
                  lockd_test::write_pid_file(root_, std::to_string(::getppid()) + "\n");
                  cfg_handle *b = cfg_open(nullptr);
                  REQUIRE(b != nullptr && mervane::cfg_lockd_client().uses_daemon == 0);
                  cfg_lockd_stat(); // nothing set up: nothing sent
                  return std::string();
              }),
              "");
    EXPECT_FALSE(fake.receive(200));
}

// Redirects this process's standard error into a file for the rest of its
// life, and reads it back.
struct captured_stderr {
    explicit captured_stderr(std::string path) : path_(std::move(path)) {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    std::string text() const { return mervane_test::read_file(path_); }
    std::string path_;
};

TEST_F(DaemonClientTest, FallsBackToRecordLocksWithoutATrustworthyDaemon) {
    struct fallback_case {
        mervane_test::source_site at;
        const char *name;
        std::function<void(const TestRoot &)> prepare;
    };
    const std::string live = std::to_string(::getpid()) + "\n";
    const std::vector<fallback_case> cases = {
        {MERVANE_HERE, "no pid file", [](const TestRoot &) {}},
        {MERVANE_HERE, "no number",
         [](const TestRoot &r) { lockd_test::write_pid_file(r, "tarvold\n"); }},
        {MERVANE_HERE, "empty", [](const TestRoot &r) { lockd_test::write_pid_file(r, ""); }},
        {MERVANE_HERE, "dead pid",
         [](const TestRoot &r) {
             lockd_test::write_pid_file(r, std::to_string(lockd_test::dead_pid()) + "\n");
         }},
        {MERVANE_HERE, "pid 0", [](const TestRoot &r) { lockd_test::write_pid_file(r, "0\n"); }},
        {MERVANE_HERE, "negative pid",
         [](const TestRoot &r) { lockd_test::write_pid_file(r, "-1\n"); }},
        {MERVANE_HERE, "symbolic link",
         [live](const TestRoot &r) {
             mervane_test::write_file(r.path("/real.pid"), live, 0644);
             ASSERT_EQ(::symlink(r.path("/real.pid").c_str(), r.pid_file().c_str()), 0);
         }},
        {MERVANE_HERE, "hard link",
         [live](const TestRoot &r) {
             mervane_test::write_file(r.path("/real.pid"), live, 0644);
             ASSERT_EQ(::link(r.path("/real.pid").c_str(), r.pid_file().c_str()), 0);
         }},
        {MERVANE_HERE, "group-writable",
         [live](const TestRoot &r) { lockd_test::write_pid_file(r, live, 0664); }},
        {MERVANE_HERE, "other-writable",
         [live](const TestRoot &r) { lockd_test::write_pid_file(r, live, 0646); }},
        {MERVANE_HERE, "fifo",
         [](const TestRoot &r) { ASSERT_EQ(::mkfifo(r.pid_file().c_str(), 0644), 0); }},
        {MERVANE_HERE, "directory",
         [](const TestRoot &r) { ASSERT_EQ(::mkdir(r.pid_file().c_str(), 0755), 0); }},
    };
    std::vector<fallback_case> all = cases;
    if (::geteuid() == 0)
        all.push_back({MERVANE_HERE, "owned by another user", [live](const TestRoot &r) {
                           lockd_test::write_pid_file(r, live);
                           ASSERT_EQ(::chown(r.pid_file().c_str(), 65534, 65534), 0);
                       }});
    for (const fallback_case &c : all) {
        TestRoot root;
        root.make_store();
        fake_daemon fake(root, std::nullopt);
        c.prepare(root);
        mervane_test::mismatches m;
        m.eq("child",
             in_child(
                 [&] {
                     captured_stderr err(root.path("/stderr"));
                     cfg_handle *h = cfg_open(nullptr);
                     REQUIRE(h != nullptr);
                     REQUIRE(mervane::cfg_lockd_client().uses_daemon == 0);
                     REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 1);
                     REQUIRE(h->lock_fd == h->store_fd); // a record lock
                     cfg_unlock(h);
                     cfg_close(h);
                     REQUIRE(err.text().empty());
                     return std::string();
                 },
                 10),
             "");
        m.that("no request reached the daemon", !fake.receive(100));
        m.that("no slot was claimed", !mervane_test::file_exists(root.lock_file()));
        mervane_test::expect_at(c.at, c.name, m.result());
    }
}

// A pid file that root wrote names a live process of another user (a
// daemon killed without removing it, its id taken since by anyone's
// process): that process is no daemon of root's, and its owner may hold
// the daemon's port.  A process of root's named in the same file is.
TEST_F(DaemonClientTest, PidFileOfRootNamingAnotherUsersProcessIsNoDaemon) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process of another user";
    for (const bool other_user : {true, false}) {
        SCOPED_TRACE(other_user ? "process of another user" : "process of root");
        TestRoot root;
        root.make_store();
        fake_daemon fake(root, std::nullopt);
        lockd_test::helper_process named([other_user](lockd_test::helper_process &self) {
            if (other_user && ::setresuid(65534, 65534, 65534) != 0)
                return;
            self.post_ready();
            self.wait_release();
        });
        ASSERT_TRUE(named.wait_ready());
        lockd_test::write_pid_file(root, std::to_string(named.pid()) + "\n");
        EXPECT_EQ(in_child(
                      [&] {
                          cfg_handle *h = cfg_open(nullptr);
                          REQUIRE(h != nullptr);
                          REQUIRE(mervane::cfg_lockd_client().uses_daemon == (other_user ? 0 : 1));
                          return std::string();
                      },
                      10),
                  "");
        named.release();
        named.join();
    }
}

TEST_F(DaemonClientTest, SocketFailureIsReportedAndRecordLocksUsed) {
    fake_daemon fake(root_, ::getpid());
    EXPECT_EQ(in_child([&] {
                  captured_stderr err(root_.path("/stderr"));
                  // Room for the store and the two lock-file descriptors,
                  // none for the socket (start-up has run before): the
                  // soft limit lies just above the third free descriptor.
                  mervane::cfg_lib_init();
                  int free_seen = 0, fd = 0;
                  for (; free_seen < 3; ++fd)
                      if (::fcntl(fd, F_GETFD) < 0)
                          ++free_seen;
                  struct rlimit saved {};
                  REQUIRE(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
                  struct rlimit lim = saved;
                  lim.rlim_cur = static_cast<rlim_t>(fd);
                  REQUIRE(::setrlimit(RLIMIT_NOFILE, &lim) == 0);
                  cfg_handle *h = cfg_open(nullptr);
                  REQUIRE(::setrlimit(RLIMIT_NOFILE, &saved) == 0);
                  REQUIRE(h != nullptr);
                  REQUIRE(mervane::cfg_lockd_client().uses_daemon == 0);
                  REQUIRE(mervane::cfg_lockd_client().sock == -1);
                  REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 1);
                  REQUIRE(h->lock_fd == h->store_fd);
                  const std::string text = err.text();
                  if (text != "libcfg: failed to create socket\n"
                              "socket: Too many open files\n")
                      return "standard error: " + text;
                  return std::string();
              }),
              "");
    EXPECT_FALSE(fake.receive(100));
}

TEST_F(DaemonClientTest, BindFailureIsReportedAndRecordLocksUsed) {
    fake_daemon fake(root_, ::getpid());
    EXPECT_EQ(in_child([&] {
                  captured_stderr err(root_.path("/stderr"));
                  // An IPv6 socket takes no IPv4 address: the bind fails.
                  mervane::cfg_lockd_client().family = PF_INET6;
                  cfg_handle *h = cfg_open(nullptr);
                  REQUIRE(h != nullptr);
                  REQUIRE(mervane::cfg_lockd_client().uses_daemon == 0 &&
                          mervane::cfg_lockd_client().init_result == 0);
                  // The socket stays open, and not as this process's.
                  REQUIRE(mervane::cfg_lockd_client().sock >= 0 &&
                          ::fcntl(mervane::cfg_lockd_client().sock, F_GETFD) >= 0);
                  REQUIRE(mervane::cfg_lockd_client().sock_pid == 0);
                  // The slot was claimed before the socket was made.
                  REQUIRE(lockd_test::slot_words(root_.lock_file()) ==
                          std::vector<pid_t>{::getpid()});
                  REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 1);
                  REQUIRE(h->lock_fd == h->store_fd);
                  cfg_unlock(h);
                  cfg_lockd_stat(); // no daemon address: nothing sent
                  const std::string text = err.text();
                  if (text != "bind: Invalid argument\n")
                      return "standard error: " + text;
                  return std::string();
              }),
              "");
    EXPECT_FALSE(fake.receive(100));
}

// A child after fork that cannot make a socket of its own still sends its
// requests through the client (which keeps trying to make one), but with no
// socket there is nothing to wait on: the holder question reports the
// failed receive and gives up at once instead of waiting out its limit in
// silence.
TEST_F(DaemonClientTest, ChildWithoutASocketReportsTheFailedReceive) {
    fake_daemon fake(root_, ::getpid());
    EXPECT_EQ(in_child([&] {
                  cfg_handle *h = cfg_open(nullptr);
                  REQUIRE(h != nullptr && mervane::cfg_lockd_client().uses_daemon == 1);
                  return in_child([&] {
                      captured_stderr err(root_.path("/stderr"));
                      struct rlimit saved {};
                      REQUIRE(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
                      struct rlimit none = saved;
                      // No new descriptor (0 is open); poll still takes one.
                      none.rlim_cur = 1;
                      REQUIRE(::setrlimit(RLIMIT_NOFILE, &none) == 0);
                      const auto start = std::chrono::steady_clock::now();
                      int mode = -1;
                      pid_t holder = -1;
                      const int result = cfg_get_lock(h, &mode, &holder);
                      const long long took = lockd_test::elapsed_ms(start);
                      REQUIRE(::setrlimit(RLIMIT_NOFILE, &saved) == 0);
                      REQUIRE(result == 0 && mode == -1 && holder == -1);
                      REQUIRE(mervane::cfg_lockd_client().sock == -1 &&
                              mervane::cfg_lockd_client().init_result == 0);
                      REQUIRE(mervane::cfg_lockd_client().uses_daemon == 1);
                      REQUIRE(took < 2500);
                      const std::string text = err.text();
                      if (text != "libcfg: failed to create socket\n"
                                  "socket: Too many open files\n"
                                  "send: Bad file descriptor\n"
                                  "revcfrom: Bad file descriptor\n")
                          return "standard error: " + text;
                      return std::string();
                  });
              }),
              "");
    EXPECT_FALSE(fake.receive(100));
}

TEST_F(DaemonClientTest, FailingGrantWaitBacksOff) {
    fake_daemon fake(root_, ::getpid());
    const std::string err_path = root_.path("/stderr");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        captured_stderr err(err_path);
        cfg_handle *h = cfg_open(nullptr);
        if (h == nullptr || mervane::cfg_lockd_client().uses_daemon != 1)
            ::_exit(3);
        // The socket replaced by a descriptor that is no socket: every send
        // and receive fails.
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, mervane::cfg_lockd_client().sock);
        cfg_lock(h, CFG_LOCK_READ); // waits for ever
        ::_exit(4);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(child, SIGKILL);
    EXPECT_EQ(mervane_test::wait_child(child, 10), -1) << "the wait should not have ended";
    const std::string text = mervane_test::read_file(err_path);
    size_t failures = 0;
    for (size_t at = text.find("revcfrom: "); at != std::string::npos;
         at = text.find("revcfrom: ", at + 1))
        ++failures;
    EXPECT_TRUE(text.starts_with("send: ")) << text.substr(0, 200);
    EXPECT_GE(failures, 3u);
    EXPECT_LE(failures, 30u) << "the failing receive was retried without pause";
}

} // namespace
