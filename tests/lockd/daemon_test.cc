// The real lock daemon, tarvold_test, started by each test on a free port
// in the test's own root: start-up and shut-down, the pid file, locks
// between client processes, lock-holder and status requests, malformed and
// spoofed datagrams, and clients that die.
#include "lockd_support.h"
#include "lockd/cfg_lockd.h"
#include "lockd/cfg_lockd_proto.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using lockd_test::datagram_bytes;
using lockd_test::elapsed_ms;
using lockd_test::helper_process;
using lockd_test::tarvold_process;
using lockd_test::udp_socket;
using mervane_test::TestRoot;

// Runs tarvold_test with args, its output into `out`; its exit status.
int run_tarvold(const std::vector<std::string> &args, const std::string &out,
                int timeout_seconds = 10) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        std::vector<char *> argv{const_cast<char *>(lockd_test::tarvold_test_path())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(lockd_test::tarvold_test_path(), argv.data());
        ::_exit(127);
    }
    return mervane_test::wait_child(pid, timeout_seconds);
}

// Waits (bounded) until cond holds.
bool eventually(const std::function<bool()> &cond, int timeout_ms = 5000) {
    const auto start = std::chrono::steady_clock::now();
    while (elapsed_ms(start) < timeout_ms) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// A client process of the daemon that takes the lock in `mode`, posts
// ready once it holds it, and unlocks when released.
std::unique_ptr<helper_process> lock_holder(int mode) {
    return std::make_unique<helper_process>([mode](helper_process &self) {
        cfg_handle *h = cfg_open(nullptr);
        // Still through the daemon once granted: a lock taken as a record
        // lock (the daemon found gone) must not pass for the daemon's.
        if (h == nullptr || mervane::cfg_lockd_client().uses_daemon != 1 ||
            cfg_lock(h, mode) != 1 || mervane::cfg_lockd_client().uses_daemon != 1)
            return;
        self.post_ready();
        self.wait_release();
        cfg_unlock(h);
        cfg_close(h);
    });
}

class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.make_store();
        daemon_ = std::make_unique<tarvold_process>(root_);
        ASSERT_TRUE(daemon_->running()) << daemon_->log();
    }
    void TearDown() override { daemon_.reset(); }

    TestRoot root_;
    std::unique_ptr<tarvold_process> daemon_;
};

