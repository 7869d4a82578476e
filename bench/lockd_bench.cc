// Whole-store lock cycles through the lock daemon against record locks, in
// the same run: one process doing write lock + unlock, and four processes
// contending for the write lock.  Floors: a UDP round trip between two
// processes on loopback (what every daemon grant costs at least) and an
// fcntl lock + unlock pair (what a record lock costs at least).
//
// Beside them, a genuine client's lock latency while forged datagrams flood
// the daemon, in batches that take turns with quiet ones.
//
// Each figure is measured in forked client processes (daemon detection is
// once per process): "record_locks" clients see no daemon, "daemon" clients
// see tarvold_test, started on a free port in a throwaway root.
#include "mervane.h"
#include "lockd/cfg_lockd.h"
#include "lockd/cfg_lockd_proto.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

enum class backend { record_locks, daemon };

// A throwaway root with a store: the fixed paths of the test build lie
// below it.
struct bench_root {
    std::string dir;

    bench_root() {
        std::string tmpl = "/tmp/mervane-bench-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        for (const char *sub : {"/etc/opt/Pandrel", "/var/tmp", "/usr/sbin", "/usr/cluster/lib"})
            std::filesystem::create_directories(dir + sub);
        std::ofstream(dir + "/etc/opt/Pandrel/mervane.cf") << dir << "/store";
    }
    ~bench_root() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

uint16_t free_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The two roots and the daemon serving one of them, for the whole run.
struct bench_env {
    bench_root record_root;
    bench_root daemon_root;
    uint16_t port = 0;
    pid_t daemon_pid = -1;

