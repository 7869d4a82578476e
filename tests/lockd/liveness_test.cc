// The daemon client watches the daemon while it waits: a daemon that has
// ended (or a pid file naming a process that does not hold the daemon's
// socket) ends the wait instead of leaving the caller blocked for ever, and
// the process goes on with record locks, from that very lock on.  The locks
// it holds stay in force: each is a record lock too.  A daemon that is
// alive may take as long as it likes to grant.
#include "lockd_support.h"
#include "codec/cfg_format.h"
#include "lockd/cfg_lockd.h"
#include "lock/cfg_lock.h"
#include "lockd/cfg_lockd_proto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using lockd_test::fake_daemon;
using lockd_test::helper_process;
using lockd_test::in_child;
using mervane_test::TestRoot;

class LivenessTest : public ::testing::Test {
  protected:
    void SetUp() override { store_ = root_.make_store(); }

    TestRoot root_;
    std::string store_;
};

// A stand-in for the daemon's process, named by the pid file: it holds the
// fake daemon's socket (its copy, inherited at fork; so the fake must be
// made first) until released or killed.  Null when it did not start.
std::unique_ptr<helper_process> daemon_stand_in(const TestRoot &root) {
    auto p = std::make_unique<helper_process>([](helper_process &self) {
        self.post_ready();
        self.wait_release(60000);
    });
    if (!p->wait_ready())
        return nullptr;
    lockd_test::write_pid_file(root, std::to_string(p->pid()) + "\n");
    return p;
}

// In the client: a write lock asked of the daemon, which has gone before it
// grants; the same call then takes a record lock.
std::string lock_falls_back_to_record_locks() {
    cfg_handle *h = cfg_open(nullptr);
    REQUIRE(h != nullptr);
    REQUIRE(mervane::cfg_lockd_client().uses_daemon == 1);
    REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 1);
    REQUIRE(mervane::cfg_lockd_client().uses_daemon == 0);
    REQUIRE(h->lock_fd == h->store_fd); // a record lock
    REQUIRE(cfg_commit(h) == 1);
    cfg_unlock(h);
    cfg_close(h);
    // Detection is not repeated: a later handle uses record locks too.
    cfg_handle *later = cfg_open(nullptr);
    REQUIRE(later != nullptr);
    REQUIRE(mervane::cfg_lockd_client().uses_daemon == 0);
    cfg_close(later);
    return std::string();
}

// A holder question to a daemon that never answers: it gives up after its
// bounded wait with 0 and nothing stored, and the process stays in daemon
// mode (the daemon still runs).
std::string holder_question_gives_up() {
    cfg_handle *h = cfg_open(nullptr);
    REQUIRE(h != nullptr);
    int mode = -1;
    pid_t holder = -1;
    REQUIRE(cfg_get_lock(h, &mode, &holder) == 0);
    REQUIRE(mode == -1 && holder == -1);
    REQUIRE(mervane::cfg_lockd_client().uses_daemon == 1);
    cfg_close(h);
    return std::string();
}

// In a client whose daemon ends while it waits: the write lock it asks for
// is granted as a record lock on the store, out of daemon mode.  Closes h.
std::string write_lock_becomes_a_record_lock(cfg_handle *h) {
    REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 1);
    REQUIRE(mervane::cfg_lockd_client().uses_daemon == 0);
    REQUIRE(h->lock_fd == h->store_fd);
    cfg_close(h);
    return std::string();
}

TEST_F(LivenessTest, DaemonThatEndsDuringTheWaitLeavesRecordLocks) {
    struct gone_case {
        mervane_test::source_site at;
        const char *name;
        bool reap; // false: the ended daemon stays a zombie meanwhile
    };
    const gone_case cases[] = {gone_case{MERVANE_HERE, "ended and reaped", true},
                               gone_case{MERVANE_HERE, "zombie", false}};
    auto check = [&](const gone_case &c) {
        mervane_test::mismatches m;
        fake_daemon fake(root_, std::nullopt);
        auto stand_in = daemon_stand_in(root_);
        m.that("stand_in", stand_in);
        if (m.failed())
            return m.result();
        std::string result;
        std::thread client([&] { result = in_child(lock_falls_back_to_record_locks, 20); });
        auto request = fake.receive();
        m.that("request", request);
        if (m.failed())
            return m.result();
        m.eq("request->msg().type", request->msg().type, mervane::LOCKD_WRITE_LOCK);
        if (c.reap) {
            stand_in->kill_now();
        } else {
            ::kill(stand_in->pid(), SIGKILL);
        }
        client.join();
        m.eq("result", result, "");
        stand_in.reset();
        return m.result();
    };
    for (const gone_case &c : cases)
        mervane_test::expect_at(c.at, c.name, check(c));
}

