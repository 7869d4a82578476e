// Test support: the real lock daemon, tarvold_test, for tests of any layer
// (it links no library: the caller's test build of the library finds it
// through the port and the pid file below the test root).
#ifndef MERVANE_TEST_DAEMON_H
#define MERVANE_TEST_DAEMON_H

#include "mervane_test.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mervane_test {

// Points the test build of the library at the daemon port `port`
// ($MERVANE_TEST_LOCKD_PORT).
void set_lockd_port(uint16_t port);

// The real daemon, tarvold_test, started in the foreground on a free port
// with its pid file below the root and its log in a file there.  Stopped
// (SIGTERM, then SIGKILL) when the object goes.
class tarvold_process {
  public:
    explicit tarvold_process(const mervane_test::TestRoot &root,
                             const std::vector<std::string> &args = {"-f"});
    // A daemon on the given port (a restart on the port of one that ended).
    tarvold_process(const mervane_test::TestRoot &root, uint16_t port);
    ~tarvold_process();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    std::string log() const;
    // Waits until the log holds `text` (bounded).
    bool wait_log(const std::string &text, int timeout_ms = 5000) const;
    // SIGTERM and a bounded wait; the exit status, or -1.
    int stop();
    // SIGKILL, and the child reaped.
    void kill_now();

  private:
    void start(const std::vector<std::string> &args, uint16_t fixed_port);

    const mervane_test::TestRoot &root_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string log_path_;
};

// The path of the tarvold_test program.
const char *tarvold_test_path();

// Elapsed milliseconds of a steady clock since `start`.
long long elapsed_ms(std::chrono::steady_clock::time_point start);

} // namespace mervane_test

#endif
