// Simulated cluster hosts on one machine for the cluster-lease tests.
//
// Each host is a mount, pid and network namespace with its own /run (and
// so its own sanlock daemon, watchdog off) and its own test root (its
// etc/opt/Pandrel and var/tmp).  The store is one backing file on a disk
// file system seen through one loop device per host, so each host reads it
// through a page cache of its own, as hosts sharing a disk do.  The lease
// area is one file beside it.
#ifndef MERVANE_LEASE_HOSTS_H
#define MERVANE_LEASE_HOSTS_H

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lease_test {

struct cluster_options {
    int hosts = 2;
    bool daemons = true;    // start a sanlock daemon on each host
    bool init = true;       // write the lease area (mervane lease init)
    bool join = true;       // join every host (mervane lease join)
    bool setup = true;      // declare and store the counter
    bool tarvold = false;   // run tarvold on each host
    bool lease_file = true; // write each host's mervane.lease
    unsigned io_timeout = 1;
    int max_hosts =
        8; // the lease file's max_hosts (0: no such line): what lease init sizes the area for
};

// A program running in a host, with its standard input and output as pipes.
class host_process {
  public:
    host_process(pid_t nsenter_pid, int in_fd, int out_fd);
    ~host_process();
    host_process(const host_process &) = delete;
    host_process &operator=(const host_process &) = delete;

    // The next line of output (without the newline); empty on timeout or
    // at the end of the output.
    std::string read_line(int timeout_ms = 20000);
    void write_line(const std::string &line);
    void close_input();
    // The exit status after a bounded wait, -1 when killed or timed out.
    int wait(int timeout_s = 60);
    // The pid (in the machine's pid namespace) of the program itself.
    pid_t program_pid() const;

  private:
    pid_t pid_;
    int in_;
    int out_;
    std::string buffer_;
    bool waited_ = false;
};

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

class simulated_cluster {
  public:
    // Why the tests cannot run here, or empty.
    static std::string unavailable();

    explicit simulated_cluster(const cluster_options &options = {});
    ~simulated_cluster();
    simulated_cluster(const simulated_cluster &) = delete;
    simulated_cluster &operator=(const simulated_cluster &) = delete;

    // Empty when the set-up worked, else what failed.
    const std::string &setup_error() const { return error_; }

    run_result run(int host, const std::vector<std::string> &argv, int timeout_s = 60);
    std::unique_ptr<host_process> start(int host, const std::vector<std::string> &argv);
    // The lease_worker and mervane-test programs.
    static std::string worker();
    static std::string command();

    std::string root(int host) const;
    std::string lease_file(int host) const { return root(host) + "/etc/opt/Pandrel/mervane.lease"; }
    std::string lease_area() const { return dir_ + "/leases"; }
    std::string loop_device(int host) const { return loops_.at(static_cast<size_t>(host - 1)); }
    // The store's bytes, read from the backing file past the page cache.
    std::string store_bytes() const;
    // The pids of host n's sanlock daemon processes (machine's namespace).
    std::vector<pid_t> daemon_pids(int host) const;
    // Starts host n's sanlock daemon (when the options did not).
    bool start_daemon(int host);

  private:
    std::string max_hosts_line() const;
    bool start_host(int host);
    bool set_up();

    cluster_options options_;
    std::string dir_;
    std::string shim_;
    std::vector<std::string> loops_;
    std::vector<pid_t> unshare_pids_;
    std::vector<pid_t> init_pids_;
    std::vector<std::unique_ptr<host_process>> tarvolds_;
    std::string error_;
};

} // namespace lease_test

#endif