TEST(Tarvold, HelpTellsTheOptionsAndFiles) {
    TestRoot root;
    const std::string out = root.path("/help.txt");
    EXPECT_EQ(run_tarvold({"--help"}, out), 0);
    const std::string text = mervane_test::read_file(out);
    for (const char *part :
         {"Usage: tarvold [-f]", "-f", "syslog", "127.0.0.1", "SIGTERM", "/var/tmp/.tarvold.pid"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " missing in:\n" << text;
    EXPECT_EQ(run_tarvold({"--bogus"}, out), 2);
}

TEST_F(DaemonTest, PidFileAndLoopbackSocket) {
    struct stat st {};
    ASSERT_EQ(::lstat(root_.pid_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(mervane_test::read_file(root_.pid_file()), std::to_string(daemon_->pid()) + "\n");
    // Bound to 127.0.0.1 only: "0100007F:port" in the socket table.  The
    // kernel hands the table out in pieces, and sockets that other tests
    // open and close meanwhile can make a piece skip a line: look again.
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", daemon_->port());
    EXPECT_TRUE(eventually(
        [&] { return mervane_test::read_file("/proc/net/udp").find(local) != std::string::npos; }));
    // No temporary file is left beside it.
    EXPECT_EQ(::access((root_.pid_file() + ".XXXXXX").c_str(), F_OK), -1);
}

TEST(Tarvold, StopSignalsRemoveThePidFile) {
    for (int sig : {SIGTERM, SIGINT}) {
        TestRoot root;
        tarvold_process d(root);
        ASSERT_TRUE(d.running()) << d.log();
        ::kill(d.pid(), sig);
        EXPECT_TRUE(eventually([&] { return !mervane_test::file_exists(root.pid_file()); }))
            << "signal " << sig;
        EXPECT_EQ(d.stop(), 0) << "signal " << sig; // already gone: its exit status
    }
}

// A stop signal while a process waits for the lock: the waiter is served
// before the daemon goes (no one would ever answer it afterwards); a second
// signal stops at once.
TEST(Tarvold, StopSignalServesWaitingClientsFirst) {
    for (bool second_signal : {false, true}) {
        SCOPED_TRACE(second_signal ? "second signal" : "one signal");
        TestRoot root;
        root.make_store();
        tarvold_process d(root);
        ASSERT_TRUE(d.running()) << d.log();
        auto writer = lock_holder(CFG_LOCK_WRITE);
        ASSERT_TRUE(writer->wait_ready());
        auto reader = lock_holder(CFG_LOCK_READ);
        EXPECT_FALSE(reader->wait_ready(300));
        ::kill(d.pid(), SIGTERM);
        EXPECT_TRUE(d.wait_log("signal 15: stopping once")) << d.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(mervane_test::file_exists(root.pid_file())) << "gone with a client waiting";
        if (second_signal) {
            ::kill(d.pid(), SIGTERM);
            EXPECT_TRUE(eventually([&] { return !mervane_test::file_exists(root.pid_file()); }));
            EXPECT_TRUE(
                d.wait_log("stopping with the lock still held or awaited: write locked by " +
                           std::to_string(writer->pid())))
                << d.log();
            EXPECT_EQ(d.stop(), 0);
            reader->kill_now(); // its request is answered by nobody now
            continue;
        }
        writer->release();
        EXPECT_TRUE(reader->wait_ready(5000)) << "the waiting reader was never answered";
        EXPECT_TRUE(mervane_test::file_exists(root.pid_file()));
        reader->release();
        EXPECT_EQ(reader->join(), 0);
        EXPECT_TRUE(eventually([&] { return !mervane_test::file_exists(root.pid_file()); }))
            << d.log();
        EXPECT_EQ(d.stop(), 0);
    }
}

// Many clients asking at the same moment: every request is served (a lost
// request leaves its client waiting for ever).
TEST_F(DaemonTest, ManyClientsAskingAtOnceAreAllServed) {
    constexpr int kClients = 300;
    // The daemon's receive queue grows past the system's limit only with
    // privilege; the usual limit holds fewer requests than this.
    if (::geteuid() != 0 &&
        std::atol(mervane_test::read_file("/proc/sys/net/core/rmem_max").c_str()) < (1 << 20))
        GTEST_SKIP() << "needs root or net.core.rmem_max of 1 MiB or more";
    mervane_test::Signal go;
    std::vector<pid_t> children;
    for (int i = 0; i < kClients; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            cfg_handle *h = cfg_open(nullptr);
            if (h == nullptr || mervane::cfg_lockd_client().uses_daemon != 1)
                ::_exit(2);
            go.wait(20000);
            if (cfg_lock(h, i % 4 == 0 ? CFG_LOCK_WRITE : CFG_LOCK_READ) != 1)
                ::_exit(3);
            cfg_unlock(h);
            cfg_close(h);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // all have opened
    for (int i = 0; i < kClients; ++i)
        go.post();
    // One bound for all of them: those still waiting then are killed.
    int served = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!children.empty() && elapsed_ms(start) < 30000) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (std::erase(children, pid) != 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            ++served;
    }
    for (pid_t pid : children) {
        ::kill(pid, SIGKILL);
        mervane_test::wait_child(pid, 5);
    }
    EXPECT_EQ(served, kClients) << daemon_->log().substr(0, 2000);
}

TEST_F(DaemonTest, SecondInstanceRefusesToStart) {
    const std::string out = root_.path("/second.txt");
    EXPECT_EQ(run_tarvold({"-f"}, out), 1);
    EXPECT_NE(mervane_test::read_file(out).find("another instance"), std::string::npos)
        << mervane_test::read_file(out);
    EXPECT_EQ(mervane_test::read_file(root_.pid_file()), std::to_string(daemon_->pid()) + "\n");
    EXPECT_EQ(::kill(daemon_->pid(), 0), 0);
}

TEST(Tarvold, PidFileReplacesASymbolicLinkInsteadOfFollowingIt) {
    TestRoot root;
    const std::string target = root.path("/target");
    mervane_test::write_file(target, "keep\n");
    ASSERT_EQ(::symlink(target.c_str(), root.pid_file().c_str()), 0);
    // tarvold_process removes a stale pid file first; start by hand instead.
    const uint16_t port = lockd_test::free_udp_port();
    lockd_test::set_lockd_port(port);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execl(lockd_test::tarvold_test_path(), "tarvold_test", "-f", nullptr);
        ::_exit(127);
    }
    const std::string expected = std::to_string(pid) + "\n";
    EXPECT_TRUE(eventually([&] { return mervane_test::read_file(root.pid_file()) == expected; }));
    struct stat st {};
    ASSERT_EQ(::lstat(root.pid_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(mervane_test::read_file(target), "keep\n");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(mervane_test::wait_child(pid, 10), 0);
}

TEST(Tarvold, DetachesWithoutForegroundOption) {
    TestRoot root;
    const uint16_t port = lockd_test::free_udp_port();
    lockd_test::set_lockd_port(port);
    // The starting process returns once the daemon is up.
    EXPECT_EQ(run_tarvold({}, root.path("/out.txt")), 0);
    const std::string text = mervane_test::read_file(root.pid_file());
    const pid_t daemon_pid = std::atoi(text.c_str());
    ASSERT_GT(daemon_pid, 0) << text;
    EXPECT_EQ(::kill(daemon_pid, 0), 0);
    EXPECT_EQ(mervane_test::read_file(root.path("/out.txt")), "") << "it writes to syslog";
    ::kill(daemon_pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !mervane_test::file_exists(root.pid_file()); }));
    EXPECT_TRUE(eventually([&] {
        // Gone, or ended and waiting for init to reap it.
        const std::string stat =
            mervane_test::read_file("/proc/" + std::to_string(daemon_pid) + "/stat");
        const size_t close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
    }));
}

TEST_F(DaemonTest, WriterExcludesReaderUntilUnlock) {
    auto writer = lock_holder(CFG_LOCK_WRITE);
    ASSERT_TRUE(writer->wait_ready());
    auto reader = lock_holder(CFG_LOCK_READ);
    EXPECT_FALSE(reader->wait_ready(300)) << "the reader got the lock beside the writer";
    writer->release();
    EXPECT_TRUE(reader->wait_ready(5000));
    // Readers share.
    auto second_reader = lock_holder(CFG_LOCK_READ);
    EXPECT_TRUE(second_reader->wait_ready(5000));
}

TEST_F(DaemonTest, LockHolderQuestionAndStatusLog) {
    auto writer = lock_holder(CFG_LOCK_WRITE);
    ASSERT_TRUE(writer->wait_ready());
    auto waiting = lock_holder(CFG_LOCK_READ);
    const pid_t writer_pid = writer->pid();
    EXPECT_EQ(lockd_test::in_child([&] {
                  cfg_handle *h = cfg_open(nullptr);
                  if (h == nullptr || mervane::cfg_lockd_client().uses_daemon != 1)
                      return std::string("no daemon mode");
                  int mode = -1;
                  pid_t holder = 0;
                  if (cfg_get_lock(h, &mode, &holder) != 1 || mode != CFG_LOCK_WRITE ||
                      holder != writer_pid)
                      return "holder " + std::to_string(holder) + " mode " + std::to_string(mode);
                  ::_exit(0);
              }),
              "");
    // The waiting reader's request may reach the daemon only after a status
    // request (nothing tells when it was sent): ask again until the table
    // shows it, for a bounded time.
    const std::string line = "lock table: write locked by " + std::to_string(writer_pid) +
                             "; waiting: " + std::to_string(waiting->pid()) + " (read)";
    bool logged = false;
    for (int attempt = 0; attempt < 10 && !logged; ++attempt) {
        EXPECT_EQ(lockd_test::in_child([&] {
                      cfg_handle *h = cfg_open(nullptr);
                      if (h == nullptr || mervane::cfg_lockd_client().uses_daemon != 1)
                          return std::string("no daemon mode");
                      cfg_lockd_stat();
                      // A holder question: its answer shows the status
                      // request was handled while this process still ran.
                      int mode = -1;
                      pid_t holder = 0;
                      cfg_get_lock(h, &mode, &holder);
                      ::_exit(0);
                  }),
                  "");
        logged = daemon_->wait_log(line, 1000);
    }
    EXPECT_TRUE(logged) << daemon_->log();
    writer->release();
    ASSERT_TRUE(waiting->wait_ready());
    waiting->release();
    EXPECT_EQ(waiting->join(), 0);
    EXPECT_EQ(lockd_test::in_child([&] {
                  cfg_handle *h = cfg_open(nullptr);
                  int mode = -1;
                  pid_t holder = 0;
                  if (h == nullptr || cfg_get_lock(h, &mode, &holder) != 0)
                      return "still locked by " + std::to_string(holder);
                  ::_exit(0);
              }),
              "");
}

TEST_F(DaemonTest, MalformedDatagramsAreIgnored) {
    udp_socket raw;
    const pid_t me = ::getpid(); // this socket is ours: requests naming us are genuine
    const std::vector<std::vector<unsigned char>> junk = {
        {1, 2, 3, 4, 5},
        [&] {
            auto b = datagram_bytes(mervane::LOCKD_WRITE_LOCK, me);
            b.resize(16);
            return b;
        }(),
        datagram_bytes(mervane::LOCKD_GRANTED, me),
        datagram_bytes(99, me),
        datagram_bytes(-1, me),
        datagram_bytes(mervane::LOCKD_WRITE_LOCK, 0),
        datagram_bytes(mervane::LOCKD_WRITE_LOCK, -5),
    };
    for (const auto &bytes : junk)
        raw.send_to_port(daemon_->port(), bytes);
    EXPECT_FALSE(raw.receive(300)) << "a malformed datagram was answered";
    // None of them took the lock: a client gets it at once.
    auto writer = lock_holder(CFG_LOCK_WRITE);
    EXPECT_TRUE(writer->wait_ready());
    writer->release();
    // A well-formed question on the same socket is answered.
    EXPECT_EQ(writer->join(), 0);
    raw.send_to_port(daemon_->port(), datagram_bytes(mervane::LOCKD_LOCKED_BY, me));
    auto answer = raw.receive(5000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, datagram_bytes(mervane::LOCKD_UNLOCK, 0));
}

TEST_F(DaemonTest, RequestsNamingAnotherProcessAreRefused) {
    auto writer = lock_holder(CFG_LOCK_WRITE);
    ASSERT_TRUE(writer->wait_ready());
    const pid_t victim = writer->pid();

    // From a socket of this process, first in its own name (answered), then
    // in the name of the lock holder.
    udp_socket raw;
    raw.send_to_port(daemon_->port(), datagram_bytes(mervane::LOCKD_LOCKED_BY, ::getpid()));
    auto own = raw.receive(5000);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->bytes, datagram_bytes(mervane::LOCKD_WRITE_LOCK, victim));
    raw.send_to_port(daemon_->port(), datagram_bytes(mervane::LOCKD_UNLOCK, victim));
    EXPECT_TRUE(daemon_->wait_log("refused request 0 naming pid " + std::to_string(victim)))
        << daemon_->log();
    auto next = lock_holder(CFG_LOCK_WRITE);
    EXPECT_FALSE(next->wait_ready(500)) << "the spoofed unlock released the holder's lock";

    // Nor does a lock request or a question in another's name get an answer.
    raw.send_to_port(daemon_->port(), datagram_bytes(mervane::LOCKD_LOCKED_BY, victim));
    raw.send_to_port(daemon_->port(), datagram_bytes(mervane::LOCKD_READ_LOCK, victim));
    EXPECT_FALSE(raw.receive(300));

    writer->release();
    EXPECT_TRUE(next->wait_ready(5000));
}

// Any local user can send refused requests as fast as the socket takes
// them: the log gets a bounded number of lines for them, and a count of the
// rest once their period is over.
TEST_F(DaemonTest, RefusedRequestsDoNotFloodTheLog) {
    auto writer = lock_holder(CFG_LOCK_WRITE);
    ASSERT_TRUE(writer->wait_ready());
    const pid_t victim = writer->pid();
    constexpr int kForged = 300;
    udp_socket raw;
    for (int i = 0; i < kForged; ++i)
        raw.send_to_port(daemon_->port(), datagram_bytes(mervane::LOCKD_UNLOCK, victim));

    const std::string line = "refused request 0 naming pid " + std::to_string(victim);
    auto count_lines = [](const std::string &log, const std::string &text) {
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    // Every refusal is either logged on its own line or counted in a summary.
    auto accounted = [&] {
        const std::string log = daemon_->log();
        long total = count_lines(log, line);
        const std::string tail = " more requests refused in ";
        for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
            const size_t start = log.rfind(' ', at - 1) + 1;
            total += std::strtol(log.c_str() + start, nullptr, 10);
        }
        return total;
    };
    EXPECT_TRUE(eventually([&] { return accounted() == kForged; }, 30000)) << daemon_->log();
    const int logged = count_lines(daemon_->log(), line);
    EXPECT_GE(logged, 1);
    EXPECT_LE(logged, 2 * 20) << "refusals logged one by one without bound";
    writer->release();
    EXPECT_EQ(writer->join(), 0);
}

// Status requests write the lock table to the log: any process may send
// them as fast as its socket takes them, so at most one a second is
// logged.
TEST_F(DaemonTest, StatusRequestsAreLoggedAtMostOnceASecond) {
    udp_socket raw;
    const pid_t me = ::getpid(); // genuine: this socket is ours
    auto status_lines = [&] {
        const std::string log = daemon_->log();
        int n = 0;
        for (size_t at = log.find("lock table: "); at != std::string::npos;
             at = log.find("lock table: ", at + 1))
            ++n;
        return n;
    };
    for (int i = 0; i < 200; ++i)
        raw.send_to_port(daemon_->port(), datagram_bytes(mervane::LOCKD_STATUS, me));
    // A holder question behind them: once it is answered, all were taken.
    raw.send_to_port(daemon_->port(), datagram_bytes(mervane::LOCKD_LOCKED_BY, me));
    ASSERT_TRUE(raw.receive(5000));
    EXPECT_TRUE(eventually([&] { return status_lines() >= 1; })) << daemon_->log();
    EXPECT_EQ(status_lines(), 1) << daemon_->log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    raw.send_to_port(daemon_->port(), datagram_bytes(mervane::LOCKD_STATUS, me));
    EXPECT_TRUE(eventually([&] { return status_lines() == 2; })) << daemon_->log();
}

TEST_F(DaemonTest, KilledHolderAndWaiterDoNotStallOthers) {
    auto holder = lock_holder(CFG_LOCK_WRITE);
    ASSERT_TRUE(holder->wait_ready());
    auto doomed_waiter = lock_holder(CFG_LOCK_WRITE);
    auto next = lock_holder(CFG_LOCK_WRITE);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // both queued
    // The waiter dies first, then the holder; neither is reaped at once,
    // so for a while they are zombies.
    ::kill(doomed_waiter->pid(), SIGKILL);
    ::kill(holder->pid(), SIGKILL);
    EXPECT_TRUE(next->wait_ready(3000)) << daemon_->log();
    EXPECT_TRUE(daemon_->wait_log("process " + std::to_string(holder->pid()) + " has ended"))
        << daemon_->log();
    holder->join();
    doomed_waiter->join();
}

// A holder that executes another program closes the library's socket (it
// is close-on-exec, as the store's descriptors are, whose record locks go
// with them): the daemon releases its lock although the process runs on.
TEST_F(DaemonTest, HolderThatExecutesAnotherProgramLosesItsLock) {
    mervane_test::Signal locked;
    const pid_t execer = ::fork();
    if (execer == 0) {
        cfg_handle *h = cfg_open(nullptr);
        if (h == nullptr || mervane::cfg_lockd_client().uses_daemon != 1 ||
            cfg_lock(h, CFG_LOCK_WRITE) != 1)
            ::_exit(1);
        locked.post();
        ::execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ASSERT_NE(locked.wait(), 0);
    auto next = lock_holder(CFG_LOCK_WRITE);
    EXPECT_TRUE(next->wait_ready(5000)) << daemon_->log();
    EXPECT_EQ(::kill(execer, 0), 0) << "the program it executed still runs";
    EXPECT_TRUE(daemon_->wait_log("process " + std::to_string(execer) + " has ended"))
        << daemon_->log();
    next->release();
    EXPECT_EQ(next->join(), 0);
    ::kill(execer, SIGKILL);
    mervane_test::wait_child(execer, 10);
}

TEST_F(DaemonTest, LeftOverSlotsAreFreed) {
    // Clients have claimed slots; one of them ends.
    auto stays = lock_holder(CFG_LOCK_READ);
    ASSERT_TRUE(stays->wait_ready());
    auto ends = lock_holder(CFG_LOCK_READ);
    ASSERT_TRUE(ends->wait_ready());
    const pid_t ended = ends->pid();
    ends->release();
    EXPECT_EQ(ends->join(), 0);
    EXPECT_TRUE(eventually([&] {
        auto words = lockd_test::slot_words(root_.lock_file());
        return std::find(words.begin(), words.end(), ended) == words.end();
    })) << "the left-over slot was not freed";
    auto words = lockd_test::slot_words(root_.lock_file());
    EXPECT_NE(std::find(words.begin(), words.end(), stays->pid()), words.end());

    // The lock file removed (a cleaner of /var/tmp does so): the slots that
    // later clients claim in the new file are freed as well.
    ASSERT_EQ(::unlink(root_.lock_file().c_str()), 0);
    auto later = lock_holder(CFG_LOCK_READ);
    ASSERT_TRUE(later->wait_ready());
    const pid_t later_pid = later->pid();
    EXPECT_EQ(lockd_test::slot_words(root_.lock_file()), std::vector<pid_t>{later_pid});
    later->release();
    EXPECT_EQ(later->join(), 0);
    EXPECT_TRUE(eventually([&] {
        return lockd_test::slot_words(root_.lock_file()) == std::vector<pid_t>{0};
    })) << "the left-over slot in the new lock file was not freed";
}

// The lock file's name in the world-writable directory may be made a second
// link of any file: the tidy must not clear that file's words.  Once the
// name is a lock file of its own again, its left-over words are cleared.
TEST_F(DaemonTest, TidyLeavesAHardLinkedLockFileAlone) {
    const std::string other = root_.path("/other-file");
    const std::vector<pid_t> words = {lockd_test::dead_pid(), 0x64636261};
    lockd_test::write_slot_words(other, words);
    std::filesystem::remove(root_.lock_file());
    ASSERT_EQ(::link(other.c_str(), root_.lock_file().c_str()), 0);
    // Several tidy periods pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(lockd_test::slot_words(other), words) << "the linked file was changed";

    ASSERT_EQ(::unlink(root_.lock_file().c_str()), 0);
    lockd_test::write_slot_words(root_.lock_file(), words);
    EXPECT_TRUE(eventually([&] {
        return lockd_test::slot_words(root_.lock_file()) == std::vector<pid_t>{0, 0};
    })) << "the lock file of its own was not tidied";
    EXPECT_EQ(lockd_test::slot_words(other), words);
}

} // namespace
