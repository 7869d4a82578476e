// The lock daemon under strain, each figure beside its peer in the same
// run, the two measured in batches that take turns:
//
// - Flood: a genuine client's write lock latency (request to grant) while
//   four processes of another user send forged datagrams as fast as they
//   can, beside the same client unflooded.  The client resends a request
//   that has no answer, first after 150 ms and then at doubling intervals
//   up to 1 s, as the library does.
// - Hand-over after SIGKILL: the time from killing a write-lock holder to
//   the grant of the writer waiting behind it, through the daemon, beside
//   the same with record locks (the kernel hands those over itself).
// - Tidy: a client's lock latency, worst and mean, against a daemon whose
//   slot table is full (65,536 slots, every one owned, 8,192 of them locked
//   one by one) beside a daemon whose 256 KiB lock file holds only free
//   slots.
//
// Counters are milliseconds ("_ms"), over all batches; "ratio" divides the
// figure by its peer.  Run it with the release preset:
//   cmake --preset release && cmake --build --preset release
//   build-release/bench/tarvold_bench --benchmark_counters_tabular=true
#include "mervane.h"
#include "filelock/cfg_lock_layout.h"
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
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using mervane::cfg_lockd_msg;

constexpr uid_t kNobody = 65534;

double ms_since(clock_type::time_point start, clock_type::time_point end = clock_type::now()) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// A throwaway root with a store; the fixed paths of the test build lie
// below it.
struct bench_root {
    std::string dir;
    std::string store;

    bench_root() {
        std::string tmpl = "/tmp/mervane-bench-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        for (const char *sub : {"/etc/opt/Pandrel", "/var/tmp", "/usr/sbin", "/usr/cluster/lib"})
            std::filesystem::create_directories(dir + sub);
        store = dir + "/store";
        std::ofstream(dir + "/etc/opt/Pandrel/mervane.cf") << store;
        std::ofstream{store};
    }
    ~bench_root() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string lock_file() const { return dir + "/var/tmp/.mervane.lck"; }
    std::string pid_file() const { return dir + "/var/tmp/.tarvold.pid"; }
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

// tarvold_test serving a root, for as long as the object lives.
struct daemon_proc {
    const bench_root &root;
    uint16_t port = 0;
    pid_t pid = -1;

