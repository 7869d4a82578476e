// A bounded kill storm: writers increment a counter under the write lock,
// the same value in the C and the P section of each commit; readers check
// that the two sections agree.  Meanwhile the daemon is SIGKILLed and
// started again on its port several times, and writers are SIGKILLed at
// random and replaced, so that record-lock holders, clients of a killed
// daemon and clients of its successor all contend.  No committed value may
// be committed twice or lost, and no read may see the sections disagree.
// The figures are printed; nothing here is timed.
#include "lockd_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using lockd_test::tarvold_process;
using mervane_test::TestRoot;

// What the workers report, one record per write (atomic on a pipe).
struct report {
    int32_t kind; // kCommitted, kTorn
    int32_t value;
};
constexpr int32_t kCommitted = 1;
constexpr int32_t kTorn = 2;

// Writers 0 and 1 live through the whole storm (once one has found its
// daemon gone it keeps record locks); the others are killed in turn.
constexpr int kWriters = 4;
constexpr int kStableWriters = 2;
constexpr int kReaders = 2;
constexpr auto kStormLength = std::chrono::seconds(15);
constexpr auto kDaemonPeriod = std::chrono::milliseconds(1500);
constexpr auto kDaemonDown = std::chrono::milliseconds(500);
constexpr auto kWriterKillPeriod = std::chrono::milliseconds(500);

int read_counter(cfg_handle *h, bool c_section) {
    char buf[64] = {};
    const int r = c_section ? cfg_get_cstring(h, "counter.set1.value", buf, sizeof buf - 1)
                            : cfg_get_pstring(h, "pcounter.value", buf, sizeof buf - 1);
    return r < 0 ? -1 : std::atoi(buf);
}

void send_report(int fd, int32_t kind, int32_t value) {
    const report r{kind, value};
    (void)!::write(fd, &r, sizeof r);
}

// A worker process: runs until killed.
pid_t start_worker(int report_fd, bool writer) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    cfg_handle *h = cfg_open(nullptr);
    if (h == nullptr)
        ::_exit(2);
    for (;;) {
        if (cfg_lock(h, writer ? CFG_LOCK_WRITE : CFG_LOCK_READ) != 1)
            continue;
        const int c = read_counter(h, true);
        const int p = read_counter(h, false);
        if (c != p)
            send_report(report_fd, kTorn, c);
        if (writer && c >= 0) {
            const std::string next = std::to_string(c + 1);
            if (cfg_put_cstring(h, "counter.set1.value", next.c_str(),
                                static_cast<int>(next.size())) == 1 &&
                cfg_put_pstring(h, "pcounter.value", next.c_str(), static_cast<int>(next.size())) ==
                    1 &&
                cfg_commit(h) == 1)
                send_report(report_fd, kCommitted, c + 1);
        }
        cfg_unlock(h);
    }
}

TEST(KillStorm, NoLostUpdateAndNoTornReadWhileTheDaemonAndWritersAreKilled) {
    TestRoot root;
    root.make_store();
    auto daemon = std::make_unique<tarvold_process>(root);
    ASSERT_TRUE(daemon->running());
    const uint16_t port = daemon->port();
    ASSERT_EQ(lockd_test::in_child([] {
                  cfg_handle *h = cfg_open(nullptr);
                  REQUIRE(h != nullptr && cfg_lock(h, CFG_LOCK_WRITE) == 1);
                  REQUIRE(cfg_update_parser_config(h, "counter.value", CFG_SECTION_C) == 1);
                  REQUIRE(cfg_update_parser_config(h, "pcounter.value", CFG_SECTION_P) == 1);
                  REQUIRE(cfg_commit(h) == 1);
                  REQUIRE(cfg_put_cstring(h, "counter", "0", 1) == 1);
                  REQUIRE(cfg_put_pstring(h, "pcounter.value", "0", 1) == 1);
                  REQUIRE(cfg_commit(h) == 1);
                  cfg_unlock(h);
                  cfg_close(h);
                  return std::string();
              }),
              "");

    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    std::vector<report> reports;
    std::thread collector([&] {
        report r{};
        while (::read(pipe_fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r))
            reports.push_back(r);
    });

    std::vector<pid_t> writers, readers;
    for (int i = 0; i < kWriters; ++i)
        writers.push_back(start_worker(pipe_fds[1], true));
    for (int i = 0; i < kReaders; ++i)
        readers.push_back(start_worker(pipe_fds[1], false));

    std::mt19937 random(12345);
    int daemon_kills = 0, writer_kills = 0;
    const auto start = std::chrono::steady_clock::now();
    auto next_daemon_kill = start + kDaemonPeriod;
    while (std::chrono::steady_clock::now() - start < kStormLength) {
        std::this_thread::sleep_for(kWriterKillPeriod);
        pid_t &victim = writers[kStableWriters + random() % (kWriters - kStableWriters)];
        ::kill(victim, SIGKILL);
        ::waitpid(victim, nullptr, 0);
        ++writer_kills;
        victim = start_worker(pipe_fds[1], true);
        if (std::chrono::steady_clock::now() >= next_daemon_kill) {
            daemon->kill_now();
            ++daemon_kills;
            std::this_thread::sleep_for(kDaemonDown);
            daemon = std::make_unique<tarvold_process>(root, port);
            EXPECT_TRUE(daemon->running());
            next_daemon_kill = std::chrono::steady_clock::now() + kDaemonPeriod;
        }
    }
    for (pid_t pid : writers) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    for (pid_t pid : readers) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(pipe_fds[1]);
    collector.join();
    ::close(pipe_fds[0]);

    int final_c = -1, final_p = -1;
    {
        cfg_handle *h = cfg_open(nullptr);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
        final_c = read_counter(h, true);
        final_p = read_counter(h, false);
        cfg_unlock(h);
        cfg_close(h);
    }

    std::map<int32_t, int> committed;
    int torn = 0, commits = 0;
    for (const report &r : reports) {
        if (r.kind == kTorn) {
            ++torn;
        } else {
            ++commits;
            ++committed[r.value];
        }
    }
    // A value committed twice is an update lost; so is a committed value
    // that the counter never reached (it only grows).
    int lost = 0;
    for (const auto &[value, times] : committed)
        lost += times - 1 + (value > final_c ? 1 : 0);
    std::printf("kill storm: %d commits, counter %d, %d daemon kills, %d writer kills, "
                "%d lost updates, %d torn reads\n",
                commits, final_c, daemon_kills, writer_kills, lost, torn);
    EXPECT_EQ(final_c, final_p);
    EXPECT_GT(commits, 0);
    EXPECT_GE(daemon_kills, 3);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(torn, 0);
    // Commits of writers killed before they could report count in the
    // counter, not in the reports: never the other way round.
    EXPECT_GE(final_c, commits);
}

} // namespace