// Once the daemon has gone, the process and the children it forks stay
// with record locks: a child's status request must not re-initialise the
// client and turn daemon mode on again, which would send the unlock of a
// record lock the child holds to the daemon's port and leave the record
// lock held for ever.
TEST_F(LivenessTest, ChildOfAProcessThatLostItsDaemonKeepsRecordLocks) {
    fake_daemon fake(root_, std::nullopt);
    auto stand_in = daemon_stand_in(root_);
    ASSERT_TRUE(stand_in);
    const std::string store = store_;
    std::string result;
    std::thread client([&] {
        result = in_child(
            [&] {
                cfg_handle *h = cfg_open(nullptr);
                REQUIRE(h != nullptr && mervane::cfg_lockd_client().uses_daemon == 1);
                REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 1); // the daemon goes meanwhile
                REQUIRE(mervane::cfg_lockd_client().uses_daemon == 0);
                cfg_unlock(h);
                return in_child([&] {
                    REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 1);
                    REQUIRE(h->lock_fd == h->store_fd);
                    cfg_lockd_stat();
                    cfg_handle *other = cfg_open(nullptr);
                    REQUIRE(other != nullptr);
                    REQUIRE(mervane::cfg_lockd_client().uses_daemon == 0);
                    const pid_t me = ::getpid();
                    REQUIRE(in_child([&] {
                                REQUIRE(lockd_test::record_lock_owner(store, 0, 0) == me);
                                return std::string();
                            }) == "");
                    cfg_unlock(h);
                    REQUIRE(in_child([&] {
                                REQUIRE(lockd_test::record_lock_owner(store, 0, 0) == 0);
                                return std::string();
                            }) == "");
                    cfg_close(other);
                    cfg_close(h);
                    return std::string();
                });
            },
            20);
    });
    auto request = fake.receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->msg().type, mervane::LOCKD_WRITE_LOCK);
    stand_in->kill_now();
    client.join();
    EXPECT_EQ(result, "");
    // Only the withdrawal of the request that found the daemon gone (an
    // unlock, for a daemon that may have started since on the port) comes
    // after it; nothing from the child.
    int after = 0;
    while (auto d = fake.receive(200)) {
        ++after;
        EXPECT_EQ(d->msg().type, mervane::LOCKD_UNLOCK);
        EXPECT_EQ(d->msg().pid, request->msg().pid) << "a request of the child reached the port";
    }
    EXPECT_LE(after, 1);
}

// A daemon killed but not yet collected by its parent is no daemon: a
// process that starts meanwhile uses record locks from the first.
TEST_F(LivenessTest, PidFileNamingAZombieIsNoDaemon) {
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0)
        ::_exit(0);
    // Ended, not reaped: wait until the kernel shows it as a zombie.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    fake_daemon fake(root_, zombie);
    EXPECT_EQ(in_child(
                  [] {
                      cfg_handle *h = cfg_open(nullptr);
                      REQUIRE(h != nullptr);
                      REQUIRE(mervane::cfg_lockd_client().uses_daemon == 0);
                      cfg_close(h);
                      return std::string();
                  },
                  20),
              "");
    EXPECT_FALSE(fake.receive(100)) << "a request reached the port";
    ::waitpid(zombie, nullptr, 0);
}

