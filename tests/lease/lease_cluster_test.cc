// The cluster lease between two simulated hosts sharing one store.
#include "lease_hosts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include "mervane_test.h"
#include <csignal>
#include <string>
#include <thread>
#include <vector>

using namespace lease_test;
using namespace std::chrono_literals;

namespace {

#define SKIP_WITHOUT_CLUSTER()                                                                     \
    do {                                                                                           \
        if (const std::string why = simulated_cluster::unavailable(); !why.empty())                \
            GTEST_SKIP() << "simulated hosts unavailable: " << why;                                \
    } while (0)

long read_counter(simulated_cluster &c, int host) {
    auto p = c.start(host, {simulated_cluster::worker(), "keep-open"});
    p->write_line("read");
    const std::string line = p->read_line();
    p->close_input();
    p->wait();
    return line.rfind("VALUE ", 0) == 0 ? std::stol(line.substr(6)) : -1;
}

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - since)
                                 .count());
}

// About 400 increments under the write lock, spread over 2, 4 or 8 hosts
// with 4 processes each: none lost, with either host-local lock (record locks,
// the lock daemon).
struct increments_case {
    mervane_test::source_site at;
    const char *name;
    bool tarvold;
    int hosts = 2;
};

void PrintTo(const increments_case &c, std::ostream *os) { *os << c.name; }

class IncrementsTest : public ::testing::TestWithParam<increments_case> {};

