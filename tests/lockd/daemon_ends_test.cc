// The daemon learns of the end of a holder or waiter through a pidfd per
// client in its poll set, and closes it once the client has ended; on a
// kernel without pidfd_open (here: the daemon run under a seccomp filter
// that answers ENOSYS) the periodic check finds the ends instead.
#include "lockd_support.h"
#include "lockd/cfg_lockd.h"
#include "lockd/cfg_lockd_proto.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using lockd_test::elapsed_ms;
using lockd_test::helper_process;
using mervane_test::TestRoot;

// Makes pidfd_open fail with ENOSYS in this process and the programs it
// executes.  False where that cannot be done.
bool deny_pidfd_open() {
#if defined(__NR_pidfd_open) && defined(__x86_64__)
    // Each BPF_JUMP ends with how many instructions to skip when the test holds and when it does
    // not. On x86_64 the first one skips the ALLOW after it and goes on to the call number; any
    // other architecture is allowed at once, since call numbers mean something only together with
    // their architecture. The second falls into the ENOSYS return for pidfd_open and skips it, to
    // the last ALLOW, for every other call.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // The order matters: without CAP_SYS_ADMIN the kernel accepts a filter only once no_new_privs
    // is set. Both settings last for the life of the process, so this is called in a forked child
    // and not in the test itself.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    return false;
#endif
}

