// End-to-end tests of the command while the lock daemon runs: bounded waits
// through the daemon, holder, and a store of one's choice, which never goes
// through the daemon (it serves the host's store only).
#include "cmd_support.h"
#include "lockd_support.h"

#include <sys/prctl.h>
#include <unistd.h>

namespace cmd_test {
namespace {

class DaemonCmdTest : public CmdTest {
  protected:
    void SetUp() override {
        ok({"init"});
        ok({"schema", "add", "C", "dev.path"});
        daemon.emplace(root);
        if (!daemon->running())
            GTEST_SKIP() << "the test daemon did not start: " << daemon->log();
    }
    void TearDown() override {
        if (daemon)
            daemon->stop();
        ::unsetenv("MERVANE_TEST_LOCKD_PORT");
    }
    std::optional<lockd_test::tarvold_process> daemon;
};

// A child named "dumper" that write-locks the host's store through the
// daemon until released.
struct daemon_writer {
    lockd_test::helper_process helper{[](lockd_test::helper_process &self) {
        ::prctl(PR_SET_NAME, "dumper");
        cfg_handle *h = cfg_open(nullptr);
        if (h == nullptr || cfg_lock(h, CFG_LOCK_WRITE) != 1)
            return;
        self.post_ready();
        self.wait_release();
        cfg_close(h);
    }};
};

TEST_F(DaemonCmdTest, ABoundedWaitThroughTheDaemonRunsOutAndNamesTheHolder) {
    daemon_writer writer;
    ASSERT_TRUE(writer.helper.wait_ready());
    const std::string before = store_bytes();
    const pid_t writer_pid = writer.helper.pid();
    const std::string held =
        "the write lock held by process " + std::to_string(writer_pid) + " (dumper)";
    const run_result no_wait = mervane({"--no-wait", "add", "dev", "x"});
    const run_result bounded = mervane({"--wait", "1.2", "list"});
    const run_result holder = mervane({"holder"});
    writer.helper.release();
    EXPECT_EQ(writer.helper.join(), 0);
    expect_failure(no_wait, 4, "mervane: add: lock not available: " + held);
    EXPECT_EQ(bounded.status, 4) << bounded;
    EXPECT_EQ(bounded.err, "mervane: list: waiting for " + held +
                               "\nmervane: list: lock not available: " + held + "\n");
    EXPECT_EQ(holder.status, 0) << holder;
    EXPECT_EQ(holder.out.rfind(
                  "write lock held by process " + std::to_string(writer_pid) + " (dumper)\n", 0),
              0u)
        << holder;
    expect_store_unchanged(before);
    EXPECT_EQ(ok({"--no-wait", "add", "dev", "x"}), "dev.set1\n");
}

TEST_F(DaemonCmdTest, AChosenStoreTakesItsOwnRecordLocksWhileTheDaemonServesTheHost) {
    const std::string other = root.dir() + "/other";
    const run_result made = mervane({"--store", other, "init"});
    if (made.err.find("cannot give this process its own view") != std::string::npos)
        GTEST_SKIP() << "this system refuses private mount namespaces: " << made.err;
    ASSERT_EQ(made.status, 0) << made;
    // Were the chosen store's locks the daemon's, the host's writer would
    // keep them out.
    daemon_writer writer;
    ASSERT_TRUE(writer.helper.wait_ready());
    expect_failure(mervane({"--no-wait", "schema"}), 4,
                   "mervane: schema: lock not available: the write lock held by process " +
                       std::to_string(writer.helper.pid()) + " (dumper)");
    EXPECT_EQ(ok({"--store", other, "--no-wait", "schema", "add", "C", "o.p"}), "");
    EXPECT_EQ(ok({"--store", other, "--no-wait", "schema"}), "C:o.p\n");
    writer.helper.release();
    EXPECT_EQ(writer.helper.join(), 0);
}

} // namespace
} // namespace cmd_test
