/*
 * Simulates a cluster on one machine for the lease tests: each host is a set of mount, pid and
 * network namespaces with its own root directory and loop device, and the loop devices share one
 * backing file. Construction builds the shared files, then each host in turn, then the optional
 * lease init, joins, tarvold and store set-up; a step that fails leaves its reason in error_ and
 * stops the rest. Programs enter a host through nsenter, aimed at the pid of that host's init,
 * either run to the end with their output collected or kept as a host_process that a test talks to
 * over pipes. The destructor undoes it in the order processes, loop devices, directory.
 */
#include "lease_hosts.h"

#include "mervane_test.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/magic.h>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace lease_test {
namespace {

using namespace std::chrono_literals;

// The store occupies the first 4.2 MB of the backing file.
constexpr off_t BACKING_SIZE = 8 << 20;
// 4341836 bytes, which is not a multiple of 4096, so store_bytes rounds its read up and cuts the
// result back.
constexpr off_t STORE_SIZE = 0x42404C;
// The lock daemon's port inside each host's own network namespace.
constexpr const char *HOST_LOCKD_PORT = "50321";

// An unset PATH falls back to the four usual directories; the two sbin directories are tried in
// either case, as a user's PATH often lacks them.
bool in_path(const char *program) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (::access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
    for (const char *d : {"/usr/sbin/", "/sbin/"})
        if (::access((std::string(d) + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// Runs argv (with the environment given on top of ours) and collects its
// output, bounded.
run_result run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       int timeout_s) {
    run_result r;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return r;
    // From here the child must end in exec or _exit, so that it never returns into the test
    // program. The strings behind putenv and args are the caller's and are not copied, which is
    // enough because exec copies them.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        for (const std::string &e : env)
            ::putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // One deadline covers both reading the output and waiting for the exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    // Ends when both pipes are at their end, not when the program exits: a background process that
    // still holds stdout or stderr keeps the loop going until the deadline.
    while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
        // Slices of 100 ms let the loop look at the deadline even when the program prints nothing.
        if (::poll(fds, 2, 100) <= 0)
            continue;
        for (pollfd &p : fds) {
            // POLLHUP may come without POLLIN once the writer has gone; the read is still needed
            // then, to see the end and count the pipe as closed.
            if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP)) == 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n > 0) {
                (p.fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                ::close(p.fd);
                // poll skips a negative descriptor, so the finished pipe no longer wakes the loop,
                // and the clean-up below does not close it twice.
                p.fd = -1;
                --open_fds;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            ::close(p.fd);
    // The rest of the time in whole seconds, but at least one. With a timeout of 30 and output
    // that ends after 12.5 s, 17 are left; after a missed deadline the value is zero or less and
    // becomes 1.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
        deadline - std::chrono::steady_clock::now());
    r.status = mervane_test::wait_child(pid, static_cast<int>(std::max<long>(1, left.count())));
    return r;
}

// Collects the direct children of every thread, since the kernel lists children per thread. The
// pids are those of the test's own /proc, not of a host's pid namespace. A process that has gone
// gives an empty list.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> kids;
    std::error_code ec;
    for (const auto &task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        pid_t kid;
        while (in >> kid)
            kids.push_back(kid);
    }
    return kids;
}

// Takes argv[0] as it was given at exec, so a program started by its full path compares unequal to
// its bare name. Empty when the process has gone.
std::string command_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string first;
    std::getline(in, first, '\0');
    return first;
}

bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look, for a condition that came true during the final sleep; it also means done
    // runs at least once, even with a bound of zero.
    return done();
}

// Whether the sanlock daemon can set its memory limits here, or needs the
// shim (a sandbox without CAP_SYS_RESOURCE).
bool memlock_can_be_raised() {
    rlimit old{};
    if (::getrlimit(RLIMIT_MEMLOCK, &old) != 0)
        return false;
    // Raising the hard limit is the step that needs the privilege. The old limits are put back
    // afterwards, because the programs started later inherit them.
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_MEMLOCK, &unlimited) != 0)
        return false;
    (void)::setrlimit(RLIMIT_MEMLOCK, &old);
    return true;
}