    explicit daemon_proc(const bench_root &r) : root(r) {
        port = free_udp_port();
        const std::string port_text = std::to_string(port);
        pid = ::fork();
        if (pid == 0) {
            ::setenv("MERVANE_TEST_ROOT", root.dir.c_str(), 1);
            ::setenv("MERVANE_TEST_LOCKD_PORT", port_text.c_str(), 1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            ::execl(TARVOLD_TEST_PATH, "tarvold_test", "-f", nullptr);
            ::_exit(127);
        }
        const auto start = clock_type::now();
        while (ms_since(start) < 5000) {
            std::ifstream in(root.pid_file());
            pid_t found = 0;
            if (in >> found && found == pid)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        throw std::runtime_error("tarvold_test did not start");
    }
    ~daemon_proc() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Points this process's library at the root and the daemon.
    void use() const {
        ::setenv("MERVANE_TEST_ROOT", root.dir.c_str(), 1);
        ::setenv("MERVANE_TEST_LOCKD_PORT", std::to_string(port).c_str(), 1);
    }
};

bool read_all(int fd, void *buf, size_t size, int timeout_ms = 60000) {
    auto *p = static_cast<char *>(buf);
    while (size > 0) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, timeout_ms) != 1)
            return false;
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void write_all(int fd, const void *buf, size_t size) {
    const auto *p = static_cast<const char *>(buf);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0)
            return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

// A genuine client speaking the datagrams itself: it holds the store open,
// and on command runs lock cycles (write lock request, grant, unlock),
// each started `pace_us` after the previous one, and reports each cycle's
// wait for the grant.
class raw_client {
  public:
    explicit raw_client(const daemon_proc &d) {
        int cmd[2], out[2];
        if (::pipe(cmd) != 0 || ::pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(cmd[1]);
            ::close(out[0]);
            serve(d, cmd[0], out[1]);
            ::_exit(0);
        }
        ::close(cmd[0]);
        ::close(out[1]);
        cmd_ = cmd[1];
        out_ = out[0];
    }
    ~raw_client() {
        ::close(cmd_);
        ::close(out_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

    // The grant waits of `cycles` cycles, in milliseconds.
    std::vector<double> cycles(int32_t cycles, int32_t pace_us) {
        const int32_t command[2] = {cycles, pace_us};
        write_all(cmd_, command, sizeof command);
        std::vector<double> waits(static_cast<size_t>(cycles));
        if (!read_all(out_, waits.data(), waits.size() * sizeof(double)))
            throw std::runtime_error("the client did not report");
        if (std::any_of(waits.begin(), waits.end(), [](double w) { return w < 0; }))
            throw std::runtime_error("a request was never granted");
        return waits;
    }

  private:
    static void serve(const daemon_proc &d, int cmd, int out) {
        const int store = ::open(d.root.store.c_str(), O_RDWR | O_CLOEXEC);
        const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ::bind(sock, reinterpret_cast<sockaddr *>(&any), sizeof any);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(d.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const cfg_lockd_msg request{mervane::LOCKD_WRITE_LOCK, static_cast<int32_t>(::getpid()), 0};
        const cfg_lockd_msg unlock{mervane::LOCKD_UNLOCK, static_cast<int32_t>(::getpid()), 0};
        auto send = [&](const cfg_lockd_msg &m) {
            ::sendto(sock, &m, sizeof m, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        };
        int32_t command[2];
        while (store >= 0 && read_all(cmd, command, sizeof command, -1)) {
            std::vector<double> waits;
            auto next = clock_type::now();
            for (int32_t i = 0; i < command[0]; ++i) {
                std::this_thread::sleep_until(next);
                next += std::chrono::microseconds(command[1]);
                const auto start = clock_type::now();
                send(request);
                int resend_ms = 150;
                auto resend_at = start + std::chrono::milliseconds(resend_ms);
                double wait = -1;
                while (ms_since(start) < 60000) {
                    const double left =
                        std::chrono::duration<double, std::milli>(resend_at - clock_type::now())
                            .count();
                    pollfd p{sock, POLLIN, 0};
                    if (::poll(&p, 1, std::max(0, static_cast<int>(left) + 1)) == 1) {
                        cfg_lockd_msg m{};
                        if (::recv(sock, &m, sizeof m, 0) == sizeof m &&
                            m.type == mervane::LOCKD_GRANTED) {
                            wait = ms_since(start);
                            break;
                        }
                        continue;
                    }
                    if (clock_type::now() >= resend_at) {
                        send(request);
                        resend_ms = std::min(resend_ms * 2, 1000);
                        resend_at = clock_type::now() + std::chrono::milliseconds(resend_ms);
                    }
                }
                send(unlock);
                waits.push_back(wait);
            }
            write_all(out, waits.data(), waits.size() * sizeof(double));
        }
    }

    pid_t pid_ = -1;
    int cmd_ = -1;
    int out_ = -1;
};

// Four processes of another user (when run as root) sending forged
// datagrams to the daemon as fast as they can: lock requests and unlocks
// naming the victims or random ids, from sockets of their own.  Paused
// and resumed for the batches that take turns.
class flooders {
  public:
    flooders(const daemon_proc &d, std::vector<pid_t> victims) {
        for (int i = 0; i < 4; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
                    ::_exit(1);
                flood(d.port, victims, static_cast<unsigned>(i + 1));
            }
            pids_.push_back(pid);
        }
        pause();
    }
    ~flooders() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    void pause() {
        for (pid_t pid : pids_)
            ::kill(pid, SIGSTOP);
    }
    void resume() {
        for (pid_t pid : pids_)
            ::kill(pid, SIGCONT);
    }

  private:
    [[noreturn]] static void flood(uint16_t port, const std::vector<pid_t> &victims,
                                   unsigned seed) {
        const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::mt19937 random(seed);
        for (;;) {
            const unsigned pick = random() % 8;
            const int32_t pid = pick < 6 ? victims[random() % victims.size()]
                                         : static_cast<int32_t>(random() % 4000000 + 2);
            const int32_t type = pick % 2 == 0 ? mervane::LOCKD_UNLOCK : mervane::LOCKD_WRITE_LOCK;
            const cfg_lockd_msg m{type, pid, 0};
            ::sendto(sock, &m, sizeof m, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        }
    }

    std::vector<pid_t> pids_;
};

// Figures of one side of a comparison.
struct waits {
    std::vector<double> all;
    void add(const std::vector<double> &w) { all.insert(all.end(), w.begin(), w.end()); }
    double mean() const {
        double sum = 0;
        for (double w : all)
            sum += w;
        return all.empty() ? 0 : sum / static_cast<double>(all.size());
    }
    double worst() const { return all.empty() ? 0 : *std::max_element(all.begin(), all.end()); }
    double quantile(double q) const {
        if (all.empty())
            return 0;
        std::vector<double> sorted = all;
        std::sort(sorted.begin(), sorted.end());
        return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
    }
};

// ---------------------------------------------------------------------------
// Flood
// ---------------------------------------------------------------------------

void BM_LockLatency_FloodedBesideCalm(benchmark::State &state) {
    try {
        bench_root root;
        daemon_proc d(root);
        raw_client client(d);
        flooders flood(d, {client.pid(), d.pid, 1});
        waits flooded, calm;
        client.cycles(20, 0); // the sender is known before the figures start
        for (auto _ : state) {
            calm.add(client.cycles(50, 0));
            flood.resume();
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the queue fills
            const auto start = clock_type::now();
            flooded.add(client.cycles(50, 0));
            state.SetIterationTime(ms_since(start) / 1000.0);
            flood.pause();
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the queue drains
        }
        state.counters["flooded_mean_ms"] = flooded.mean();
        state.counters["flooded_p99_ms"] = flooded.quantile(0.99);
        state.counters["flooded_worst_ms"] = flooded.worst();
        state.counters["calm_mean_ms"] = calm.mean();
        state.counters["calm_worst_ms"] = calm.worst();
        state.counters["ratio"] = calm.mean() > 0 ? flooded.mean() / calm.mean() : 0;
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_LockLatency_FloodedBesideCalm)->UseManualTime()->Iterations(20);

// ---------------------------------------------------------------------------
// Hand-over after SIGKILL
// ---------------------------------------------------------------------------

// A holder of the write lock is killed; the waiter behind it reports when
// its cfg_lock returned.  The hand-over in milliseconds.
double hand_over_after_kill() {
    int ready[2], granted[2];
    if (::pipe(ready) != 0 || ::pipe(granted) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t holder = ::fork();
    if (holder == 0) {
        cfg_handle *h = cfg_open(nullptr);
        if (h != nullptr && cfg_lock(h, CFG_LOCK_WRITE) == 1)
            write_all(ready[1], "h", 1);
        for (;;)
            ::pause();
    }
    char c;
    if (!read_all(ready[0], &c, 1, 10000)) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        throw std::runtime_error("the holder got no lock");
    }
    const pid_t waiter = ::fork();
    if (waiter == 0) {
        cfg_handle *h = cfg_open(nullptr);
        if (h == nullptr)
            ::_exit(1);
        write_all(ready[1], "w", 1);
        if (cfg_lock(h, CFG_LOCK_WRITE) != 1)
            ::_exit(1);
        const long long now = clock_type::now().time_since_epoch().count();
        write_all(granted[1], &now, sizeof now);
        cfg_unlock(h);
        ::_exit(0);
    }
    bool ok = read_all(ready[0], &c, 1, 10000);
    // Time for the waiter's request to be queued (or its record lock to
    // block).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto killed = clock_type::now();
    ::kill(holder, SIGKILL);
    long long at = 0;
    ok = ok && read_all(granted[0], &at, sizeof at, 10000);
    ::waitpid(holder, nullptr, 0);
    if (!ok)
        ::kill(waiter, SIGKILL);
    ::waitpid(waiter, nullptr, 0);
    for (int fd : {ready[0], ready[1], granted[0], granted[1]})
        ::close(fd);
    if (!ok)
        throw std::runtime_error("the waiter was never granted");
    return ms_since(killed, clock_type::time_point(clock_type::duration(at)));
}

void BM_HandOverAfterKill_DaemonBesideRecordLocks(benchmark::State &state) {
    try {
        bench_root daemon_root, record_root;
        daemon_proc d(daemon_root);
        waits daemon_mode, record_locks;
        for (auto _ : state) {
            d.use();
            const double via_daemon = hand_over_after_kill();
            ::setenv("MERVANE_TEST_ROOT", record_root.dir.c_str(), 1); // no daemon there
            const double via_records = hand_over_after_kill();
            daemon_mode.all.push_back(via_daemon);
            record_locks.all.push_back(via_records);
            state.SetIterationTime(via_daemon / 1000.0);
        }
        state.counters["daemon_mean_ms"] = daemon_mode.mean();
        state.counters["daemon_worst_ms"] = daemon_mode.worst();
        state.counters["record_mean_ms"] = record_locks.mean();
        state.counters["record_worst_ms"] = record_locks.worst();
        state.counters["ratio"] =
            record_locks.mean() > 0 ? daemon_mode.mean() / record_locks.mean() : 0;
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_HandOverAfterKill_DaemonBesideRecordLocks)->UseManualTime()->Iterations(40);

// ---------------------------------------------------------------------------
// Tidy of a full slot table
// ---------------------------------------------------------------------------

// Processes that own every slot of the table between them, each slot
// holding its owner's id.  Two of them own the first kSingly slots, one the
// even and one the odd ones, each slot locked on its own, so the file bears
// that many lock records, as a table of that many clients does (the
// locks of one process on adjacent slots merge into one record); a third
// owns the rest with one lock.  Every lock attempt on the file walks its
// records, and setting up each of them does too, so the setup grows with
// the square of kSingly: all 65,536 one by one would take many minutes.
class table_owners {
  public:
    static constexpr int kSlots = mervane::CFG_SLOT_WALK_MAX;
    static constexpr int kSingly = 8192;

    explicit table_owners(const std::string &lock_file) {
        {
            const std::vector<pid_t> zeros(kSlots, 0);
            std::ofstream(lock_file, std::ios::binary)
                .write(reinterpret_cast<const char *>(zeros.data()),
                       static_cast<std::streamsize>(zeros.size() * sizeof(pid_t)));
        }
        int ready[2];
        if (::pipe(ready) != 0)
            throw std::runtime_error("pipe failed");
        // {first slot, step, slots}: a step of 0 locks the range at once.
        const int plans[3][3] = {
            {0, 2, kSingly / 2}, {1, 2, kSingly / 2}, {kSingly, 0, kSlots - kSingly}};
        for (const auto &plan : plans) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
                const pid_t me = ::getpid();
                const int first = plan[0], step = plan[1], count = plan[2];
                bool ok = fd >= 0;
                auto lock = [&](off_t slot, off_t slots) {
                    struct flock fl {};
                    fl.l_type = F_WRLCK;
                    fl.l_whence = SEEK_SET;
                    fl.l_start = slot * mervane::CFG_SLOT_SIZE;
                    fl.l_len = slots * mervane::CFG_SLOT_SIZE;
                    return ::fcntl(fd, F_SETLK, &fl) == 0;
                };
                if (step == 0) {
                    const std::vector<pid_t> words(static_cast<size_t>(count), me);
                    ok = ok && lock(first, count) &&
                         ::pwrite(fd, words.data(), words.size() * sizeof(pid_t),
                                  static_cast<off_t>(first) * mervane::CFG_SLOT_SIZE) ==
                             static_cast<ssize_t>(words.size() * sizeof(pid_t));
                }
                for (int i = 0; ok && step != 0 && i < count; ++i) {
                    const off_t slot = first + i * step;
                    ok = lock(slot, 1) &&
                         ::pwrite(fd, &me, sizeof me, slot * mervane::CFG_SLOT_SIZE) == sizeof me;
                }
                if (ok)
                    write_all(ready[1], "r", 1);
                for (;;)
                    ::pause();
            }
            pids_.push_back(pid);
        }
        char c;
        bool ok = true;
        for (size_t i = 0; i < pids_.size(); ++i)
            ok = ok && read_all(ready[0], &c, 1, 120000);
        ::close(ready[0]);
        ::close(ready[1]);
        if (!ok)
            throw std::runtime_error("the table owners did not start");
    }
    ~table_owners() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

  private:
    std::vector<pid_t> pids_;
};

void BM_WorstGrantWait_FullSlotTableBesideEmpty(benchmark::State &state) {
    try {
        bench_root full_root, empty_root;
        table_owners owners(full_root.lock_file());
        {
            const std::vector<pid_t> zeros(mervane::CFG_SLOT_WALK_MAX, 0);
            std::ofstream(empty_root.lock_file(), std::ios::binary)
                .write(reinterpret_cast<const char *>(zeros.data()),
                       static_cast<std::streamsize>(zeros.size() * sizeof(pid_t)));
        }
        daemon_proc full(full_root), empty(empty_root);
        raw_client full_client(full), empty_client(empty);
        full_client.cycles(5, 0);
        empty_client.cycles(5, 0);
        waits with_full, with_empty;
        // Batches of 100 cycles a millisecond apart: every batch spans a
        // tenth of a second, and the run spans several tidy walks.
        for (auto _ : state) {
            const auto start = clock_type::now();
            with_full.add(full_client.cycles(100, 1000));
            state.SetIterationTime(ms_since(start) / 1000.0);
            with_empty.add(empty_client.cycles(100, 1000));
        }
        state.counters["full_worst_ms"] = with_full.worst();
        state.counters["full_p99_ms"] = with_full.quantile(0.99);
        state.counters["full_mean_ms"] = with_full.mean();
        state.counters["empty_worst_ms"] = with_empty.worst();
        state.counters["empty_p99_ms"] = with_empty.quantile(0.99);
        state.counters["empty_mean_ms"] = with_empty.mean();
        state.counters["ratio"] =
            with_empty.worst() > 0 ? with_full.worst() / with_empty.worst() : 0;
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_WorstGrantWait_FullSlotTableBesideEmpty)->UseManualTime()->Iterations(40);

} // namespace

BENCHMARK_MAIN();
