// Mutual exclusion whatever the daemon does: a process that took its lock
// with record locks alone (it found the daemon gone, or opened the store
// before the daemon started) or through a daemon since killed, and a client
// of the daemon running now, never hold conflicting locks at the same time.
// With the real daemon, for regular and device stores and every pair of
// modes.
#include "lockd_support.h"
#include "lockd/cfg_lockd.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using lockd_test::helper_process;
using lockd_test::tarvold_process;
using mervane_test::Signal;
using mervane_test::TestRoot;

// How process A came to hold its lock when B asks the daemon that runs now.
enum class history {
    fell_back,           // A opened with a daemon, which was killed before A locked
    opened_before_start, // A opened (and locked) before any daemon ran
    held_through_first,  // A locked through a daemon, which was then killed
};

struct mode_pair {
    int a;
    int b;
    bool b_waits;
};

const mode_pair kModePairs[] = {
    {CFG_LOCK_WRITE, CFG_LOCK_WRITE, true},
    {CFG_LOCK_WRITE, CFG_LOCK_READ, true},
    {CFG_LOCK_READ, CFG_LOCK_WRITE, true},
    {CFG_LOCK_READ, CFG_LOCK_READ, false},
};

// Process A: opens (then says so on `opened`), waits for `go`, locks in
// `mode` and says on `locked` whether it holds the lock and in which back
// end (the daemon 'd', record locks alone 'r'); holds it until `release`.
class process_a {
  public:
    process_a(int mode, bool lock_at_once)
        : helper_([this, mode, lock_at_once](helper_process &self) {
              cfg_handle *h = cfg_open(nullptr);
              if (h == nullptr)
                  return;
              opened_.post(mervane::cfg_lockd_client().uses_daemon ? 'd' : 'r');
              if (!lock_at_once && go_.wait(20000) == 0)
                  return;
              if (cfg_lock(h, mode) != 1)
                  return;
              locked_.post(mervane::cfg_lockd_client().uses_daemon ? 'd' : 'r');
              self.wait_release();
              cfg_unlock(h);
              self.post_ready();
              self.wait_release();
          }) {}
    char wait_opened() { return opened_.wait(); }
    void go() { go_.post(); }
    char wait_locked() { return locked_.wait(); }
    void release() { helper_.release(); }
    bool wait_unlocked() { return helper_.wait_ready(); }

  private:
    Signal opened_, go_, locked_;
    helper_process helper_;
};

// Process B: opens, expects the daemon, locks in `mode` and says so.
std::unique_ptr<helper_process> start_b(int mode, Signal &locked) {
    return std::make_unique<helper_process>([mode, &locked](helper_process &self) {
        cfg_handle *h = cfg_open(nullptr);
        if (h == nullptr || mervane::cfg_lockd_client().uses_daemon != 1) {
            locked.post('x');
            return;
        }
        if (cfg_lock(h, mode) != 1) {
            locked.post('x');
            return;
        }
        locked.post(mervane::cfg_lockd_client().uses_daemon ? 'd' : 'r');
        self.wait_release();
        cfg_unlock(h);
    });
}

void check_exclusion(history past) {
    for (bool device : {false, true}) {
        for (const mode_pair &m : kModePairs) {
            SCOPED_TRACE(std::string(device ? "device store" : "regular store") + ", A " +
                         (m.a == CFG_LOCK_WRITE ? "write" : "read") + ", B " +
                         (m.b == CFG_LOCK_WRITE ? "write" : "read"));
            TestRoot root;
            const std::string store = root.make_store();
            if (device)
                root.set_location("/dev/null");
            std::unique_ptr<tarvold_process> first;
            uint16_t port = 0;
            if (past != history::opened_before_start) {
                first = std::make_unique<tarvold_process>(root);
                ASSERT_TRUE(first->running());
                port = first->port();
            } else {
                port = lockd_test::free_udp_port();
                lockd_test::set_lockd_port(port);
            }
            process_a a(m.a, past == history::held_through_first);
            const char opened_with = a.wait_opened();
            ASSERT_EQ(opened_with, past == history::opened_before_start ? 'r' : 'd');
            if (past == history::held_through_first) {
                ASSERT_EQ(a.wait_locked(), 'd');
            }
            if (first) {
                first->kill_now();
            }
            if (past != history::held_through_first) {
                a.go();
                ASSERT_EQ(a.wait_locked(), 'r'); // record locks alone
            }
            tarvold_process now(root, port);
            ASSERT_TRUE(now.running());
            Signal b_locked;
            auto b = start_b(m.b, b_locked);
            if (m.b_waits) {
                EXPECT_EQ(b_locked.wait(700), 0) << "B took a lock that conflicts with A's";
                a.release();
                EXPECT_TRUE(a.wait_unlocked());
                EXPECT_EQ(b_locked.wait(5000), 'd') << "B did not get the lock after A's unlock";
            } else {
                EXPECT_EQ(b_locked.wait(5000), 'd') << "B waited for a lock that does not conflict";
                a.release();
                EXPECT_TRUE(a.wait_unlocked());
            }
            b->release();
            EXPECT_EQ(b->join(), 0);
            a.release();
        }
    }
}

TEST(DaemonRestart, RecordLockOfAProcessThatFoundTheDaemonGoneExcludesTheNextDaemonsClients) {
    check_exclusion(history::fell_back);
}

TEST(DaemonRestart, RecordLockTakenBeforeTheDaemonStartedExcludesItsClients) {
    check_exclusion(history::opened_before_start);
}

TEST(DaemonRestart, LockOfAKilledDaemonsClientExcludesTheNextDaemonsClients) {
    check_exclusion(history::held_through_first);
}

} // namespace