// Whether a file in dir can be written and read with O_DIRECT.
bool direct_io_works(const std::string &dir) {
    std::string path = dir + "/mervane-direct-XXXXXX";
    const int made = ::mkstemp(path.data());
    if (made < 0)
        return false;
    ::close(made);
    // mkstemp takes no open flags, so the file is opened a second time with O_DIRECT. The name is
    // removed at once and the data lives until the descriptor is closed.
    const int fd = ::open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    ::unlink(path.c_str());
    if (fd < 0)
        return false;
    void *mem = nullptr;
    // Direct I/O needs the buffer, the length and the offset aligned, hence posix_memalign and a
    // whole block of 4096 at offset 0.
    bool ok = ::posix_memalign(&mem, 4096, 4096) == 0;
    if (ok) {
        std::memset(mem, 'd', 4096);
        ok = ::pwrite(fd, mem, 4096, 0) == 4096 && ::pread(fd, mem, 4096, 0) == 4096;
        std::free(mem);
    }
    ::close(fd);
    return ok;
}

} // namespace

// ---------------------------------------------------------------------------

host_process::host_process(pid_t nsenter_pid, int in_fd, int out_fd)
    : pid_(nsenter_pid), in_(in_fd), out_(out_fd) {}

host_process::~host_process() {
    close_input();
    if (out_ >= 0)
        ::close(out_);
    if (!waited_) {
        // The program has to be found and killed before nsenter: once nsenter is dead its child
        // gets another parent, and program_pid could not find it any more.
        if (const pid_t p = program_pid(); p > 0)
            ::kill(p, SIGKILL);
        ::kill(pid_, SIGKILL);
        mervane_test::wait_child(pid_, 10);
    }
}

// Returns the next line without its newline. Time-out and end of output both give an empty string,
// just as an empty line does, and a last line without a newline is never returned.
std::string host_process::read_line(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The buffer comes first, so lines that arrived together are handed out one per call, even
        // after the pipe has closed. Having read "a\nb", this returns "a" and keeps "b" for a
        // later read to complete.
        if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ < 0)
            return {};
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[1024];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            ::close(out_);
            // Marks the end of the output; the next turn of the loop, and later calls with no
            // whole line buffered, return at once instead of waiting.
            out_ = -1;
            continue;
        }
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

void host_process::write_line(const std::string &line) {
    const std::string text = line + "\n";
    if (in_ >= 0 && ::write(in_, text.data(), text.size()) < 0) {
        // The program has gone: its output tells the test.
    }
}

void host_process::close_input() {
    if (in_ >= 0)
        ::close(in_);
    // Makes a second call do nothing, as when the destructor follows a test that closed the input
    // itself; write_line then drops its text.
    in_ = -1;
}

int host_process::wait(int timeout_s) {
    // Tells the destructor that the child has been dealt with, so that it neither signals nor
    // waits for a pid that may belong to another process by then.
    waited_ = true;
    return mervane_test::wait_child(pid_, timeout_s);
}

pid_t host_process::program_pid() const {
    // nsenter forks the program into the host's pid namespace.
    for (pid_t kid : children_of(pid_))
        return kid;
    // No child: nsenter has not forked yet, or the program has already ended.
    return -1;
}

// ---------------------------------------------------------------------------

