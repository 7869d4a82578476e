// Fail-over after a host's sanlock daemon dies while it holds the lease:
// the other host gets the write lock only once the dead host's lease has
// expired (8 x io_timeout + 60 s), and the store holds exactly what was
// committed before.  The orphaned holder on host 1, still alive and still
// holding its host's lock, then tries to commit: it is refused and host 2's
// increments stay.  About 70 s: labelled slow.
#include "lease_hosts.h"
#include "mervane_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

using namespace lease_test;

TEST(LeaseFailOver, DeadDaemonsLeaseIsTakenOnlyAfterItExpired) {
    if (const std::string why = simulated_cluster::unavailable(); !why.empty())
        GTEST_SKIP() << "simulated hosts unavailable: " << why;
    simulated_cluster c;
    ASSERT_EQ(c.setup_error(), "");
    auto holder = c.start(1, {simulated_cluster::worker(), "set", "41"});
    ASSERT_EQ(holder->read_line(), "WAS 0");
    ASSERT_EQ(holder->read_line(), "COMMITTED");
    ASSERT_EQ(holder->read_line(), "LOCKED 41");
    const std::string committed = c.store_bytes();
    ASSERT_NE(committed.find("counter: 41 "), std::string::npos);
    auto writer = c.start(2, {simulated_cluster::worker(), "set", "42"});
    const std::vector<pid_t> daemons = c.daemon_pids(1);
    ASSERT_FALSE(daemons.empty());
    const auto killed = std::chrono::steady_clock::now();
    for (pid_t d : daemons)
        ::kill(d, SIGKILL);
    // Nothing of host 2's commit may land before host 1's lease expired.
    const std::string first = writer->read_line(150000);
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - killed)
            .count();
    // Host 2 loads exactly what host 1 committed before its daemon died.
    EXPECT_EQ(first, "WAS 41");
    // io_timeout 1: the host lease expires after 8 x 1 + 60 s.
    EXPECT_GE(waited, 60) << "host 2 got the lease before host 1's lease expired";
    EXPECT_EQ(writer->read_line(), "COMMITTED");
    EXPECT_EQ(writer->read_line(), "LOCKED 42");
    writer->close_input();
    EXPECT_EQ(writer->wait(), 0);
    const run_result more = c.run(2, {simulated_cluster::worker(), "increment", "3"});
    EXPECT_EQ(more.status, 0) << more.err;
    const std::string kept = c.store_bytes();
    EXPECT_NE(kept.find("counter: 45 "), std::string::npos);
    holder->write_line("commit 99");
    const std::string answer = holder->read_line();
    EXPECT_EQ(answer.rfind("COMMIT 0 ENOLCK ", 0), 0u) << answer;
    EXPECT_EQ(c.store_bytes(), kept) << "the orphan wrote over host 2's increments";
    holder->close_input();
    EXPECT_EQ(holder->wait(), 0);
}