// Whether some process holds a record lock over the whole of `path` (the
// far offset lies past the lock daemon's slot locks).
// Whether another process holds the store lock of a device store: the
// lock file's device-lock byte at 0x40000000 (past every slot), which
// record-lock mode and every daemon grant both take.
bool device_lock_held(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0x40000000;
    fl.l_len = 1;
    const bool locked = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

TEST_P(IncrementsTest, NoIncrementIsLost) {
    SKIP_WITHOUT_CLUSTER();
    const increments_case &row = GetParam();
    auto check = [&] {
        mervane_test::mismatches m;
        cluster_options o;
        o.tarvold = row.tarvold;
        o.hosts = row.hosts;
        simulated_cluster c(o);
        m.eq("setup error", c.setup_error(), "");
        if (m.failed())
            return m.result();
        {
            // The host-local lock in use: the device-lock byte of the lock
            // file, taken alone or under the lock daemon's grant.
            auto holder = c.start(1, {simulated_cluster::worker(), "hold", "write"});
            m.eq("holder", holder->read_line(), "LOCKED 0");
            if (m.failed())
                return m.result();
            m.that("device lock held", device_lock_held(c.root(1) + "/var/tmp/.mervane.lck"));
            holder->close_input();
            m.eq("holder's exit status", holder->wait(), 0);
        }
        constexpr int PER_HOST = 4;
        const int each = 400 / (PER_HOST * row.hosts);
        const long total = long{each} * PER_HOST * row.hosts;
        std::vector<std::unique_ptr<host_process>> workers;
        for (int i = 0; i < PER_HOST; ++i)
            for (int host = 1; host <= row.hosts; ++host)
                workers.push_back(c.start(
                    host, {simulated_cluster::worker(), "increment", std::to_string(each)}));
        for (size_t i = 0; i < workers.size(); ++i) {
            const std::string worker = "worker " + std::to_string(i + 1);
            m.eq(worker, workers[i]->read_line(240000), "DONE");
            m.eq(worker + "'s exit status", workers[i]->wait(60), 0);
        }
        for (int host = 1; host <= row.hosts; ++host)
            m.eq("counter on host " + std::to_string(host), read_counter(c, host), total);
        return m.result();
    };
    mervane_test::expect_at(row.at, row.name, check());
}

INSTANTIATE_TEST_SUITE_P(
    HostLocalLocks, IncrementsTest,
    ::testing::Values(increments_case{MERVANE_HERE, "RecordLocks", false, 2},
                      increments_case{MERVANE_HERE, "Tarvold", true, 2},
                      increments_case{MERVANE_HERE, "RecordLocksFourHosts", false, 4},
                      increments_case{MERVANE_HERE, "TarvoldFourHosts", true, 4},
                      increments_case{MERVANE_HERE, "RecordLocksEightHosts", false, 8},
                      increments_case{MERVANE_HERE, "TarvoldEightHosts", true, 8}),
    [](const auto &info) { return std::string(info.param.name); });

// A handle kept open on host 2 reads, at its next read lock, what host 1
// committed meanwhile: the load goes past host 2's page cache.
TEST(LeaseCluster, KeptOpenHandleSeesTheOtherHostsCommits) {
    SKIP_WITHOUT_CLUSTER();
    simulated_cluster c;
    ASSERT_EQ(c.setup_error(), "");
    auto reader = c.start(2, {simulated_cluster::worker(), "keep-open"});
    reader->write_line("read");
    ASSERT_EQ(reader->read_line(), "VALUE 0");
    for (int round = 1; round <= 4; ++round) {
        const run_result w = c.run(1, {simulated_cluster::worker(), "increment", "1"});
        ASSERT_EQ(w.status, 0) << w.err;
        reader->write_line("read");
        EXPECT_EQ(reader->read_line(), "VALUE " + std::to_string(round));
    }
    reader->close_input();
    EXPECT_EQ(reader->wait(), 0);
}

// A handle kept open on host 1 commits twice; a writer on host 2 writes its
// working copy and dies after the flush, before its header; host 1 then
// changes a line and commits.  Whatever host 2 left in the copy host 1
// writes, a fresh load (on either host) gives exactly host 1's lines.
TEST(LeaseCluster, ACommitAfterADeadWriterOnTheOtherHostStoresExactlyItsImage) {
    SKIP_WITHOUT_CLUSTER();
    simulated_cluster c;
    ASSERT_EQ(c.setup_error(), "");
    const run_result fill = c.run(1, {simulated_cluster::worker(), "fill", "600"});
    ASSERT_EQ(fill.status, 0) << fill.err;
    auto keeper = c.start(1, {simulated_cluster::worker(), "keeper"});
    keeper->write_line("e.set1.g one");
    ASSERT_NE(keeper->read_line().rfind("LINES ", 0), std::string::npos);
    keeper->write_line("e.set1.g two");
    ASSERT_NE(keeper->read_line().rfind("LINES ", 0), std::string::npos);
    const run_result dead = c.run(2, {simulated_cluster::worker(), "die-writing", "e.set2"});
    ASSERT_EQ(dead.status, 0) << dead.err;
    keeper->write_line("e.set1.f v9");
    const std::string kept = keeper->read_line();
    ASSERT_NE(kept.rfind("LINES ", 0), std::string::npos) << kept;
    for (int host : {1, 2}) {
        const run_result fresh = c.run(host, {simulated_cluster::worker(), "lines"});
        ASSERT_EQ(fresh.status, 0) << fresh.err;
        EXPECT_EQ(fresh.out, kept + "\n") << "host " << host;
    }
    keeper->close_input();
    EXPECT_EQ(keeper->wait(), 0);
}

// Readers on both hosts hold the read lock at once; a writer waits until
// both have let go.
TEST(LeaseCluster, ReadersShareAndAWriterWaitsForThem) {
    SKIP_WITHOUT_CLUSTER();
    simulated_cluster c;
    ASSERT_EQ(c.setup_error(), "");
    auto r1 = c.start(1, {simulated_cluster::worker(), "hold", "read"});
    ASSERT_EQ(r1->read_line(), "LOCKED 0");
    auto r2 = c.start(2, {simulated_cluster::worker(), "hold", "read"});
    ASSERT_EQ(r2->read_line(), "LOCKED 0");
    auto writer = c.start(2, {simulated_cluster::worker(), "set", "7"});
    EXPECT_EQ(writer->read_line(1500), "") << "the writer got in beside two readers";
    r2->close_input();
    EXPECT_EQ(r2->read_line(), "UNLOCKED");
    EXPECT_EQ(writer->read_line(1000), "") << "the writer got in beside host 1's reader";
    r1->close_input();
    EXPECT_EQ(r1->read_line(), "UNLOCKED");
    EXPECT_EQ(writer->read_line(), "WAS 0");
    EXPECT_EQ(writer->read_line(), "COMMITTED");
    EXPECT_EQ(writer->read_line(), "LOCKED 7");
    writer->close_input();
    EXPECT_EQ(writer->wait(), 0);
    EXPECT_EQ(read_counter(c, 1), 7);
}

// A holder killed on host 1: its daemon frees the lease at once, and host
// 2's waiting writer gets it well within a second.
TEST(LeaseCluster, KilledHolderLetsTheOtherHostIn) {
    SKIP_WITHOUT_CLUSTER();
    simulated_cluster c;
    ASSERT_EQ(c.setup_error(), "");
    auto holder = c.start(1, {simulated_cluster::worker(), "set", "5"});
    ASSERT_EQ(holder->read_line(), "WAS 0");
    ASSERT_EQ(holder->read_line(), "COMMITTED");
    ASSERT_EQ(holder->read_line(), "LOCKED 5");
    auto writer = c.start(2, {simulated_cluster::worker(), "set", "6"});
    EXPECT_EQ(writer->read_line(700), "");
    const pid_t victim = holder->program_pid();
    ASSERT_GT(victim, 0);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    EXPECT_EQ(writer->read_line(5000), "WAS 5");
    EXPECT_LT(elapsed_ms(killed), 1000);
    EXPECT_EQ(writer->read_line(), "COMMITTED");
    EXPECT_EQ(writer->read_line(), "LOCKED 6");
    writer->close_input();
    EXPECT_EQ(writer->wait(), 0);
}

// A signal ends the wait for a lease that another host holds, as it ends
// a wait for a record lock.
TEST(LeaseCluster, ASignalEndsTheWaitForTheOtherHost) {
    SKIP_WITHOUT_CLUSTER();
    simulated_cluster c;
    ASSERT_EQ(c.setup_error(), "");
    auto holder = c.start(1, {simulated_cluster::worker(), "hold", "write"});
    ASSERT_EQ(holder->read_line(), "LOCKED 0");
    for (const char *mode : {"read", "write"}) {
        const run_result r = c.run(2, {simulated_cluster::worker(), "try-interrupted", mode}, 30);
        EXPECT_EQ(r.out, "RESULT 0 EINTR \n") << r.err;
    }
    holder->close_input();
    EXPECT_EQ(holder->read_line(), "UNLOCKED");
}

// A forked child holds none of its parent's leases: it cannot commit, and
// once the parent has gone the other host gets in, the child still alive.
TEST(LeaseCluster, AForkedChildHoldsNoLease) {
    SKIP_WITHOUT_CLUSTER();
    simulated_cluster c;
    ASSERT_EQ(c.setup_error(), "");
    auto parent = c.start(1, {simulated_cluster::worker(), "fork-exit"});
    ASSERT_EQ(parent->read_line(), "CHILD 0 EPERM");
    EXPECT_EQ(parent->wait(), 0);
    auto writer = c.start(2, {simulated_cluster::worker(), "set", "3"});
    EXPECT_EQ(writer->read_line(5000), "WAS 0");
    EXPECT_EQ(writer->read_line(), "COMMITTED");
    writer->close_input();
    EXPECT_EQ(writer->wait(), 0);
}

// A lock that failed for want of a daemon leaves nothing behind: once the
// daemons run, another handle of the same process takes and gives back the
// read lease, and the other host's writer is not kept waiting by the
// handle whose lock failed.
TEST(LeaseCluster, AFailedLockLeavesNoLeaseBehind) {
    SKIP_WITHOUT_CLUSTER();
    cluster_options o;
    o.daemons = false;
    simulated_cluster c(o);
    ASSERT_EQ(c.setup_error(), "");
    auto p = c.start(1, {simulated_cluster::worker(), "fail-then-read"});
    ASSERT_EQ(p->read_line(), "FAILED ENOLCK");
    ASSERT_TRUE(c.start_daemon(1));
    ASSERT_TRUE(c.start_daemon(2));
    ASSERT_EQ(c.run(1, {simulated_cluster::command(), "lease", "init", "--io-timeout", "1"}).status,
              0);
    auto join1 = c.start(1, {simulated_cluster::command(), "lease", "join"});
    auto join2 = c.start(2, {simulated_cluster::command(), "lease", "join"});
    ASSERT_EQ(join1->wait(60), 0);
    ASSERT_EQ(join2->wait(60), 0);
    ASSERT_EQ(c.run(1, {simulated_cluster::worker(), "setup"}).status, 0);
    p->write_line("go");
    ASSERT_EQ(p->read_line(), "LOCKED 0");
    ASSERT_EQ(p->read_line(), "UNLOCKED");
    auto writer = c.start(2, {simulated_cluster::worker(), "set", "4"});
    EXPECT_EQ(writer->read_line(5000), "WAS 0") << "host 1 still holds a lease";
    writer->close_input();
    EXPECT_EQ(writer->wait(), 0);
    p->close_input();
    EXPECT_EQ(p->wait(), 0);
}

// The lease file present, and the lease not to be had: cfg_lock fails at
// once with ENOLCK and a message saying what to do, and nothing is written.
struct fault_case {
    mervane_test::source_site at;
    const char *name;
    bool daemon;
    bool join;
    const char *lease_file; // null: the usual one
    bool clear_lease;       // zero the store's lease in the lease area
    const char *message;    // part of the message
};

void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

class LeaseFaultTest : public ::testing::TestWithParam<fault_case> {};

TEST_P(LeaseFaultTest, LockFailsWithENOLCKAndWritesNothing) {
    SKIP_WITHOUT_CLUSTER();
    const fault_case &f = GetParam();
    auto check = [&] {
        mervane_test::mismatches m;
        cluster_options o;
        o.hosts = 1;
        o.daemons = f.daemon;
        o.join = f.join;
        o.setup = false;
        simulated_cluster c(o);
        m.eq("setup error", c.setup_error(), "");
        if (m.failed())
            return m.result();
        if (f.lease_file != nullptr)
            mervane_test::write_file(c.lease_file(1), f.lease_file);
        if (f.clear_lease) {
            const int fd = ::open(c.lease_area().c_str(), O_WRONLY);
            m.ge("lease area descriptor", fd, 0);
            if (m.failed())
                return m.result();
            const std::string zeros(1 << 20, '\0');
            m.eq("lease area cleared", ::pwrite(fd, zeros.data(), zeros.size(), 1 << 20), 1 << 20);
            if (m.failed())
                return m.result();
            ::fsync(fd);
            ::close(fd);
        }
        const std::string before = c.store_bytes();
        for (const char *mode : {"read", "write"}) {
            const std::string lock = std::string(mode) + " lock";
            const auto start = std::chrono::steady_clock::now();
            const run_result r = c.run(1, {simulated_cluster::worker(), "try", mode}, 30);
            m.eq(lock + ": status", r.status, 0).because(::testing::Message() << r.err);
            if (m.failed())
                return m.result();
            m.eq(lock + ": answer starts RESULT 0 ENOLCK", r.out.rfind("RESULT 0 ENOLCK ", 0), 0u)
                .because(::testing::Message() << r.out);
            m.ne(lock + ": message found", r.out.find(f.message), std::string::npos)
                .because(::testing::Message() << r.out);
            m.lt(lock + ": milliseconds", elapsed_ms(start), 20000)
                .because(::testing::Message() << "the lock waited for a lease it cannot get");
        }
        m.eq("store bytes", c.store_bytes(), before);
        return m.result();
    };
    mervane_test::expect_at(f.at, f.name, check());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LeaseFaultTest,
    ::testing::Values(fault_case{MERVANE_HERE, "NoDaemon", false, false, nullptr, false,
                                 "sanlock daemon is not running"},
                      fault_case{MERVANE_HERE, "NotJoined", true, false, nullptr, false,
                                 "run mervane lease join"},
                      fault_case{MERVANE_HERE, "BadLine", true, true,
                                 "lease /var/tmp/x\nhost_id 2001\n", false,
                                 "mervane.lease line 2: host_id must be"},
                      fault_case{MERVANE_HERE, "NoLeaseInTheArea", true, true, nullptr, true,
                                 "lease area cannot be read"},
                      fault_case{MERVANE_HERE, "MissingAreaJoined", true, true,
                                 "lease /var/tmp/no-such-area\nhost_id 1\n", false,
                                 "lease area /var/tmp/no-such-area does "
                                 "not exist"},
                      fault_case{MERVANE_HERE, "MissingAreaNotJoined", true, false,
                                 "lease /var/tmp/no-such-area\nhost_id 1\n", false,
                                 "lease area /var/tmp/no-such-area does "
                                 "not exist"}),
    [](const auto &info) { return std::string(info.param.name); });

// lease status and holder name the hosts that hold the store lease.
TEST(LeaseCluster, StatusAndHolderNameTheHoldingHosts) {
    SKIP_WITHOUT_CLUSTER();
    simulated_cluster c;
    ASSERT_EQ(c.setup_error(), "");
    const run_result free = c.run(2, {simulated_cluster::command(), "lease", "status", "--json"});
    ASSERT_EQ(free.status, 0) << free.err;
    EXPECT_NE(free.out.find("\"joined\":true"), std::string::npos) << free.out;
    EXPECT_NE(free.out.find("\"mode\":\"free\""), std::string::npos) << free.out;

    auto holder = c.start(1, {simulated_cluster::worker(), "hold", "write"});
    ASSERT_EQ(holder->read_line(), "LOCKED 0");
    const run_result held = c.run(2, {simulated_cluster::command(), "lease", "status"});
    EXPECT_NE(held.out.find("store lease: exclusive by host 1"), std::string::npos) << held.out;
    const run_result who = c.run(2, {simulated_cluster::command(), "holder"});
    EXPECT_EQ(who.status, 0);
    EXPECT_EQ(who.out, "write lock held on host 1\n");
    // A bounded wait for the lease names the node that holds it.
    const run_result waited = c.run(2, {simulated_cluster::command(), "--wait", "2", "list"});
    EXPECT_EQ(waited.status, 4) << waited.err;
    EXPECT_NE(waited.err.find("waiting for the write lock held on host 1"), std::string::npos)
        << waited.err;
    holder->close_input();
    EXPECT_EQ(holder->wait(), 0);

    auto r1 = c.start(1, {simulated_cluster::worker(), "hold", "read"});
    auto r2 = c.start(2, {simulated_cluster::worker(), "hold", "read"});
    ASSERT_EQ(r1->read_line(), "LOCKED 0");
    ASSERT_EQ(r2->read_line(), "LOCKED 0");
    const run_result shared = c.run(1, {simulated_cluster::command(), "lease", "status", "--json"});
    EXPECT_NE(shared.out.find("\"mode\":\"shared\",\"holders\":[1,2]"), std::string::npos)
        << shared.out;
}

// lease init refuses an area that already holds a lockspace, unless forced.
TEST(LeaseCluster, InitRefusesAnAreaInUse) {
    SKIP_WITHOUT_CLUSTER();
    cluster_options o;
    o.hosts = 1;
    o.join = false;
    o.setup = false;
    simulated_cluster c(o);
    ASSERT_EQ(c.setup_error(), "");
    const run_result again = c.run(1, {simulated_cluster::command(), "lease", "init"});
    EXPECT_EQ(again.status, 3);
    EXPECT_NE(again.err.find("already holds a lockspace"), std::string::npos) << again.err;
    const run_result forced =
        c.run(1, {simulated_cluster::command(), "lease", "init", "--force", "--io-timeout", "2"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.out.find("io_timeout 2 s"), std::string::npos) << forced.out;
}

// A writer whose node's sanlock daemon dies or stops under its lock: the
// lease is no longer verifiably held, so its commit writes nothing and says
// why, and the writer lives on to unlock.  The row with nothing done to the
// daemon commits, through the same steps.
enum class daemon_fate { left_alone, killed, stopped };

struct orphan_case {
    mervane_test::source_site at;
    const char *name;
    daemon_fate fate;
    const char *answer; // the start of the worker's COMMIT line; null: unlock without a commit
    const char *message;
};

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

void PrintTo(const orphan_case &c, std::ostream *os) { *os << c.name; }

class OrphanedWriterTest : public ::testing::TestWithParam<orphan_case> {};

TEST_P(OrphanedWriterTest, CommitsOnlyWhileTheLeaseIsHeld) {
    SKIP_WITHOUT_CLUSTER();
    const orphan_case &row = GetParam();
    auto check = [&] {
        mervane_test::mismatches m;
        simulated_cluster c;
        m.eq("setup error", c.setup_error(), "");
        if (m.failed())
            return m.result();
        auto holder = c.start(1, {simulated_cluster::worker(), "set", "5"});
        m.eq("holder", holder->read_line(), "WAS 0");
        m.eq("holder", holder->read_line(), "COMMITTED");
        m.eq("holder", holder->read_line(), "LOCKED 5");
        if (m.failed())
            return m.result();
        const std::vector<pid_t> daemons = c.daemon_pids(1);
        m.that("host 1 has a daemon", !daemons.empty());
        if (m.failed())
            return m.result();
        const int sig = row.fate == daemon_fate::killed    ? SIGKILL
                        : row.fate == daemon_fate::stopped ? SIGSTOP
                                                           : 0;
        if (sig != 0)
            for (pid_t d : daemons)
                ::kill(d, sig);
        // A killed daemon is gone, its socket closed, before the holder
        // speaks to it.
        for (int i = 0; row.fate == daemon_fate::killed && i < 500; ++i) {
            if (std::all_of(daemons.begin(), daemons.end(), process_gone))
                break;
            std::this_thread::sleep_for(10ms);
        }
        const std::string before = c.store_bytes();
        if (row.answer != nullptr) {
            holder->write_line("commit 9");
            const std::string answer = holder->read_line();
            m.eq("answer starts " + std::string(row.answer), answer.rfind(row.answer, 0), 0u)
                .because(::testing::Message() << answer);
            m.ne("message found", answer.find(row.message), std::string::npos)
                .because(::testing::Message() << answer);
        }
        if (row.fate == daemon_fate::stopped)
            for (pid_t d : daemons)
                ::kill(d, SIGCONT);
        const bool committed = row.fate == daemon_fate::left_alone;
        m.eq("store changed", c.store_bytes() != before, committed);
        m.eq("counter 9 on the medium", c.store_bytes().find("counter: 9 ") != std::string::npos,
             committed);
        holder->close_input();
        m.eq("holder", holder->read_line(), "UNLOCKED");
        m.eq("holder's exit status", holder->wait(), 0);
        return m.result();
    };
    mervane_test::expect_at(row.at, row.name, check());
}

INSTANTIATE_TEST_SUITE_P(
    DaemonFates, OrphanedWriterTest,
    ::testing::Values(
        orphan_case{MERVANE_HERE, "DaemonRuns", daemon_fate::left_alone, "COMMIT 1 0", ""},
        orphan_case{MERVANE_HERE, "DaemonKilled", daemon_fate::killed, "COMMIT 0 ENOLCK",
                    "the sanlock daemon is gone"},
        orphan_case{MERVANE_HERE, "DaemonKilledThenUnlocked", daemon_fate::killed, nullptr, ""},
        orphan_case{MERVANE_HERE, "DaemonStopped", daemon_fate::stopped, "COMMIT 0 ENOLCK",
                    "the sanlock daemon does not answer"}),
    [](const auto &info) { return std::string(info.param.name); });

// lease init writes the lockspace and the store's lease for the hosts the
// lease file's max_hosts names (2000 without the line): the store lease's
// leader says so, and each ballot reads that many host records.
struct sizing_case {
    mervane_test::source_site at;
    const char *name;
    int max_hosts; // 0: no max_hosts line
    uint64_t written;
};

void PrintTo(const sizing_case &c, std::ostream *os) { *os << c.name; }

class AreaSizingTest : public ::testing::TestWithParam<sizing_case> {};

// A little-endian 64-bit field of the lease area, read past the cache.
uint64_t area_field(const std::string &area, off_t at) {
    const int fd = ::open(area.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0)
        return 0;
    void *mem = nullptr;
    if (::posix_memalign(&mem, 4096, 4096) != 0) {
        ::close(fd);
        return 0;
    }
    const off_t sector = at & ~off_t{511};
    uint64_t v = 0;
    if (::pread(fd, mem, 512, sector) == 512)
        for (int i = 7; i >= 0; --i)
            v = v << 8 | static_cast<unsigned char *>(mem)[at - sector + i];
    std::free(mem);
    ::close(fd);
    return v;
}

TEST_P(AreaSizingTest, InitSizesTheAreaForMaxHosts) {
    SKIP_WITHOUT_CLUSTER();
    const sizing_case &row = GetParam();
    auto check = [&] {
        mervane_test::mismatches m;
        cluster_options o;
        o.hosts = 2;
        o.max_hosts = row.max_hosts;
        simulated_cluster c(o);
        m.eq("setup error", c.setup_error(), "");
        if (m.failed())
            return m.result();
        // The store lease leader's num_hosts (byte 16): the host records
        // that every ballot reads.
        constexpr off_t RESOURCE = 1 << 20;
        m.eq("store lease num_hosts", area_field(c.lease_area(), RESOURCE + 16), row.written);
        const run_result w = c.run(2, {simulated_cluster::worker(), "increment", "2"});
        m.eq("host 2's increments", w.status, 0).because(::testing::Message() << w.err);
        m.eq("counter on host 1", read_counter(c, 1), 2);
        return m.result();
    };
    mervane_test::expect_at(row.at, row.name, check());
}

INSTANTIATE_TEST_SUITE_P(MaxHosts, AreaSizingTest,
                         ::testing::Values(sizing_case{MERVANE_HERE, "NoLine", 0, 2000},
                                           sizing_case{MERVANE_HERE, "Two", 2, 2},
                                           sizing_case{MERVANE_HERE, "Eight", 8, 8}),
                         [](const auto &info) { return std::string(info.param.name); });

// lease status tells what it finds without failing where the node is
// simply not set up: no lease file, a lease file naming an area that does
// not exist.
struct status_case {
    mervane_test::source_site at;
    const char *name;
    bool lease_file;
    const char *lease_text; // null: the usual one
    std::vector<std::string> args;
    const char *output; // part of standard output
};

void PrintTo(const status_case &c, std::ostream *os) { *os << c.name; }

class LeaseStatusTest : public ::testing::TestWithParam<status_case> {};

TEST_P(LeaseStatusTest, SaysWhatItFinds) {
    SKIP_WITHOUT_CLUSTER();
    const status_case &row = GetParam();
    auto check = [&] {
        mervane_test::mismatches m;
        cluster_options o;
        o.hosts = 1;
        o.lease_file = row.lease_file;
        o.init = row.lease_file;
        o.join = row.lease_file;
        o.setup = false;
        simulated_cluster c(o);
        m.eq("setup error", c.setup_error(), "");
        if (m.failed())
            return m.result();
        if (row.lease_text != nullptr)
            mervane_test::write_file(c.lease_file(1), row.lease_text);
        std::vector<std::string> argv = {simulated_cluster::command()};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const run_result r = c.run(1, argv);
        m.eq("exit status", r.status, 0).because(::testing::Message() << r.err);
        m.ne("output found", r.out.find(row.output), std::string::npos)
            .because(::testing::Message() << r.out);
        return m.result();
    };
    mervane_test::expect_at(row.at, row.name, check());
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, LeaseStatusTest,
    ::testing::Values(
        status_case{
            MERVANE_HERE, "NoLeaseFile", false, nullptr, {"lease", "status"}, "not configured: "},
        status_case{MERVANE_HERE,
                    "NoLeaseFileJson",
                    false,
                    nullptr,
                    {"lease", "status", "--json"},
                    "{\"configured\":false}"},
        status_case{MERVANE_HERE,
                    "MissingArea",
                    true,
                    "lease /var/tmp/no-such-area\nhost_id 1\n",
                    {"lease", "status"},
                    "store lease: unknown (the lease area /var/tmp/no-such-area does not exist)"},
        status_case{MERVANE_HERE,
                    "MissingAreaJson",
                    true,
                    "lease /var/tmp/no-such-area\nhost_id 1\n",
                    {"lease", "status", "--json"},
                    "\"area\":false"},
        status_case{MERVANE_HERE, "Joined", true, nullptr, {"lease", "status"}, "host 1: joined"}),
    [](const auto &info) { return std::string(info.param.name); });

// A writer on host 1 that waits for host 2's reader holds no host lock
// meanwhile: host 1's own reader gets in beside host 2's at once, and the
// writer gets in once both readers have let go.  With either host-local
// lock.
class WaitingWriterTest : public ::testing::TestWithParam<increments_case> {};

TEST_P(WaitingWriterTest, LetsItsHostsReadersIn) {
    SKIP_WITHOUT_CLUSTER();
    const increments_case &row = GetParam();
    auto check = [&] {
        mervane_test::mismatches m;
        cluster_options o;
        o.tarvold = row.tarvold;
        simulated_cluster c(o);
        m.eq("setup error", c.setup_error(), "");
        if (m.failed())
            return m.result();
        auto far_reader = c.start(2, {simulated_cluster::worker(), "hold", "read"});
        m.eq("host 2's reader", far_reader->read_line(), "LOCKED 0");
        if (m.failed())
            return m.result();
        auto writer = c.start(1, {simulated_cluster::worker(), "set", "7"});
        m.eq("the writer beside host 2's reader", writer->read_line(1000), "");
        auto near_reader = c.start(1, {simulated_cluster::worker(), "hold", "read"});
        m.eq("host 1's reader while the writer waits", near_reader->read_line(3000), "LOCKED 0");
        near_reader->close_input();
        m.eq("host 1's reader", near_reader->read_line(), "UNLOCKED");
        m.eq("the writer beside host 2's reader", writer->read_line(500), "");
        far_reader->close_input();
        m.eq("host 2's reader", far_reader->read_line(), "UNLOCKED");
        m.eq("the writer", writer->read_line(), "WAS 0");
        m.eq("the writer", writer->read_line(), "COMMITTED");
        m.eq("the writer", writer->read_line(), "LOCKED 7");
        writer->close_input();
        m.eq("the writer's exit status", writer->wait(), 0);
        m.eq("counter on host 2", read_counter(c, 2), 7);
        return m.result();
    };
    mervane_test::expect_at(row.at, row.name, check());
}

INSTANTIATE_TEST_SUITE_P(HostLocalLocks, WaitingWriterTest,
                         ::testing::Values(increments_case{MERVANE_HERE, "RecordLocks", false},
                                           increments_case{MERVANE_HERE, "Tarvold", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// A number member of `--json` output: the first "name":N after `from`, or
// -1.
long long json_number(const std::string &text, const std::string &name, size_t from = 0) {
    const std::string key = "\"" + name + "\":";
    const size_t at = text.find(key, from);
    if (at == std::string::npos)
        return -1;
    return std::strtoll(text.c_str() + at + key.size(), nullptr, 10);
}

// The member object of host `id` in the shares of `lease status --json`.
std::string host_share(const std::string &status, int id) {
    const size_t at = status.find("{\"host_id\":" + std::to_string(id) + ",\"write_locks\"");
    return at == std::string::npos ? "" : status.substr(at, status.find('}', at) - at + 1);
}

std::string status_json(simulated_cluster &c, int host) {
    return c.run(host, {simulated_cluster::command(), "lease", "status", "--json"}).out;
}

// lease status on any node shows every node's share of the write locks
// and of the exclusive time since lease init, counted in each node's host
// record, and the longest current wait: a writer waiting on host 2 while
// host 1 holds the lease shows there, and goes once it is in, or once it is
// killed.  The counter says the shares' locks were the ones that happened.
TEST(LeaseShares, StatusShowsEachHostsShareAndTheLongestWait) {
    SKIP_WITHOUT_CLUSTER();
    for (bool tarvold : {false, true}) {
        SCOPED_TRACE(tarvold ? "tarvold" : "record locks");
        cluster_options o;
        o.tarvold = tarvold;
        simulated_cluster c(o);
        ASSERT_EQ(c.setup_error(), "");
        // The set-up's own write lock (setup on host 1) counts too.
        const long long before = json_number(host_share(status_json(c, 2), 1), "write_locks");
        ASSERT_GE(before, 0) << status_json(c, 2);
        ASSERT_EQ(c.run(1, {simulated_cluster::worker(), "increment", "6"}).status, 0);
        ASSERT_EQ(c.run(2, {simulated_cluster::worker(), "increment", "2"}).status, 0);
        EXPECT_EQ(read_counter(c, 1), 8);
        const std::string quiet = status_json(c, 1);
        const std::string h1 = host_share(quiet, 1), h2 = host_share(quiet, 2);
        EXPECT_EQ(json_number(h1, "write_locks"), before + 6) << quiet;
        EXPECT_EQ(json_number(h2, "write_locks"), 2) << quiet;
        EXPECT_EQ(json_number(quiet, "write_locks", quiet.find("\"shares\"")), before + 8) << quiet;
        EXPECT_EQ(json_number(h2, "write_locks_per_mille"),
                  (2000 + (before + 8) / 2) / (before + 8))
            << quiet;
        EXPECT_EQ(json_number(quiet, "longest_wait_ms", quiet.find("\"shares\"")), 0) << quiet;

        auto holder = c.start(1, {simulated_cluster::worker(), "hold", "write"});
        ASSERT_EQ(holder->read_line(), "LOCKED 8");
        auto waiter = c.start(2, {simulated_cluster::worker(), "set", "20"});
        EXPECT_EQ(waiter->read_line(1500), "");
        // The wait is a current one: it grows while the writer waits.
        const std::string waiting = status_json(c, 1);
        const size_t shares = waiting.find("\"shares\"");
        const long long first_wait = json_number(waiting, "longest_wait_ms", shares);
        EXPECT_GT(first_wait, 0) << waiting;
        EXPECT_EQ(json_number(waiting, "longest_wait_host", shares), 2) << waiting;
        EXPECT_EQ(json_number(host_share(waiting, 2), "longest_wait_ms"), first_wait) << waiting;
        EXPECT_EQ(json_number(host_share(waiting, 1), "longest_wait_ms"), 0) << waiting;
        std::this_thread::sleep_for(1s);
        const std::string later = status_json(c, 2);
        EXPECT_GE(json_number(host_share(later, 2), "longest_wait_ms"), first_wait + 1000) << later;
        const run_result text = c.run(2, {simulated_cluster::command(), "lease", "status"});
        EXPECT_NE(text.out.find("shares since "), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("s on host 2\n"), std::string::npos) << text.out;

        holder->close_input();
        EXPECT_EQ(holder->read_line(), "UNLOCKED");
        EXPECT_EQ(waiter->read_line(), "WAS 8");
        EXPECT_EQ(waiter->read_line(), "COMMITTED");
        const std::string in = status_json(c, 1);
        EXPECT_EQ(json_number(in, "longest_wait_ms", in.find("\"shares\"")), 0) << in;
        waiter->close_input();
        EXPECT_EQ(waiter->wait(), 0);
        EXPECT_EQ(json_number(host_share(status_json(c, 1), 2), "write_locks"), 3);

        // A waiter killed while it waits leaves its slot behind; the node's
        // next writer of its record drops it.
        auto holder2 = c.start(1, {simulated_cluster::worker(), "hold", "write"});
        ASSERT_EQ(holder2->read_line(), "LOCKED 20");
        auto doomed = c.start(2, {simulated_cluster::worker(), "set", "30"});
        EXPECT_EQ(doomed->read_line(1000), "");
        EXPECT_GT(json_number(host_share(status_json(c, 1), 2), "longest_wait_ms"), 0);
        ::kill(doomed->program_pid(), SIGKILL);
        doomed->wait();
        holder2->close_input();
        EXPECT_EQ(holder2->read_line(), "UNLOCKED");
        ASSERT_EQ(c.run(2, {simulated_cluster::worker(), "increment", "1"}).status, 0);
        const std::string after = status_json(c, 1);
        EXPECT_EQ(json_number(after, "longest_wait_ms", after.find("\"shares\"")), 0) << after;
        EXPECT_EQ(read_counter(c, 2), 21);
    }
}

// An area initialised before the host records (2 MiB, nothing past the
// store lease) keeps working: locks and commits go on as before, and
// status says the shares are not available.  Sectors that hold something
// else than a record count as none.
TEST(LeaseShares, AnAreaWithoutRecordsWorksAndSaysSo) {
    SKIP_WITHOUT_CLUSTER();
    struct area_case {
        const char *name;
        bool truncate; // cut to the 2 MiB of an older area; else zero the region
    };
    for (const area_case &row : {area_case{"2 MiB", true}, area_case{"zeroed", false}}) {
        SCOPED_TRACE(row.name);
        simulated_cluster c;
        ASSERT_EQ(c.setup_error(), "");
        if (row.truncate) {
            ASSERT_EQ(::truncate(c.lease_area().c_str(), 2 << 20), 0);
        } else {
            const int fd = ::open(c.lease_area().c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            const std::string zeros(1 << 20, '\0');
            ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 2 << 20),
                      static_cast<ssize_t>(zeros.size()));
            ASSERT_EQ(::fsync(fd), 0);
            ::close(fd);
        }
        ASSERT_EQ(c.run(1, {simulated_cluster::worker(), "increment", "3"}).status, 0);
        ASSERT_EQ(c.run(2, {simulated_cluster::worker(), "increment", "2"}).status, 0);
        EXPECT_EQ(read_counter(c, 2), 5);
        const run_result text = c.run(2, {simulated_cluster::command(), "lease", "status"});
        EXPECT_EQ(text.status, 0) << text.err;
        EXPECT_NE(text.out.find("shares: not available"), std::string::npos) << text.out;
        EXPECT_NE(status_json(c, 1).find("\"shares\":null"), std::string::npos);
    }
}

} // namespace

namespace {

// A writer whose node's host lease was last renewed longer ago than 6
// io_timeouts is refused its commit, though the sanlock daemon answers and
// still lists the lease: another node may take the store lease before the
// commit's writes are done.  The writer runs in a time namespace whose
// monotonic clock is ahead of the daemon's by `ahead_s`, so that the last
// renewal the daemon wrote looks that much older to it; 0 is the same path
// with a renewal as fresh as the daemon keeps it.
struct renewal_case {
    mervane_test::source_site at;
    const char *name;
    int ahead_s;
    const char *answer;
    const char *message;
};

void PrintTo(const renewal_case &c, std::ostream *os) { *os << c.name; }

class RenewalAgeTest : public ::testing::TestWithParam<renewal_case> {};

bool time_namespaces_work() {
    return std::system("unshare --time --monotonic 1 --fork true >/dev/null 2>&1") == 0;
}

TEST_P(RenewalAgeTest, CommitsOnlyWithARecentRenewal) {
    SKIP_WITHOUT_CLUSTER();
    if (!time_namespaces_work())
        GTEST_SKIP() << "needs time namespaces (unshare --time)";
    const renewal_case &row = GetParam();
    auto check = [&] {
        mervane_test::mismatches m;
        simulated_cluster c;
        m.eq("setup error", c.setup_error(), "");
        if (m.failed())
            return m.result();
        auto writer = c.start(1, {"unshare", "--time", "--monotonic", std::to_string(row.ahead_s),
                                  "--fork", simulated_cluster::worker(), "hold", "write"});
        m.eq("writer", writer->read_line(), "LOCKED 0");
        if (m.failed())
            return m.result();
        const std::string before = c.store_bytes();
        writer->write_line("commit 9");
        const std::string answer = writer->read_line();
        m.eq("answer starts " + std::string(row.answer), answer.rfind(row.answer, 0), 0u)
            .because(::testing::Message() << answer);
        m.ne("message found", answer.find(row.message), std::string::npos)
            .because(::testing::Message() << answer);
        const bool committed = row.ahead_s == 0;
        m.eq("store changed", c.store_bytes() != before, committed);
        writer->close_input();
        m.eq("writer", writer->read_line(), "UNLOCKED");
        m.eq("writer's exit status", writer->wait(), 0);
        m.eq("counter on host 2", read_counter(c, 2), committed ? 9 : 0);
        return m.result();
    };
    mervane_test::expect_at(row.at, row.name, check());
}

INSTANTIATE_TEST_SUITE_P(
    RenewalAges, RenewalAgeTest,
    ::testing::Values(renewal_case{MERVANE_HERE, "Fresh", 0, "COMMIT 1 0", ""},
                      renewal_case{MERVANE_HERE, "TenIoTimeoutsOld", 10, "COMMIT 0 ENOLCK",
                                   "host lease was not renewed in time"},
                      renewal_case{MERVANE_HERE, "PastTheLeaseExpiry", 90, "COMMIT 0 ENOLCK",
                                   "host lease was not renewed in time"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// The queue for the lease across nodes: a writer on host 1 gets in while
// readers on both hosts keep taking the lease shared, and they go on after
// it: readers that wait behind a writer's ticket, and the writer behind
// their shared leases, do not wait for each other for good.  The readers
// run far longer than the writer may wait, and the writer's commit must
// come before any of them is done; with either host-local lock.
class QueuedWriterTest : public ::testing::TestWithParam<increments_case> {};

TEST_P(QueuedWriterTest, GetsInBesideReadersThatKeepComing) {
    SKIP_WITHOUT_CLUSTER();
    const increments_case &row = GetParam();
    auto check = [&] {
        mervane_test::mismatches m;
        cluster_options o;
        o.tarvold = row.tarvold;
        simulated_cluster c(o);
        m.eq("setup error", c.setup_error(), "");
        if (m.failed())
            return m.result();
        std::vector<std::unique_ptr<host_process>> readers;
        for (int host : {1, 2})
            for (int i = 0; i < 4; ++i)
                readers.push_back(
                    c.start(host, {simulated_cluster::worker(), "load", "12", "read"}));
        std::this_thread::sleep_for(1s);
        auto writer = c.start(1, {simulated_cluster::worker(), "set", "7"});
        m.eq("the writer", writer->read_line(8000), "WAS 0");
        m.eq("the writer", writer->read_line(1000), "COMMITTED");
        writer->close_input();
        m.eq("the writer's exit status", writer->wait(), 0);
        for (auto &r : readers)
            m.eq("a reader was still at work", r->read_line(100), "");
        for (auto &r : readers) {
            m.eq("a reader's load", r->read_line(30000).rfind("LOAD ", 0), 0u);
            r->wait();
        }
        m.eq("counter on host 2", read_counter(c, 2), 7);
        return m.result();
    };
    mervane_test::expect_at(row.at, row.name, check());
}

INSTANTIATE_TEST_SUITE_P(HostLocalLocks, QueuedWriterTest,
                         ::testing::Values(increments_case{MERVANE_HERE, "RecordLocks", false},
                                           increments_case{MERVANE_HERE, "Tarvold", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A node that took a ticket and then stops or dies holds no one up for
// good: its ticket stops counting once its record is no longer refreshed,
// and host 1's next writer gets in (a stopped waiter then gets in too once
// it goes on).  No increment is lost on the way.
struct stuck_waiter_case {
    mervane_test::source_site at;
    const char *name;
    int signal;
};

void PrintTo(const stuck_waiter_case &c, std::ostream *os) { *os << c.name; }

class StuckWaiterTest : public ::testing::TestWithParam<stuck_waiter_case> {};

// The parent of a process (0 when unknown): nsenter, for a host process,
// which stops itself when its child stops and waits to be continued.
pid_t parent_of(pid_t pid) {
    const std::string stat = mervane_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return 0;
    char state = 0;
    int parent = 0;
    return std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &parent) == 2 ? parent : 0;
}

TEST_P(StuckWaiterTest, DoesNotHoldTheQueue) {
    SKIP_WITHOUT_CLUSTER();
    const stuck_waiter_case &row = GetParam();
    auto check = [&] {
        mervane_test::mismatches m;
        simulated_cluster c;
        m.eq("setup error", c.setup_error(), "");
        if (m.failed())
            return m.result();
        auto holder = c.start(1, {simulated_cluster::worker(), "hold", "write"});
        m.eq("holder", holder->read_line(), "LOCKED 0");
        auto waiter = c.start(2, {simulated_cluster::worker(), "set", "100"});
        m.eq("host 2's waiter", waiter->read_line(1500), "");
        const std::string queued = status_json(c, 1);
        m.that("host 2 waits", json_number(host_share(queued, 2), "longest_wait_ms") > 0)
            .because(::testing::Message() << queued);
        const pid_t nsenter = parent_of(waiter->program_pid());
        ::kill(waiter->program_pid(), row.signal);
        holder->close_input();
        m.eq("holder", holder->read_line(), "UNLOCKED");
        m.eq("holder's exit status", holder->wait(), 0);
        const run_result next = c.run(1, {simulated_cluster::worker(), "increment", "3"}, 30);
        m.eq("host 1's next writer", next.status, 0).because(::testing::Message() << next.err);
        if (row.signal == SIGSTOP) {
            ::kill(waiter->program_pid(), SIGCONT);
            if (nsenter > 1)
                ::kill(nsenter, SIGCONT);
            m.eq("host 2's waiter", waiter->read_line(), "WAS 3");
            m.eq("host 2's waiter", waiter->read_line(), "COMMITTED");
            waiter->close_input();
            m.eq("host 2's waiter's exit status", waiter->wait(), 0);
        } else {
            waiter->wait();
        }
        m.eq("counter on host 1", read_counter(c, 1), row.signal == SIGSTOP ? 100 : 3);
        return m.result();
    };
    mervane_test::expect_at(row.at, row.name, check());
}

INSTANTIATE_TEST_SUITE_P(Fates, StuckWaiterTest,
                         ::testing::Values(stuck_waiter_case{MERVANE_HERE, "Stopped", SIGSTOP},
                                           stuck_waiter_case{MERVANE_HERE, "Killed", SIGKILL}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// Nodes take the lease in the order they came to wait for it: host 1's
// writer, waiting while host 2 holds the lease, gets in before a writer of
// host 2 that came later, though that one finds the lease free the moment
// host 2's holder lets go (and sanlock settles a tie for the higher host
// id).  Three rounds, each starting from the other's result; with either
// host-local lock.
class TicketOrderTest : public ::testing::TestWithParam<increments_case> {};

TEST_P(TicketOrderTest, AnEarlierNodeGoesFirst) {
    SKIP_WITHOUT_CLUSTER();
    const increments_case &row = GetParam();
    auto check = [&] {
        mervane_test::mismatches m;
        cluster_options o;
        o.tarvold = row.tarvold;
        simulated_cluster c(o);
        m.eq("setup error", c.setup_error(), "");
        if (m.failed())
            return m.result();
        long value = 0;
        for (int round = 0; round < 3 && !m.failed(); ++round) {
            auto holder = c.start(2, {simulated_cluster::worker(), "hold", "write"});
            m.eq("host 2's holder", holder->read_line(), "LOCKED " + std::to_string(value));
            auto early =
                c.start(1, {simulated_cluster::worker(), "set", std::to_string(value + 1)});
            m.eq("host 1's writer waits", early->read_line(1500), "");
            auto late = c.start(2, {simulated_cluster::worker(), "set", std::to_string(value + 2)});
            m.eq("host 2's second writer waits", late->read_line(1000), "");
            holder->close_input();
            m.eq("host 2's holder", holder->read_line(), "UNLOCKED");
            m.eq("host 1's writer, first", early->read_line(), "WAS " + std::to_string(value));
            early->close_input();
            m.eq("host 2's second writer, after it", late->read_line(),
                 "WAS " + std::to_string(value + 1));
            late->close_input();
            early->wait();
            late->wait();
            value += 2;
        }
        m.eq("counter on host 1", read_counter(c, 1), value);
        return m.result();
    };
    mervane_test::expect_at(row.at, row.name, check());
}

INSTANTIATE_TEST_SUITE_P(HostLocalLocks, TicketOrderTest,
                         ::testing::Values(increments_case{MERVANE_HERE, "RecordLocks", false},
                                           increments_case{MERVANE_HERE, "Tarvold", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