// A daemon run by root cannot be signalled by other users; it is theirs
// too when root wrote its pid file, so that their locks and root's exclude
// each other.  A pid file of the user's own naming another user's process
// is no daemon.
TEST_F(LivenessTest, RootsDaemonServesOtherUsers) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    constexpr uid_t kNobody = 65534;
    struct owner_case {
        mervane_test::source_site at;
        const char *name;
        uid_t pid_file_owner;
        int expected_lockd;
    };
    const owner_case cases[] = {owner_case{MERVANE_HERE, "pid file of root", 0, 1},
                                owner_case{MERVANE_HERE, "pid file of the user", kNobody, 0}};
    auto check = [&](const owner_case &c) {
        mervane_test::mismatches m;
        TestRoot root;
        const std::string store = root.make_store();
        fake_daemon fake(root, ::getpid()); // the test process runs as root
        m.eq("::chown(...)", ::chown(root.pid_file().c_str(), c.pid_file_owner, c.pid_file_owner),
             0);
        if (m.failed())
            return m.result();
        // The user may reach the store and create the lock file.
        for (const std::string &dir : {root.dir(), root.path("/etc"), root.path("/etc/opt"),
                                       root.path("/etc/opt/Pandrel"), root.path("/var")}) {
            m.eq("::chmod(dir.c_str(), 0755)", ::chmod(dir.c_str(), 0755), 0)
                .because(::testing::Message() << dir);
            if (m.failed())
                return m.result();
        }
        m.eq("::chmod(root.path(\"/var/tmp\").c_str(), 01777)",
             ::chmod(root.path("/var/tmp").c_str(), 01777), 0);
        if (m.failed())
            return m.result();
        mervane_test::write_file(store, "", 0640);
        m.eq("::chown(store.c_str(), kNobody, kNobody)", ::chown(store.c_str(), kNobody, kNobody),
             0);
        if (m.failed())
            return m.result();
        std::string result;
        std::thread client([&] {
            result = in_child(
                [&] {
                    REQUIRE(::setgid(kNobody) == 0 && ::setuid(kNobody) == 0);
                    REQUIRE(::kill(::getppid(), 0) != 0 && errno == EPERM);
                    cfg_handle *h = cfg_open(nullptr);
                    REQUIRE(h != nullptr);
                    REQUIRE(mervane::cfg_lockd_client().uses_daemon == c.expected_lockd);
                    REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 1);
                    REQUIRE(mervane::cfg_lockd_client().uses_daemon == c.expected_lockd);
                    cfg_close(h);
                    return std::string();
                },
                20);
        });
        if (c.expected_lockd == 1) {
            // No ASSERT here: the client thread must be joined.
            auto request = fake.receive();
            m.that("request", request)
                .because(::testing::Message() << "no request reached the daemon");
            if (request) {
                m.eq("request->msg().type", request->msg().type, mervane::LOCKD_WRITE_LOCK);
                fake.reply(*request, mervane::LOCKD_GRANTED, request->msg().pid);
            }
        }
        client.join();
        m.eq("result", result, "");
        if (c.expected_lockd == 0) {
            m.that("not fake.receive(100)", !(fake.receive(100)))
                .because(::testing::Message() << "a request reached the daemon");
        }
        return m.result();
    };
    for (const owner_case &c : cases)
        mervane_test::expect_at(c.at, c.name, check(c));
}

// The pid file names a live process, but that process holds no socket on
// the daemon's port: no daemon at all when nothing is bound there at
// detection; and when the socket it held is closed after detection, the
// refusal of the request ends the wait, although the process lives on.
TEST_F(LivenessTest, NobodyListeningOnThePortLeavesRecordLocks) {
    // Nothing bound at detection.
    lockd_test::set_lockd_port(lockd_test::free_udp_port());
    lockd_test::write_pid_file(root_, std::to_string(::getpid()) + "\n");
    EXPECT_EQ(in_child(
                  [] {
                      cfg_handle *h = cfg_open(nullptr);
                      REQUIRE(h != nullptr);
                      REQUIRE(mervane::cfg_lockd_client().uses_daemon == 0);
                      cfg_close(h);
                      return std::string();
                  },
                  20),
              "");
    // Closed after detection.
    auto fake = std::make_unique<fake_daemon>(root_, ::getpid());
    mervane_test::Signal opened, closed;
    std::string result;
    std::thread client([&] {
        result = in_child(
            [&] {
                cfg_handle *h = cfg_open(nullptr);
                REQUIRE(h != nullptr);
                REQUIRE(mervane::cfg_lockd_client().uses_daemon == 1);
                opened.post();
                REQUIRE(closed.wait() != 0);
                return write_lock_becomes_a_record_lock(h);
            },
            20);
    });
    EXPECT_NE(opened.wait(), 0);
    fake.reset();
    closed.post();
    client.join();
    EXPECT_EQ(result, "");
}