std::string simulated_cluster::unavailable() {
    // An empty result means the cluster can be built; otherwise the text says what is lacking. The
    // cheap checks come first, the one that makes namespaces last.
    if (::geteuid() != 0)
        return "needs root (namespaces, loop devices, the sanlock daemon)";
    for (const char *program : {"sanlock", "unshare", "nsenter", "losetup", "ip"})
        if (!in_path(program))
            return std::string(program) + " is not installed";
    if (void *lib = ::dlopen("libsanlock_client.so.1", RTLD_NOW | RTLD_LOCAL); lib != nullptr)
        ::dlclose(lib);
    else
        return "libsanlock_client.so.1 is not installed";
    if (::access("/dev/loop-control", F_OK) != 0)
        return "no loop devices (/dev/loop-control)";
    struct statfs fs {};
    if (::statfs("/var/tmp", &fs) != 0 || fs.f_type == TMPFS_MAGIC)
        return "/var/tmp is not on a disk file system (sanlock needs O_DIRECT)";
    if (!direct_io_works("/var/tmp"))
        return "/var/tmp does not support O_DIRECT (sanlock needs it)";
    // A new pid namespace takes in only the children of unshare, so --fork is needed for the probe
    // to run inside it, as start_host does.
    const run_result probe =
        run_program({"unshare", "--mount", "--pid", "--net", "--fork", "true"}, {}, 20);
    if (probe.status != 0)
        return "cannot make mount, pid and network namespaces: " + probe.err;
    return {};
}

std::string simulated_cluster::worker() { return LEASE_WORKER_PATH; }
std::string simulated_cluster::command() { return MERVANE_CMD_TEST_PATH; }

std::string simulated_cluster::root(int host) const {
    return dir_ + "/host" + std::to_string(host) + "/root";
}

simulated_cluster::simulated_cluster(const cluster_options &options) : options_(options) {
    // A failure does not throw: the object is complete, so the destructor still clears away
    // whatever was built. The general text is used only when no step has left its own.
    if (!set_up() && error_.empty())
        error_ = "set-up failed";
}

std::string simulated_cluster::max_hosts_line() const {
    // Zero writes no line, which leaves the limit to the parser's default of 2000.
    return options_.max_hosts == 0 ? "" : "max_hosts " + std::to_string(options_.max_hosts) + "\n";
}

bool simulated_cluster::set_up() {
    std::string tmpl = "/var/tmp/mervane-lease-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        error_ = "mkdtemp in /var/tmp failed";
        return false;
    }
    dir_ = tmpl;
    if (!memlock_can_be_raised())
        shim_ = LEASE_FAKERLIMIT_PATH;
    const std::string backing = dir_ + "/disk.img";
    // The comma operator creates the empty file first; truncate then stretches it to 8388608 bytes
    // without writing any data.
    if (::truncate((mervane_test::write_file(backing, ""), backing).c_str(), BACKING_SIZE) != 0) {
        error_ = "cannot make the backing file";
        return false;
    }
    mervane_test::write_file(lease_area(), "");
    for (int n = 1; n <= options_.hosts; ++n) {
        // Each host gets a loop device of its own over the same file, so what one host writes to
        // the store the others can read.
        const run_result loop = run_program({"losetup", "-f", "--show", backing}, {}, 30);
        std::string dev = loop.out.substr(0, loop.out.find('\n'));
        if (loop.status != 0 || dev.empty()) {
            error_ = "losetup: " + loop.err;
            return false;
        }
        // Noted before the next step can fail, so that the destructor detaches it.
        loops_.push_back(dev);
        const std::string r = root(n);
        for (const char *sub : {"/etc/opt/Pandrel", "/var/tmp", "/usr/sbin", "/usr/cluster/lib"})
            std::filesystem::create_directories(r + sub);
        std::filesystem::create_directories(dir_ + "/host" + std::to_string(n) + "/log");
        mervane_test::write_file(r + "/etc/opt/Pandrel/mervane.cf", dev);
        if (options_.lease_file)
            mervane_test::write_file(
                lease_file(n), "# this node's cluster lease\nlease " + lease_area() + "\nhost_id " +
                                   std::to_string(n) + "\n" + max_hosts_line());
        if (!start_host(n))
            return false;
    }
    // Everything below is skipped without the daemons, including init, joins, tarvold and the
    // store set-up.
    if (!options_.daemons)
        return true;
    if (options_.init) {
        const run_result init = run(
            1, {command(), "lease", "init", "--io-timeout", std::to_string(options_.io_timeout)});
        if (init.status != 0) {
            error_ = "lease init: " + init.err;
            return false;
        }
    }
    if (options_.init && options_.join) {
        // All joins are started before the first is waited for, so they run side by side. If one
        // fails, leaving this block destroys the other host_process objects, which kills those not
        // yet waited for.
        std::vector<std::unique_ptr<host_process>> joins;
        for (int n = 1; n <= options_.hosts; ++n)
            joins.push_back(start(n, {command(), "lease", "join"}));
        for (auto &j : joins)
            if (j->wait(120) != 0) {
                error_ = "lease join failed";
                return false;
            }
    }
    if (options_.tarvold) {
        for (int n = 1; n <= options_.hosts; ++n) {
            tarvolds_.push_back(start(n, {TARVOLD_TEST_PATH, "-f"}));
            const std::string pid_file = root(n) + "/var/tmp/.tarvold.pid";
            // The pid file appears under the host's own root, and is taken as the sign that
            // tarvold is up.
            if (!wait_for([&] { return mervane_test::file_exists(pid_file); }, 10s)) {
                error_ = "tarvold did not start on host " + std::to_string(n);
                return false;
            }
        }
    }
    // A store is set up where a lock can be had: on joined hosts, or on
    // hosts without the lease file.
    if (options_.setup && (!options_.lease_file || (options_.init && options_.join))) {
        const run_result setup = run(1, {worker(), "setup"});
        if (setup.status != 0) {
            error_ = "setup: " + setup.err;
            return false;
        }
    }
    return true;
}