// tarvold_test in the foreground on a free port, optionally without
// pidfd_open.
class daemon_run {
  public:
    // Forks the daemon and returns once its pid file names it, or after about 5 s. The port is set
    // before the fork so that the child starts with it too.
    daemon_run(const TestRoot &root, bool without_pidfd) {
        log_ = root.path("/tarvold.log");
        port_ = lockd_test::free_udp_port();
        lockd_test::set_lockd_port(port_);
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(log, STDERR_FILENO);
            // 'n' means only that the filter was wanted and could not be set; a run that keeps
            // pidfd_open reports 'y' without trying.
            const char ok = without_pidfd && !deny_pidfd_open() ? 'n' : 'y';
            (void)!::write(ready[1], &ok, 1);
            if (ok == 'n')
                ::_exit(0);
            ::execl(lockd_test::tarvold_test_path(), "tarvold_test", "-f", nullptr);
            ::_exit(127);
        }
        ::close(ready[1]);
        // Stays 0 if the child dies before it writes: the parent has closed its own write end, so
        // the read then meets end of file instead of blocking, and the run counts as not filtered.
        char ok = 0;
        (void)!::read(ready[0], &ok, 1);
        ::close(ready[0]);
        filtered_ = ok == 'y';
        // exec keeps the process id, and with -f the daemon stays in that process, so the forked
        // child's id is the one to expect.
        const std::string expected = std::to_string(pid_) + "\n";
        const auto start = std::chrono::steady_clock::now();
        while (filtered_ && elapsed_ms(start) < 5000 &&
               mervane_test::read_file(root.pid_file()) != expected)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        up_ = filtered_ && mervane_test::read_file(root.pid_file()) == expected;
    }
    ~daemon_run() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            mervane_test::wait_child(pid_, 10);
        }
        ::unsetenv("MERVANE_TEST_LOCKD_PORT");
    }
    bool filter_set() const { return filtered_; }
    uint16_t port() const { return port_; }
    bool up() const { return up_; }
    pid_t pid() const { return pid_; }
    std::string log() const { return mervane_test::read_file(log_); }
    bool wait_log(const std::string &text, int timeout_ms = 5000) const {
        const auto start = std::chrono::steady_clock::now();
        while (elapsed_ms(start) < timeout_ms) {
            if (log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The pidfds among the daemon's descriptors.
    int pidfds() const {
        // Each entry here is a symbolic link whose text tells the kind of descriptor. "." and ".."
        // are directories, so readlinkat fails on them and they are not counted. The -1 for an
        // unreadable directory equals no count a caller expects.
        const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
        DIR *d = ::opendir(dir.c_str());
        if (d == nullptr)
            return -1;
        int n = 0;
        while (const dirent *e = ::readdir(d)) {
            char link[64] = {};
            if (::readlinkat(::dirfd(d), e->d_name, link, sizeof link - 1) > 0 &&
                std::string(link) == "anon_inode:[pidfd]")
                ++n;
        }
        ::closedir(d);
        return n;
    }

  private:
    std::string log_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    bool filtered_ = false;
    bool up_ = false;
};

// A child that posts ready only once it has the lock, so an unready one may still be queued.
// uses_daemon is looked at again after cfg_lock so that a lock taken without the daemon does not
// pass for one it granted.
std::unique_ptr<helper_process> lock_holder(int mode) {
    return std::make_unique<helper_process>([mode](helper_process &self) {
        cfg_handle *h = cfg_open(nullptr);
        if (h == nullptr || mervane::cfg_lockd_client().uses_daemon != 1 ||
            cfg_lock(h, mode) != 1 || mervane::cfg_lockd_client().uses_daemon != 1)
            return;
        self.post_ready();
        self.wait_release();
        cfg_unlock(h);
        cfg_close(h);
    });
}

bool eventually(const std::function<bool()> &cond, int timeout_ms = 5000) {
    const auto start = std::chrono::steady_clock::now();
    while (elapsed_ms(start) < timeout_ms) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return cond();
}

TEST(DaemonEnds, EndsOfHoldersAndWaitersAreSeen) {
    for (const bool without_pidfd : {false, true}) {
        SCOPED_TRACE(without_pidfd ? "without pidfd_open" : "with pidfds");
        TestRoot root;
        root.make_store();
        daemon_run daemon(root, without_pidfd);
        if (!daemon.filter_set())
            GTEST_SKIP() << "cannot deny pidfd_open to the daemon here (seccomp)";
        ASSERT_TRUE(daemon.up()) << daemon.log();
        auto holder = lock_holder(CFG_LOCK_WRITE);
        ASSERT_TRUE(holder->wait_ready()) << daemon.log();
        // The lock table in the log (status requests are logged at most
        // once a second) shows who waits.
        lockd_test::udp_socket raw;
        // Asks anew in each round, because a request that falls within the same second as a logged
        // one leaves no table; the 1100 ms wait outlasts that second.
        auto shows = [&](const std::string &text) {
            return eventually(
                [&] {
                    raw.send_to_port(daemon.port(),
                                     lockd_test::datagram_bytes(mervane::LOCKD_STATUS, ::getpid()));
                    return daemon.wait_log(text, 1100);
                },
                10000);
        };
        auto doomed_waiter = lock_holder(CFG_LOCK_WRITE);
        const std::string first = "waiting: " + std::to_string(doomed_waiter->pid()) + " (write)";
        EXPECT_TRUE(shows(first)) << daemon.log();
        // Started only after the log shows the first waiter queued, which fixes the order of the
        // two in the expected text.
        auto next = lock_holder(CFG_LOCK_WRITE);
        EXPECT_TRUE(shows(first + " " + std::to_string(next->pid()) + " (write)")) << daemon.log();
        // A pidfd per client in the table, or none without pidfd_open.
        const int expected = without_pidfd ? 0 : 3;
        // The three are the holder and both waiters; the raw socket's status requests add none.
        EXPECT_TRUE(eventually([&] { return daemon.pidfds() == expected; }))
            << daemon.pidfds() << " pidfds";
        ::kill(doomed_waiter->pid(), SIGKILL);
        EXPECT_TRUE(
            daemon.wait_log("process " + std::to_string(doomed_waiter->pid()) + " has ended"))
            << daemon.log();
        ::kill(holder->pid(), SIGKILL);
        // The killed holder sent no unlock, so this grant depends on the daemon noticing its end.
        EXPECT_TRUE(next->wait_ready(5000)) << daemon.log();
        EXPECT_TRUE(daemon.wait_log("process " + std::to_string(holder->pid()) + " has ended"))
            << daemon.log();
        holder->join();
        doomed_waiter->join();
        next->release();
        EXPECT_EQ(next->join(), 0);
        // Every client has ended: no pidfd is left open.
        EXPECT_TRUE(eventually([&] { return daemon.pidfds() == 0; }))
            << daemon.pidfds() << " pidfds";
        EXPECT_EQ(::kill(daemon.pid(), 0), 0);
    }
}

} // namespace