// A live daemon that grants late (after several liveness checks) is waited
// for, and stays in use.
TEST_F(LivenessTest, LateGrantOfALiveDaemonIsTaken) {
    fake_daemon fake(root_, ::getpid());
    std::string result;
    std::thread client([&] {
        result = in_child(
            [] {
                cfg_handle *h = cfg_open(nullptr);
                REQUIRE(h != nullptr);
                REQUIRE(cfg_lock(h, CFG_LOCK_READ) == 1);
                REQUIRE(mervane::cfg_lockd_client().uses_daemon == 1);
                cfg_close(h);
                return std::string();
            },
            20);
    });
    auto request = fake.receive();
    ASSERT_TRUE(request);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    fake.reply(*request, mervane::LOCKD_GRANTED, request->msg().pid);
    client.join();
    EXPECT_EQ(result, "");
}

// The lock-holder question: unanswered by a live daemon it gives up after a
// bounded wait; finding the daemon gone, it asks the record locks instead.
// The locks that the other handles of the process took through the daemon
// stay in force, as the record locks they are too: a writer commits, and no
// other process may lock meanwhile.
TEST_F(LivenessTest, HolderQuestionFindingTheDaemonGoneKeepsTheLocksInForce) {
    {
        fake_daemon fake(root_, ::getpid());
        EXPECT_EQ(in_child(holder_question_gives_up, 20), "");
    }

    fake_daemon fake(root_, std::nullopt);
    auto stand_in = daemon_stand_in(root_);
    ASSERT_TRUE(stand_in);
    const std::string store = store_;
    std::string result;
    std::thread client([&] {
        result = in_child(
            [&] {
                cfg_handle *writer = cfg_open(nullptr);
                cfg_handle *asker = cfg_open(nullptr);
                REQUIRE(writer != nullptr && asker != nullptr);
                REQUIRE(cfg_lock(writer, CFG_LOCK_WRITE) == 1);
                REQUIRE(writer->lock_fd == writer->store_fd);
                int mode = -1;
                pid_t holder = -1;
                // The holder is this process: the record lock question does
                // not report a process's own locks.
                REQUIRE(cfg_get_lock(asker, &mode, &holder) == 0);
                REQUIRE(mervane::cfg_lockd_client().uses_daemon == 0);
                REQUIRE(mervane::cfg_wrlock(writer) == 1);
                const pid_t me = ::getpid();
                REQUIRE(in_child([&] {
                            REQUIRE(lockd_test::record_lock_owner(store, 0, 0) == me);
                            return std::string();
                        }) == "");
                REQUIRE(cfg_update_parser_config(writer, "t.a", CFG_SECTION_C) == 1);
                REQUIRE(cfg_commit(writer) == 1);
                cfg_unlock(writer);
                REQUIRE(in_child([&] {
                            REQUIRE(lockd_test::record_lock_owner(store, 0, 0) == 0);
                            return std::string();
                        }) == "");
                cfg_close(asker);
                cfg_close(writer);
                return std::string();
            },
            20);
    });
    auto request = fake.receive();
    ASSERT_TRUE(request);
    fake.reply(*request, mervane::LOCKD_GRANTED, request->msg().pid);
    auto question = fake.receive();
    ASSERT_TRUE(question);
    EXPECT_EQ(question->msg().type, mervane::LOCKD_LOCKED_BY);
    stand_in->kill_now();
    client.join();
    EXPECT_EQ(result, "");
    EXPECT_NE(mervane_test::read_file(store_).size(), 0u) << "the commit was not written";
}