bool simulated_cluster::start_host(int n) {
    const std::string hostdir = dir_ + "/host" + std::to_string(n);
    // /run and /var/log of the host's own; lo up for the lock daemon.
    std::string script = "mount -t tmpfs tmpfs /run && mount --bind '" + hostdir +
                         "/log' /var/log && ip link set lo up || exit 1; exec sleep 100000";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        // unshare reports its child's death by SIGKILL at the tear-down.
        const int err = ::open((hostdir + "/unshare.err").c_str(), O_WRONLY | O_CREAT, 0644);
        ::dup2(err, STDERR_FILENO);
        ::execlp("unshare", "unshare", "--mount", "--pid", "--net", "--fork", "--mount-proc",
                 "--propagation", "private", "sh", "-c", script.c_str(), nullptr);
        ::_exit(127);
    }
    // Recorded straight after the fork, so that the child is reaped even if the host never comes
    // up.
    unshare_pids_.push_back(pid);
    pid_t init = -1;
    // The host is up once its init has become `sleep`.
    wait_for(
        [&] {
            // The shell execs sleep only after its mounts and the loopback set-up worked, and
            // keeps its pid in doing so. A failed script exits instead, and this wait runs to its
            // bound of 10 s.
            for (pid_t kid : children_of(pid))
                if (command_name(kid) == "sleep") {
                    init = kid;
                    return true;
                }
            return false;
        },
        10s);
    if (init < 0) {
        error_ = "host " + std::to_string(n) + " did not start";
        return false;
    }
    // Hosts start in the order 1, 2, 3, so host n is at index n - 1. start_daemon enters the host
    // through this entry, so it has to be stored first.
    init_pids_.push_back(init);
    if (options_.daemons && !start_daemon(n))
        return false;
    return true;
}