    bench_env() {
        port = free_udp_port();
        const std::string port_text = std::to_string(port);
        daemon_pid = ::fork();
        if (daemon_pid == 0) {
            ::setenv("MERVANE_TEST_ROOT", daemon_root.dir.c_str(), 1);
            ::setenv("MERVANE_TEST_LOCKD_PORT", port_text.c_str(), 1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            ::execl(TARVOLD_TEST_PATH, "tarvold_test", "-f", nullptr);
            ::_exit(127);
        }
        const std::string pid_file = daemon_root.dir + "/var/tmp/.tarvold.pid";
        const auto start = clock_type::now();
        while (clock_type::now() - start < std::chrono::seconds(5)) {
            std::ifstream in(pid_file);
            pid_t pid = 0;
            if (in >> pid && pid == daemon_pid)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        throw std::runtime_error("tarvold_test did not start");
    }
    ~bench_env() {
        if (daemon_pid > 0) {
            ::kill(daemon_pid, SIGTERM);
            ::waitpid(daemon_pid, nullptr, 0);
        }
    }
    const std::string &root_of(backend b) const {
        return b == backend::daemon ? daemon_root.dir : record_root.dir;
    }
};

bench_env &env() {
    static bench_env e;
    return e;
}

bool read_byte(int fd) {
    char c;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 30000) == 1 && ::read(fd, &c, 1) == 1;
}

// Runs `processes` clients of the backend at once, each doing `cycles`
// write lock + unlock cycles through cfg_lock (with `flags`, CFG_LOCK_NOWAIT
// or 0) / cfg_unlock, and returns the wall time from the common start to
// the last client's end.  A lock that fails with EAGAIN (NOWAIT while
// another client holds it) is tried again.
double run_lock_cycles(backend b, int processes, int64_t cycles, int flags = 0) {
    const bench_env &e = env();
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<pid_t> clients;
    for (int i = 0; i < processes; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            ::setenv("MERVANE_TEST_ROOT", e.root_of(b).c_str(), 1);
            ::setenv("MERVANE_TEST_LOCKD_PORT", std::to_string(e.port).c_str(), 1);
            cfg_handle *h = cfg_open(nullptr);
            const int want = b == backend::daemon ? 1 : 0;
            if (h == nullptr || mervane::cfg_lockd_client().uses_daemon != want)
                ::_exit(2);
            if (::write(ready[1], "r", 1) != 1 || !read_byte(go[0]))
                ::_exit(3);
            for (int64_t n = 0; n < cycles; ++n) {
                while (cfg_lock(h, CFG_LOCK_WRITE | flags) != 1)
                    if (flags == 0 || errno != EAGAIN)
                        ::_exit(4);
                cfg_unlock(h);
            }
            cfg_close(h);
            ::_exit(0);
        }
        clients.push_back(pid);
    }
    ::close(ready[1]);
    ::close(go[0]);
    for (int i = 0; i < processes; ++i)
        if (!read_byte(ready[0]))
            throw std::runtime_error("a client did not start");
    const auto start = clock_type::now();
    const std::string go_bytes(static_cast<size_t>(processes), 'g');
    if (::write(go[1], go_bytes.data(), go_bytes.size()) != processes)
        throw std::runtime_error("start failed");
    bool ok = true;
    for (pid_t pid : clients) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    ::close(ready[0]);
    ::close(go[1]);
    if (!ok)
        throw std::runtime_error("a client failed");
    return seconds;
}

void report_cycles(benchmark::State &state, backend b, int processes, int flags = 0) {
    const int64_t total = state.max_iterations;
    const int64_t per_process = std::max<int64_t>(1, total / processes);
    double seconds = 0;
    try {
        seconds = run_lock_cycles(b, processes, per_process, flags);
    } catch (const std::exception &ex) {
        state.SkipWithError(ex.what());
        return;
    }
    const double per_cycle = seconds / static_cast<double>(per_process * processes);
    for (auto _ : state)
        state.SetIterationTime(per_cycle);
    state.counters["cycles/s"] = 1.0 / per_cycle;
}

// Floor of a daemon grant: a 12-byte datagram to another process on
// loopback and its answer.
void BM_Floor_UdpRoundTrip(benchmark::State &state) {
    int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(server, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(server, reinterpret_cast<sockaddr *>(&a), &len);
    pid_t echo = ::fork();
    if (echo == 0) {
        mervane::cfg_lockd_msg m{};
        sockaddr_in from{};
        for (;;) {
            socklen_t fl = sizeof from;
            ssize_t n =
                ::recvfrom(server, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n == 0 || (n > 0 && m.type < 0))
                ::_exit(0);
            if (n > 0)
                ::sendto(server, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&from), fl);
        }
    }
    mervane::cfg_lockd_msg m{mervane::LOCKD_WRITE_LOCK, static_cast<int32_t>(::getpid()), 0};
    for (auto _ : state) {
        ::sendto(client, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::recv(client, &m, sizeof m, 0);
    }
    m.type = -1;
    ::sendto(client, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::waitpid(echo, nullptr, 0);
    ::close(server);
    ::close(client);
}
BENCHMARK(BM_Floor_UdpRoundTrip);

// Floor of a record lock: set and clear a whole-file write lock.
void BM_Floor_FcntlLockUnlock(benchmark::State &state) {
    const std::string path = env().record_root.dir + "/floor.lck";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock fl {};
    fl.l_whence = SEEK_SET;
    for (auto _ : state) {
        fl.l_type = F_WRLCK;
        ::fcntl(fd, F_SETLKW, &fl);
        fl.l_type = F_UNLCK;
        ::fcntl(fd, F_SETLK, &fl);
    }
    ::close(fd);
}
BENCHMARK(BM_Floor_FcntlLockUnlock);

void BM_LockUnlock_RecordLocks(benchmark::State &state) {
    report_cycles(state, backend::record_locks, 1);
}
BENCHMARK(BM_LockUnlock_RecordLocks)->UseManualTime()->MinTime(0.5);

void BM_LockUnlock_Daemon(benchmark::State &state) { report_cycles(state, backend::daemon, 1); }
BENCHMARK(BM_LockUnlock_Daemon)->UseManualTime()->MinTime(0.5);

// The same cycle with CFG_LOCK_NOWAIT, as the C++ guards' try and timed
// forms take the lock: F_SETLK, or a request the daemon must answer at once.
void BM_LockUnlockNoWait_RecordLocks(benchmark::State &state) {
    report_cycles(state, backend::record_locks, 1, CFG_LOCK_NOWAIT);
}
BENCHMARK(BM_LockUnlockNoWait_RecordLocks)->UseManualTime()->MinTime(0.5);

void BM_LockUnlockNoWait_Daemon(benchmark::State &state) {
    report_cycles(state, backend::daemon, 1, CFG_LOCK_NOWAIT);
}
BENCHMARK(BM_LockUnlockNoWait_Daemon)->UseManualTime()->MinTime(0.5);

void BM_Contention4_RecordLocks(benchmark::State &state) {
    report_cycles(state, backend::record_locks, 4);
}
BENCHMARK(BM_Contention4_RecordLocks)->UseManualTime()->MinTime(0.5);

void BM_Contention4_Daemon(benchmark::State &state) { report_cycles(state, backend::daemon, 4); }
BENCHMARK(BM_Contention4_Daemon)->UseManualTime()->MinTime(0.5);

// A genuine client's lock latency while forged datagrams flood the daemon:
// four processes (user nobody when the bench runs as root) send lock
// requests naming the genuine client's process id to the daemon's port as
// fast as they can.  Batches take turns: a batch of lock + unlock cycles
// with the flooders stopped (the peer), then one with them running, and so
// on; the counters give both means and the slowest cycle under the flood
// (whatever the daemon does with the flood, a request it drops is sent
// again, so no cycle waits for ever).
constexpr int kFlooders = 4;
constexpr int kFloodCycles = 40; // per batch
constexpr int kFloodBatchLimitMs = 10000;

// Each forged request names the genuine client (`victim`): never the
// flooder itself, whose own requests would be genuine ones.
std::vector<pid_t> start_flooders(uint16_t port, pid_t victim) {
    std::vector<pid_t> pids;
    for (int i = 0; i < kFlooders; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(1);
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const mervane::cfg_lockd_msg m{mervane::LOCKD_WRITE_LOCK, static_cast<int32_t>(victim),
                                           0};
            for (;;)
                (void)::sendto(fd, &m, sizeof m, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to),
                               sizeof to);
        }
        ::kill(pid, SIGSTOP);
        pids.push_back(pid);
    }
    return pids;
}

void signal_all(const std::vector<pid_t> &pids, int sig) {
    for (pid_t pid : pids)
        ::kill(pid, sig);
}

// Per batch: mean and slowest cycle in seconds.
struct batch_times {
    double mean = 0;
    double max = 0;
};

void BM_LockLatency_DaemonFlooded(benchmark::State &state) {
    const bench_env &e = env();
    int ctl[2], res[2];
    if (::pipe(ctl) != 0 || ::pipe(res) != 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    const pid_t client = ::fork();
    if (client == 0) {
        ::close(ctl[1]); // the parent's close of it ends the client
        ::close(res[0]);
        ::setenv("MERVANE_TEST_ROOT", e.root_of(backend::daemon).c_str(), 1);
        ::setenv("MERVANE_TEST_LOCKD_PORT", std::to_string(e.port).c_str(), 1);
        cfg_handle *h = cfg_open(nullptr);
        if (h == nullptr || mervane::cfg_lockd_client().uses_daemon != 1)
            ::_exit(2);
        char c;
        while (::read(ctl[0], &c, 1) == 1) {
            batch_times t;
            for (int n = 0; n < kFloodCycles; ++n) {
                const auto start = clock_type::now();
                if (cfg_lock(h, CFG_LOCK_WRITE) != 1)
                    ::_exit(4);
                cfg_unlock(h);
                const double d = std::chrono::duration<double>(clock_type::now() - start).count();
                t.mean += d / kFloodCycles;
                t.max = std::max(t.max, d);
            }
            if (::write(res[1], &t, sizeof t) != static_cast<ssize_t>(sizeof t))
                ::_exit(5);
        }
        ::_exit(mervane::cfg_lockd_client().uses_daemon == 1 ? 0 : 6);
    }
    const std::vector<pid_t> flooders = start_flooders(e.port, client);
    // A flooded batch that has not ended after kFloodBatchLimit is ended by
    // stopping the flood; it counts as starved (its cycles then include the
    // wait until the flood stopped).
    int starved = 0;
    auto run_batch = [&](bool flooded, batch_times &t) {
        if (flooded) {
            signal_all(flooders, SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the queue fills
        }
        bool ok = ::write(ctl[1], "b", 1) == 1;
        pollfd p{res[0], POLLIN, 0};
        if (ok && flooded && ::poll(&p, 1, kFloodBatchLimitMs) == 0) {
            ++starved;
            signal_all(flooders, SIGSTOP);
            flooded = false;
        }
        ok = ok && ::read(res[0], &t, sizeof t) == static_cast<ssize_t>(sizeof t);
        if (flooded)
            signal_all(flooders, SIGSTOP);
        return ok;
    };
    double quiet_sum = 0, flood_sum = 0, quiet_max = 0, flood_max = 0;
    int64_t pairs = 0;
    bool ok = true;
    for (auto _ : state) {
        batch_times quiet, flood;
        ok = run_batch(false, quiet) && run_batch(true, flood);
        if (!ok)
            break;
        state.SetIterationTime(flood.mean);
        quiet_sum += quiet.mean;
        flood_sum += flood.mean;
        quiet_max = std::max(quiet_max, quiet.max);
        flood_max = std::max(flood_max, flood.max);
        ++pairs;
    }
    signal_all(flooders, SIGKILL);
    signal_all(flooders, SIGCONT);
    for (pid_t pid : flooders)
        ::waitpid(pid, nullptr, 0);
    ::close(ctl[1]);
    ::close(ctl[0]);
    ::close(res[0]);
    ::close(res[1]);
    int status = 0;
    ::waitpid(client, &status, 0);
    if (!ok || pairs == 0) {
        state.SkipWithError("the genuine client failed");
        return;
    }
    state.counters["quiet_mean_ms"] = 1000 * quiet_sum / static_cast<double>(pairs);
    state.counters["flood_mean_ms"] = 1000 * flood_sum / static_cast<double>(pairs);
    state.counters["quiet_max_ms"] = 1000 * quiet_max;
    state.counters["flood_max_ms"] = 1000 * flood_max;
    state.counters["starved_batches"] = starved;
}
BENCHMARK(BM_LockLatency_DaemonFlooded)->UseManualTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
