// Store lock cycles with the cluster lease beside the same without it, in
// one process and one run: write lock + unlock, and write lock + put +
// commit + unlock, on one store file.  Each benchmark iteration runs a
// batch of cycles on a handle without the lease, then a batch on a handle
// with it, so both figures come from the same moments of a noisy machine;
// the counters give the time per cycle of each and their ratio.
//
// The lease needs a sanlock daemon: the program starts a private one
// (watchdog off, its socket in a throwaway directory given as
// SANLOCK_RUN_DIR; it logs to /var/log/sanlock.log), writes a lease area
// beside the store and joins it with io_timeout 1.  Needs root; without
// sanlock the benchmarks report an error and measure nothing.
#include "lease/cfg_lease.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int BATCH = 20;

// The hosts the lease area is sized for: MERVANE_BENCH_LEASE_HOSTS, else 8
// (2000 gives the area of a lease file without max_hosts).
int max_hosts() {
    const char *v = std::getenv("MERVANE_BENCH_LEASE_HOSTS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n >= 1 && n <= 2000 ? n : 8;
}

// The bytes the sanlock daemon has read from (or written to) storage so
// far: its /proc/PID/io read_bytes (write_bytes), every bio, direct I/O
// included.
double daemon_io_bytes(pid_t daemon, const std::string &which = "read_bytes:") {
    std::ifstream io("/proc/" + std::to_string(daemon) + "/io");
    std::string key;
    double value = 0;
    while (io >> key >> value)
        if (key == which)
            return value;
    return 0;
}
double daemon_read_bytes(pid_t daemon) { return daemon_io_bytes(daemon); }

struct lease_setup {
    std::string dir;
    std::string skip; // why the lease figures cannot be had
    cfg_handle *plain = nullptr;
    cfg_handle *leased = nullptr;
    pid_t daemon = -1;

    lease_setup() {
        std::string tmpl = "/var/tmp/mervane-lease-bench-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        for (const char *sub : {"/etc/opt/Pandrel", "/var/tmp", "/run"})
            std::filesystem::create_directories(dir + sub);
        std::ofstream(dir + "/etc/opt/Pandrel/mervane.cf") << dir << "/store";
        ::setenv("MERVANE_TEST_ROOT", dir.c_str(), 1);
        ::setenv("SANLOCK_RUN_DIR", (dir + "/run").c_str(), 1);
        // The handle without the lease takes its first lock before the
        // lease file exists.
        plain = open_and_declare();
        if (::geteuid() != 0) {
            skip = "needs root for the sanlock daemon";
            return;
        }
        if (!start_daemon())
            return;
        std::ofstream(dir + "/etc/opt/Pandrel/mervane.lease")
            << "lease " << dir << "/leases\nhost_id 1\nmax_hosts " << max_hosts() << "\n";
        if (std::system(("truncate -s 2M " + dir + "/leases").c_str()) != 0) {
            skip = "cannot make the lease area";
            return;
        }
        mervane::cfg_lease_config config;
        const mervane::cfg_sanlock_api *api = mervane::cfg_sanlock();
        if (api == nullptr ||
            mervane::cfg_lease_read_config(config) != mervane::cfg_lease_file::present) {
            skip = "no sanlock client library";
            return;
        }
        sanlk_lockspace ls = mervane::cfg_lease_lockspace(config);
        mervane::cfg_lease_resource r = mervane::cfg_lease_store_resource(config, false);
        const int hosts = static_cast<int>(config.max_hosts);
        if (api->write_lockspace(&ls, hosts, 0, 1) != 0 ||
            api->write_resource(&r.res, hosts, hosts, 0) != 0 ||
            api->add_lockspace_timeout(&ls, 0, 1) != 0) {
            skip = "cannot set up the lockspace";
            return;
        }
        leased = cfg_open(nullptr);
        if (leased == nullptr || cfg_lock(leased, CFG_LOCK_READ) != 1) {
            skip = "the leased handle cannot lock";
            return;
        }
        cfg_unlock(leased);
    }

    cfg_handle *open_and_declare() {
        cfg_handle *h = cfg_open(nullptr);
        if (h == nullptr || cfg_lock(h, CFG_LOCK_WRITE) != 1)
            throw std::runtime_error("cannot open the store");
        cfg_update_parser_config(h, "bench.value", CFG_SECTION_C);
        cfg_commit(h);
        cfg_put_cstring(h, "bench", "0", 1);
        cfg_commit(h);
        cfg_unlock(h);
        return h;
    }

    bool start_daemon() {
        // Where the limits cannot be raised (a sandbox), the shim of the
        // tests lets the daemon start.
        rlimit old{}, unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::getrlimit(RLIMIT_MEMLOCK, &old);
        const bool raisable = ::setrlimit(RLIMIT_MEMLOCK, &unlimited) == 0;
        ::setrlimit(RLIMIT_MEMLOCK, &old);
        daemon = ::fork();
        if (daemon == 0) {
#ifdef LEASE_FAKERLIMIT_PATH
            if (!raisable)
                ::setenv("LD_PRELOAD", LEASE_FAKERLIMIT_PATH, 1);
#endif
            (void)raisable;
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
            ::execlp("sanlock", "sanlock", "daemon", "-w", "0", "-U", "root", "-G", "root", "-l",
                     "0", "-e", "bench", nullptr);
            ::_exit(127);
        }
        const std::string sock = dir + "/run/sanlock.sock";
        for (int i = 0; i < 200 && !std::filesystem::exists(sock); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The daemon detaches; its pid file names the process to stop.
        ::waitpid(daemon, nullptr, 0);
        daemon = -1;
        if (!std::filesystem::exists(sock)) {
            skip = "the sanlock daemon did not start";
            return false;
        }
        std::ifstream(dir + "/run/sanlock.pid") >> daemon;
        return true;
    }

    ~lease_setup() {
        if (plain != nullptr)
            cfg_close(plain);
        if (leased != nullptr)
            cfg_close(leased);
        if (daemon > 0)
            ::kill(daemon, SIGKILL);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

lease_setup &setup() {
    static lease_setup s;
    return s;
}

double batch_seconds(cfg_handle *h, bool put) {
    const auto start = clock_type::now();
    for (int i = 0; i < BATCH; ++i) {
        if (cfg_lock(h, CFG_LOCK_WRITE) != 1)
            throw std::runtime_error("cfg_lock failed");
        if (put) {
            cfg_put_cstring(h, "bench.set1.value", "1", 1);
            cfg_commit(h);
        }
        cfg_unlock(h);
    }
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void run_turns(benchmark::State &state, bool put) {
    lease_setup &s = setup();
    if (!s.skip.empty()) {
        state.SkipWithError(s.skip.c_str());
        return;
    }
    double plain = 0, leased = 0, read = 0;
    for (auto _ : state) {
        plain += batch_seconds(s.plain, put);
        const double before = daemon_read_bytes(s.daemon);
        leased += batch_seconds(s.leased, put);
        read += daemon_read_bytes(s.daemon) - before;
        state.SetIterationTime(leased);
    }
    const double cycles = static_cast<double>(state.iterations()) * BATCH;
    state.counters["plain_us"] = plain / cycles * 1e6;
    state.counters["lease_us"] = leased / cycles * 1e6;
    state.counters["lease_over_plain"] = leased / plain;
    // What the daemon read per lock cycle, its host-lease renewals in the
    // same time included.
    state.counters["area_KiB_per_lock"] = read / cycles / 1024;
    state.counters["max_hosts"] = max_hosts();
}

void BM_LockUnlock_LeaseBesidePlain(benchmark::State &state) { run_turns(state, false); }
void BM_LockPutCommitUnlock_LeaseBesidePlain(benchmark::State &state) { run_turns(state, true); }

// What the daemon reads and writes for its host lease alone, no lock
// taken: the renewal every 2 x io_timeout (1 s here) and the watch of the
// other hosts' records.
void BM_RenewalOnly_IdleDaemon(benchmark::State &state) {
    lease_setup &s = setup();
    if (!s.skip.empty()) {
        state.SkipWithError(s.skip.c_str());
        return;
    }
    double read = 0, written = 0, seconds = 0;
    for (auto _ : state) {
        const double r0 = daemon_io_bytes(s.daemon), w0 = daemon_io_bytes(s.daemon, "write_bytes:");
        std::this_thread::sleep_for(std::chrono::seconds(2));
        read += daemon_io_bytes(s.daemon) - r0;
        written += daemon_io_bytes(s.daemon, "write_bytes:") - w0;
        seconds += 2;
        state.SetIterationTime(2);
    }
    state.counters["read_KiB_per_s"] = read / seconds / 1024;
    state.counters["write_KiB_per_s"] = written / seconds / 1024;
    state.counters["max_hosts"] = max_hosts();
}

BENCHMARK(BM_LockUnlock_LeaseBesidePlain)->Iterations(25);
BENCHMARK(BM_RenewalOnly_IdleDaemon)->Iterations(5)->UseManualTime();
BENCHMARK(BM_LockPutCommitUnlock_LeaseBesidePlain)->Iterations(25);

} // namespace

BENCHMARK_MAIN();