bool simulated_cluster::start_daemon(int n) {
    const std::string hostdir = dir_ + "/host" + std::to_string(n);
    std::vector<std::string> argv = {"sanlock", "daemon", "-w", "0",
                                     "-U",      "root",   "-G", "root",
                                     "-l",      "0",      "-e", "host" + std::to_string(n)};
    // Detaches itself; LD_PRELOAD only where the limits cannot be raised.
    std::vector<std::string> env;
    if (!shim_.empty())
        env.push_back("LD_PRELOAD=" + shim_);
    std::vector<std::string> full = {
        "nsenter", "-t", std::to_string(init_pids_.at(n - 1)), "-m", "-p", "-n", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    const run_result r = run_program(full, env, 30);
    if (r.status != 0) {
        error_ = "sanlock daemon on host " + std::to_string(n) + ": " + r.err;
        return false;
    }
    const bool up = wait_for(
        [&] {
            // The check runs inside the host, because /run there is a private tmpfs that the test
            // itself does not see.
            return run(n, {"test", "-S", "/run/sanlock/sanlock.sock"}, 10).status == 0;
        },
        10s);
    if (!up)
        error_ = "sanlock daemon on host " + std::to_string(n) + " has no socket";
    return up;
}

simulated_cluster::~simulated_cluster() {
    // The order matters. The tarvold programs end first, while nsenter can still lead to them;
    // killing a host's init then makes the kernel kill all that is left in its pid namespace. Only
    // after that are the loop devices detached and the directory removed, unless
    // MERVANE_LEASE_KEEP is set.
    tarvolds_.clear();
    for (pid_t init : init_pids_)
        ::kill(init, SIGKILL);
    for (pid_t pid : unshare_pids_)
        mervane_test::wait_child(pid, 10);
    for (const std::string &loop : loops_)
        (void)run_program({"losetup", "-d", loop}, {}, 30);
    if (!dir_.empty() && std::getenv("MERVANE_LEASE_KEEP") == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

run_result simulated_cluster::run(int host, const std::vector<std::string> &argv, int timeout_s) {
    // Hosts count from 1; at() throws for a host that was not started.
    std::vector<std::string> full = {
        "nsenter", "-t", std::to_string(init_pids_.at(host - 1)), "-m", "-p", "-n", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_program(full,
                       {"MERVANE_TEST_ROOT=" + root(host),
                        std::string("MERVANE_TEST_LOCKD_PORT=") + HOST_LOCKD_PORT},
                       timeout_s);
}

std::unique_ptr<host_process> simulated_cluster::start(int host,
                                                       const std::vector<std::string> &argv) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of programs started later. One that inherited the write
    // end of this input would keep it open, and close_input would no longer give the program its
    // end of file. The dup2 copies in the child lose the flag, as they must. Standard error is not
    // piped and stays the test's own.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return nullptr;
    const std::string root_env = "MERVANE_TEST_ROOT=" + root(host);
    const std::string port_env = std::string("MERVANE_TEST_LOCKD_PORT=") + HOST_LOCKD_PORT;
    std::vector<std::string> full = {
        "nsenter", "-t", std::to_string(init_pids_.at(host - 1)), "-m", "-p", "-n", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::putenv(const_cast<char *>(root_env.c_str()));
        ::putenv(const_cast<char *>(port_env.c_str()));
        std::vector<char *> args;
        for (const std::string &a : full)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    return std::make_unique<host_process>(pid, in[1], out[0]);
}

std::string simulated_cluster::store_bytes() const {
    const int fd = ::open((dir_ + "/disk.img").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0)
        return {};
    void *mem = nullptr;
    // Rounded up to whole blocks for direct I/O: 4341836 becomes 4345856, or 1061 blocks of 4096.
    // The extra bytes are cut off on return.
    constexpr size_t SPAN = (STORE_SIZE + 4095) & ~size_t{4095};
    if (::posix_memalign(&mem, 4096, SPAN) != 0) {
        ::close(fd);
        return {};
    }
    const ssize_t n = ::pread(fd, mem, SPAN, 0);
    // A failed read gives an empty string and a short one a shorter string, so a comparison with
    // the full store shows the difference.
    std::string bytes(static_cast<char *>(mem), n > 0 ? static_cast<size_t>(n) : 0);
    std::free(mem);
    ::close(fd);
    return bytes.substr(0, STORE_SIZE);
}

std::vector<pid_t> simulated_cluster::daemon_pids(int host) const {
    std::vector<pid_t> pids;
    // Walks the whole process tree below the host's init. A daemon that detached itself is found
    // there, because orphans in a pid namespace are handed to its init. Forked children that keep
    // the name are listed too, so one daemon may give more than one pid.
    std::vector<pid_t> todo = {init_pids_.at(host - 1)};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (pid_t kid : children_of(p)) {
            if (command_name(kid) == "sanlock")
                pids.push_back(kid);
            todo.push_back(kid);
        }
    }
    return pids;
}

} // namespace lease_test
