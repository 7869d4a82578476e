// Helpers of the lock-daemon tests: a scripted fake daemon, the real daemon
// started on a free port, child processes that report what went wrong, and
// helpers that hold record locks in another process.
#ifndef MERVANE_LOCKD_SUPPORT_H
#define MERVANE_LOCKD_SUPPORT_H

#include "mervane.h"
#include "lockd/cfg_lockd_proto.h"
#include "mervane_test.h"
#include "test_daemon.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// In a function given to in_child: ends it with a text naming the check
// that failed.
#define REQUIRE(cond)                                                                              \
    do {                                                                                           \
        if (!(cond))                                                                               \
            return std::string("failed: " #cond " at line ") + std::to_string(__LINE__);           \
    } while (0)

namespace lockd_test {

// One datagram as received: its bytes and where it came from.
struct datagram {
    std::vector<unsigned char> bytes;
    sockaddr_in from{};

    mervane::cfg_lockd_msg msg() const;
    uint16_t port() const { return ntohs(from.sin_port); }
};

// The 12 bytes of a datagram with these three words, in host byte order.
std::vector<unsigned char> datagram_bytes(int32_t type, int32_t pid, int32_t spare = 0);

// A UDP socket on a loopback address.
class udp_socket {
  public:
    explicit udp_socket(const char *address = "127.0.0.1", uint16_t port = 0);
    ~udp_socket();
    udp_socket(const udp_socket &) = delete;
    udp_socket &operator=(const udp_socket &) = delete;

    int fd() const { return fd_; }
    uint16_t port() const;
    // Waits up to timeout_ms for a datagram.
    std::optional<datagram> receive(int timeout_ms = 5000) const;
    void send_to(const sockaddr_in &to, const std::vector<unsigned char> &bytes) const;
    void send_to(const sockaddr_in &to, int32_t type, int32_t pid) const {
        send_to(to, datagram_bytes(type, pid));
    }
    // A datagram to 127.0.0.1:port.
    void send_to_port(uint16_t port, const std::vector<unsigned char> &bytes) const;

  private:
    int fd_;
};

// A fake lock daemon: a socket on 127.0.0.1 with a port of the system's
// choosing, exported as $MERVANE_TEST_LOCKD_PORT, and (with a pid) a
// trustworthy pid file naming that pid.
class fake_daemon {
  public:
    explicit fake_daemon(const mervane_test::TestRoot &root, std::optional<pid_t> pid);
    ~fake_daemon();

    udp_socket &socket() { return socket_; }
    uint16_t port() const { return socket_.port(); }
    // The next datagram, passing over repeats: a lock request or holder
    // question identical to the one received last, from the same place,
    // is the client sending again a request still without an answer.
    std::optional<datagram> receive(int timeout_ms = 5000) const;
    // The first datagram of the given type, passing over the others (and
    // repeats) as receive() does; none when the time runs out first.
    std::optional<datagram> receive_type(int32_t type, int timeout_ms = 5000) const;
    // The next datagram, repeats included.
    std::optional<datagram> receive_any(int timeout_ms = 5000) const {
        return socket_.receive(timeout_ms);
    }
    void reply(const datagram &to, int32_t type, int32_t pid) const {
        socket_.send_to(to.from, type, pid);
    }

  private:
    udp_socket socket_;
    mutable std::optional<datagram> last_;
};

// Writes a pid file the client trusts (regular, ours, 0644).
void write_pid_file(const mervane_test::TestRoot &root, const std::string &content,
                    mode_t mode = 0644);

// Runs fn in a forked child.  fn returns "" when every check held, or a
// text telling what failed; the parent gets that text, or a note that the
// child died or timed out.
std::string in_child(const std::function<std::string()> &fn, int timeout_seconds = 30);

// A forked process, signalled through pipes, that ends when told or when
// the object goes.
class helper_process {
  public:
    // fn runs in the child; it may post on ready() and should return when
    // release() says so (wait_release gives a bounded wait for that).
    explicit helper_process(const std::function<void(helper_process &)> &fn);
    ~helper_process();
    pid_t pid() const { return pid_; }
    // Child side.
    void post_ready() { ready_.post(); }
    bool wait_release(int timeout_ms = 30000) { return release_.wait(timeout_ms) != 0; }
    // Parent side.
    bool wait_ready(int timeout_ms = 10000) { return ready_.wait(timeout_ms) != 0; }
    void release() { release_.post(); }
    // Kills the child with SIGKILL and waits for it (bounded).
    void kill_now();
    // Waits for the child to end (bounded); its exit status or -1.
    int join(int timeout_seconds = 30);

  private:
    mervane_test::Signal ready_;
    mervane_test::Signal release_;
    pid_t pid_ = -1;
};

// A process that holds a write record lock on bytes [start, start + len) of
// the file (len 0: to the end) until released.  Optionally writes `word`
// into the slot at `start` first.
class record_lock_holder {
  public:
    record_lock_holder(const std::string &path, off_t start, off_t len);
    pid_t pid() const { return helper_.pid(); }
    bool ok() const { return ok_; }

  private:
    helper_process helper_;
    bool ok_ = false;
};

// The id of a process that has ended (and was reaped).
pid_t dead_pid();

// The slot words of a lock file.
std::vector<pid_t> slot_words(const std::string &lock_file);
// Writes a lock file holding these words.
void write_slot_words(const std::string &lock_file, const std::vector<pid_t> &words);

// The pid of another process's write lock on [start, start+len), asked with
// F_GETLK; 0 when none.
pid_t record_lock_owner(const std::string &path, off_t start, off_t len);

// The real daemon and its helpers (tests/support/test_daemon.h).
using mervane_test::elapsed_ms;
using mervane_test::set_lockd_port;
using mervane_test::tarvold_process;
using mervane_test::tarvold_test_path;

// A free UDP port on 127.0.0.1 for a daemon (mervane_test::free_udp_port).
uint16_t free_udp_port();

} // namespace lockd_test

#endif
