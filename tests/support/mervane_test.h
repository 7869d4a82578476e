// Test support: a private root per test process, small file helpers and
// bounded child processes.
#ifndef MERVANE_TEST_SUPPORT_H
#define MERVANE_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace mervane_test {

// A fresh directory holding the directories of the library's fixed paths
// (etc/opt/Pandrel, var/tmp, usr/sbin, usr/cluster/lib), exported as
// MERVANE_TEST_ROOT for as long as the object lives.  The test build of the
// library finds every fixed path below it.
class TestRoot {
  public:
    TestRoot();
    ~TestRoot();
    TestRoot(const TestRoot &) = delete;
    TestRoot &operator=(const TestRoot &) = delete;

    const std::string &dir() const { return dir_; }
    // The path of a fixed path (or any absolute path) below the root.
    std::string path(std::string_view fixed) const { return dir_ + std::string(fixed); }
    std::string location_file() const { return path("/etc/opt/Pandrel/mervane.cf"); }
    std::string lock_file() const { return path("/var/tmp/.mervane.lck"); }
    std::string pid_file() const { return path("/var/tmp/.tarvold.pid"); }
    // Points the location file at `store` (a path, written as it is).
    void set_location(std::string_view store) const;
    // A store path below the root, named in the location file.
    std::string make_store(std::string_view name = "store") const;

  private:
    std::string dir_;
};

void write_file(const std::string &path, std::string_view content, mode_t mode = 0644);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
off_t file_size(const std::string &path);

// Number of descriptors open in this process.
int open_fd_count();

// Runs fn in a forked child and returns its exit status (fn's result), or
// -1 when the child died by a signal or had to be killed after
// timeout_seconds.
int run_in_child(const std::function<int()> &fn, int timeout_seconds = 30);
// Waits for a child with a bound; returns its exit status, or -1 as above.
int wait_child(pid_t pid, int timeout_seconds = 30);

// A UDP port of 127.0.0.1 for a test daemon to bind: free a moment ago and
// below the system's range of ephemeral ports, so that the sockets bound to
// port 0 that other tests open meanwhile never take it first.  0 when none
// was found.
uint16_t free_udp_port();

// A pipe between a parent and a child for one-byte signals, with bounded
// waits.
class Signal {
  public:
    Signal();
    ~Signal();
    void post(char c = '!');
    // Waits up to timeout_ms for a byte; returns it, or 0 on timeout.
    char wait(int timeout_ms = 10000);

  private:
    int fds_[2];
};

} // namespace mervane_test

#endif