// In a client: a handle write-locked through the daemon, with a declaration
// added and not committed, once the daemon `daemon_pid` has ended and been
// reaped (a bounded wait).  Empty, or what failed.
std::string declare_until_daemon_gone(pid_t daemon_pid, cfg_handle *&h) {
    h = cfg_open(nullptr);
    REQUIRE(h != nullptr);
    REQUIRE(mervane::cfg_lockd_client().uses_daemon == 1);
    REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 1);
    REQUIRE(cfg_update_parser_config(h, "t.a", CFG_SECTION_C) == 1);
    for (int i = 0; i < 1000 && ::kill(daemon_pid, 0) == 0; i++)
        ::usleep(10000);
    REQUIRE(::kill(daemon_pid, 0) != 0);
    return std::string();
}

// A writer that holds its lock through the daemon and waits for nothing:
// once the daemon has gone (killed, or killed and started again), its
// record lock still excludes every other process, whichever way that one
// locks: its commit goes through, needing no word from any daemon, and the
// other process gets the lock only after the writer's unlock, and sees the
// commit.
TEST_F(LivenessTest, CommitAfterTheDaemonHasGoneStaysExclusive) {
    struct gone_case {
        mervane_test::source_site at;
        const char *name;
        bool restarted; // a second daemon is named by the pid file
    };
    const gone_case cases[] = {gone_case{MERVANE_HERE, "killed", false},
                               gone_case{MERVANE_HERE, "restarted", true}};
    auto check = [&](const gone_case &c) {
        mervane_test::mismatches m;
        mervane_test::write_file(store_, "");
        fake_daemon fake(root_, std::nullopt);
        auto first = daemon_stand_in(root_);
        m.that("first", first);
        if (m.failed())
            return m.result();
        const pid_t first_pid = first->pid();
        mervane_test::Signal declared, go_on, other_locked;
        std::string result;
        std::thread client([&] {
            result = in_child(
                [&] {
                    cfg_handle *h = nullptr;
                    const std::string step = declare_until_daemon_gone(first_pid, h);
                    REQUIRE(step.empty());
                    declared.post();
                    REQUIRE(go_on.wait() != 0);
                    errno = 0;
                    REQUIRE(cfg_commit(h) == 1);
                    REQUIRE(other_locked.wait(300) == 0); // still excluded
                    cfg_unlock(h);
                    REQUIRE(other_locked.wait() != 0);
                    ::_exit(0); // no unlock datagram to the scripted daemon
                },
                20);
        });
        auto request = fake.receive();
        m.that("request", request);
        if (m.failed())
            return m.result();
        m.eq("request->msg().type", request->msg().type, mervane::LOCKD_WRITE_LOCK);
        if (m.failed())
            return m.result();
        fake.reply(*request, mervane::LOCKD_GRANTED, request->msg().pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        first->kill_now();
        std::unique_ptr<helper_process> second;
        if (c.restarted) {
            second = daemon_stand_in(root_);
            m.that("second", second);
            if (m.failed())
                return m.result();
        }
        m.ne("declared.wait()", declared.wait(), 0);
        // Another process locks: through the second daemon, which grants at
        // once (it knows nothing of the writer), or with record locks alone.
        std::string other;
        std::thread other_client([&] {
            other = in_child(
                [&] {
                    cfg_handle *h = cfg_open(nullptr);
                    REQUIRE(h != nullptr);
                    REQUIRE(mervane::cfg_lockd_client().uses_daemon == (c.restarted ? 1 : 0));
                    REQUIRE(cfg_lock(h, CFG_LOCK_READ) == 1);
                    other_locked.post();
                    REQUIRE(h->header->parser_len > 0); // the writer's commit
                    ::_exit(0);
                },
                20);
        });
        if (c.restarted) {
            auto second_request = fake.receive();
            m.that("second_request", second_request);
            if (second_request) {
                m.eq("second_request->msg().type", second_request->msg().type,
                     mervane::LOCKD_READ_LOCK);
                fake.reply(*second_request, mervane::LOCKD_GRANTED, second_request->msg().pid);
            }
        }
        go_on.post();
        client.join();
        other_client.join();
        m.eq("result", result, "");
        m.eq("other", other, "");
        // The writer never asked whoever serves the port now about its lock.
        while (auto d = fake.receive(100))
            m.ne("d->msg().type", d->msg().type, mervane::LOCKD_LOCKED_BY);
        return m.result();
    };
    for (const gone_case &c : cases)
        mervane_test::expect_at(c.at, c.name, check(c));
}

// A process whose interval timer interrupts every wait more often than once
// a second: the holder question still gives up after its bounded wait (a
// signal does not end it; a grant wait it does end, see signal_test).
void tick_every_300ms() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    ::sigaction(SIGALRM, &sa, nullptr);
    const itimerval every{{0, 300000}, {0, 300000}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
}

TEST_F(LivenessTest, FrequentSignalsDoNotStretchTheHolderQuestion) {
    fake_daemon silent(root_, ::getpid());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(in_child(
                  [] {
                      tick_every_300ms();
                      return holder_question_gives_up();
                  },
                  20),
              "");
    // Its limit is a few seconds; a wait restarted at every signal would
    // never end (the child would be killed at 20 s).
    EXPECT_LT(lockd_test::elapsed_ms(start), 15000);
}

// Datagrams that a wait passes over, arriving more often than once a
// second, neither stretch the holder question's limit nor hide the
// daemon's end from a grant wait: grants from another port, and datagrams
// of other types from the daemon's port (once it has ended, whoever has
// bound that port since).
TEST_F(LivenessTest, PassedOverDatagramsDoNotPostponeTheChecks) {
    lockd_test::udp_socket stranger;
    // Runs fn in a child while `send` is called every 300 ms; fn's result.
    auto while_sending = [](const std::function<std::string()> &fn,
                            const std::function<void(const lockd_test::datagram &)> &on_first,
                            const std::function<void()> &send, fake_daemon &fake) {
        std::atomic<bool> done{false};
        std::string result;
        std::thread client([&] {
            result = in_child(fn, 20);
            done = true;
        });
        auto first = fake.receive();
        if (first)
            on_first(*first);
        while (!done && first) {
            send();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        client.join();
        return first ? result : std::string("no request");
    };
    {
        fake_daemon fake(root_, ::getpid());
        sockaddr_in client_addr{};
        EXPECT_EQ(while_sending(
                      holder_question_gives_up,
                      [&](const lockd_test::datagram &d) { client_addr = d.from; },
                      [&] { stranger.send_to(client_addr, mervane::LOCKD_WRITE_LOCK, 1); }, fake),
                  "");
    }
    for (bool from_daemon_port : {false, true}) {
        SCOPED_TRACE(from_daemon_port ? "from the daemon's port" : "from another port");
        fake_daemon fake(root_, std::nullopt);
        auto stand_in = daemon_stand_in(root_);
        ASSERT_TRUE(stand_in);
        sockaddr_in client_addr{};
        EXPECT_EQ(while_sending(
                      lock_falls_back_to_record_locks,
                      [&](const lockd_test::datagram &d) {
                          client_addr = d.from;
                          stand_in->kill_now();
                      },
                      [&] {
                          if (from_daemon_port)
                              fake.socket().send_to(client_addr, mervane::LOCKD_STATUS, 0);
                          else
                              stranger.send_to(client_addr, mervane::LOCKD_GRANTED, 0);
                      },
                      fake),
                  "");
    }
}

// A grant wait whose receive keeps failing (the socket replaced by a
// descriptor that is no socket) still watches the daemon: its end leaves
// record locks.
TEST_F(LivenessTest, FailingReceivesStillSeeTheDaemonEnd) {
    fake_daemon fake(root_, std::nullopt);
    auto stand_in = daemon_stand_in(root_);
    ASSERT_TRUE(stand_in);
    const std::string err_path = root_.path("/stderr");
    std::string result;
    std::thread client([&] {
        result = in_child(
            [&] {
                int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                ::dup2(err, STDERR_FILENO);
                cfg_handle *h = cfg_open(nullptr);
                REQUIRE(h != nullptr);
                REQUIRE(mervane::cfg_lockd_client().uses_daemon == 1);
                const int null = ::open("/dev/null", O_RDWR);
                REQUIRE(::dup2(null, mervane::cfg_lockd_client().sock) ==
                        mervane::cfg_lockd_client().sock);
                return write_lock_becomes_a_record_lock(h);
            },
            20);
    });
    // Let the failing wait run a while, then end the daemon.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stand_in->kill_now();
    client.join();
    EXPECT_EQ(result, "");
    EXPECT_NE(mervane_test::read_file(err_path).find("revcfrom: "), std::string::npos);
}

// End to end with the real daemon: one process holds the write lock, a
// second waits for it, and the daemon is killed.  The waiting process goes
// on with record locks and still waits for the holder, whose lock is a
// record lock too; once the holder unlocks, it gets the lock within
// seconds.
TEST_F(LivenessTest, KilledDaemonLeavesItsWaitingClientsWaitingForTheHolder) {
    lockd_test::tarvold_process daemon(root_);
    ASSERT_TRUE(daemon.running());
    helper_process holder([](helper_process &p) {
        cfg_handle *h = cfg_open(nullptr);
        if (h != nullptr && mervane::cfg_lockd_client().uses_daemon == 1 &&
            cfg_lock(h, CFG_LOCK_WRITE) == 1)
            p.post_ready();
        p.wait_release();
        cfg_unlock(h);
        p.post_ready();
        p.wait_release();
        ::_exit(0);
    });
    ASSERT_TRUE(holder.wait_ready());
    mervane_test::Signal locked;
    std::string result;
    std::thread waiter([&] {
        result = in_child(
            [&] {
                cfg_handle *h = cfg_open(nullptr);
                REQUIRE(h != nullptr);
                REQUIRE(mervane::cfg_lockd_client().uses_daemon == 1);
                REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 1);
                locked.post();
                REQUIRE(mervane::cfg_lockd_client().uses_daemon == 0);
                REQUIRE(h->lock_fd == h->store_fd);
                cfg_close(h);
                return std::string();
            },
            20);
    });
    // Give the waiter's request time to reach the daemon and queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(::kill(daemon.pid(), SIGKILL), 0);
    EXPECT_EQ(locked.wait(2500), 0) << "the waiter took the lock the holder still holds";
    holder.release();
    EXPECT_TRUE(holder.wait_ready());
    EXPECT_NE(locked.wait(5000), 0);
    waiter.join();
    EXPECT_EQ(result, "");
    holder.release();
}

// A process that found its daemon gone frees its slot: the slots lie in the
// lock file on which record-lock mode takes a device store's whole-file
// lock, so a slot kept for life made every device lock of another process
// wait until this one ended.
TEST_F(LivenessTest, ProcessThatLostItsDaemonFreesItsSlot) {
    fake_daemon fake(root_, std::nullopt);
    auto stand_in = daemon_stand_in(root_);
    ASSERT_TRUE(stand_in);
    helper_process fallen_back([](helper_process &p) {
        cfg_handle *h = cfg_open(nullptr);
        if (h == nullptr || mervane::cfg_lockd_client().uses_daemon != 1 ||
            cfg_lock(h, CFG_LOCK_WRITE) != 1 || mervane::cfg_lockd_client().uses_daemon != 0)
            return;
        cfg_unlock(h);
        p.post_ready();
        p.wait_release(30000); // alive, holding no lock
        cfg_close(h);
    });
    auto request = fake.receive();
    ASSERT_TRUE(request);
    stand_in->kill_now();
    ASSERT_TRUE(fallen_back.wait_ready());
    // Another process, with no daemon to find, locks a device store, whose
    // locks lie on the lock file.
    root_.set_location("/dev/null");
    EXPECT_EQ(in_child(
                  [] {
                      cfg_handle *h = cfg_open(nullptr);
                      REQUIRE(h != nullptr);
                      REQUIRE(mervane::cfg_lockd_client().uses_daemon == 0);
                      REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 1);
                      cfg_unlock(h);
                      cfg_close(h);
                      return std::string();
                  },
                  10),
              "");
    // The freed word reads 0: a later client may claim it.
    const std::string table = mervane_test::read_file(root_.lock_file());
    ASSERT_GE(table.size(), sizeof(pid_t));
    pid_t word = -1;
    std::memcpy(&word, table.data(), sizeof word);
    EXPECT_EQ(word, 0);
    fallen_back.release();
}

} // namespace
