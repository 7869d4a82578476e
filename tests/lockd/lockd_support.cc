/*
 * Helpers that let lock tests play either side of a UDP exchange and put other processes into a
 * known state. Sockets bind to an IPv4 address, and a fake daemon built on one announces its port,
 * then hands received datagrams to the test with resent requests filtered out. Forked children run
 * test code or hold record locks, because such locks conflict only between processes. The
 * remaining functions plant or read the state a test needs: pid files, the pid words of a lock
 * file, a dead pid and the owner of a record lock.
 */
#include "lockd_support.h"
#include "lockd/cfg_lockd_proto.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace lockd_test {

mervane::cfg_lockd_msg datagram::msg() const {
    mervane::cfg_lockd_msg m{};
    // A datagram shorter than the struct leaves the remaining fields zero, and a longer one is cut
    // to the struct's size.
    std::memcpy(&m, bytes.data(), std::min(bytes.size(), sizeof m));
    return m;
}

// The three words go in at offsets 0, 4 and 8 in host byte order, with no htonl, matching the
// plain memcpy in msg().
std::vector<unsigned char> datagram_bytes(int32_t type, int32_t pid, int32_t spare) {
    std::vector<unsigned char> out(12);
    std::memcpy(out.data(), &type, 4);
    std::memcpy(out.data() + 4, &pid, 4);
    std::memcpy(out.data() + 8, &spare, 4);
    return out;
}

namespace {
sockaddr_in loopback(const char *address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &a.sin_addr) != 1)
        throw std::runtime_error("bad address");
    return a;
}
} // namespace

udp_socket::udp_socket(const char *address, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in a = loopback(address, port);
    // A throwing constructor never reaches the destructor, so the descriptor must be closed here.
    // With port 0 the kernel picks a free port, which port() reads back.
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd_);
        throw std::runtime_error(std::string("bind failed: ") + std::strerror(errno));
    }
}

udp_socket::~udp_socket() { ::close(fd_); }

uint16_t udp_socket::port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

std::optional<datagram> udp_socket::receive(int timeout_ms) const {
    pollfd p{fd_, POLLIN, 0};
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // The time left is recomputed on each pass, so interrupted polls can't stretch the
        // timeout. A negative value must not reach poll, which would then wait forever.
        const long long left = timeout_ms - elapsed_ms(start);
        if (left < 0)
            return std::nullopt;
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        datagram d;
        // Anything past 64 bytes of a datagram is discarded; the later resize trims the buffer to
        // what arrived.
        d.bytes.resize(64);
        socklen_t len = sizeof d.from;
        ssize_t n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0,
                               reinterpret_cast<sockaddr *>(&d.from), &len);
        if (n < 0)
            continue;
        d.bytes.resize(static_cast<size_t>(n));
        return d;
    }
}

void udp_socket::send_to(const sockaddr_in &to, const std::vector<unsigned char> &bytes) const {
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                 sizeof to) < 0)
        throw std::runtime_error(std::string("sendto failed: ") + std::strerror(errno));
}

void udp_socket::send_to_port(uint16_t port, const std::vector<unsigned char> &bytes) const {
    send_to(loopback("127.0.0.1", port), bytes);
}

fake_daemon::fake_daemon(const mervane_test::TestRoot &root, std::optional<pid_t> pid) {
    set_lockd_port(socket_.port());
    if (pid)
        write_pid_file(root, std::to_string(*pid) + "\n");
}

fake_daemon::~fake_daemon() { ::unsetenv("MERVANE_TEST_LOCKD_PORT"); }

// Datagrams of other types are consumed and lost, so a test expecting several types must ask for
// them in arrival order.
std::optional<datagram> fake_daemon::receive_type(int32_t type, int timeout_ms) const {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const long long left = timeout_ms - elapsed_ms(start);
        std::optional<datagram> d = receive(static_cast<int>(std::max(left, 0LL)));
        if (!d || d->msg().type == type)
            return d;
    }
}

// Returns the next datagram that isn't a resend. Only the one received just before counts: A, A,
// B, A yields A, B, A. Bytes, source address and port must all match, and types outside the three
// listed are returned even when repeated.
std::optional<datagram> fake_daemon::receive(int timeout_ms) const {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const long long left = timeout_ms - elapsed_ms(start);
        std::optional<datagram> d = socket_.receive(static_cast<int>(std::max(left, 0LL)));
        if (!d)
            return d;
        const int32_t type = d->msg().type;
        const bool repeatable = type == mervane::LOCKD_READ_LOCK ||
                                type == mervane::LOCKD_WRITE_LOCK ||
                                type == mervane::LOCKD_LOCKED_BY;
        const bool repeat = repeatable && last_ && last_->bytes == d->bytes &&
                            last_->from.sin_port == d->from.sin_port &&
                            last_->from.sin_addr.s_addr == d->from.sin_addr.s_addr;
        // Remembered across calls, so a resend arriving after its original was returned is still
        // dropped.
        last_ = d;
        if (!repeat)
            return d;
    }
}

void write_pid_file(const mervane_test::TestRoot &root, const std::string &content, mode_t mode) {
    const std::string path = root.pid_file();
    ::unlink(path.c_str());
    mervane_test::write_file(path, content, mode);
    ::chmod(path.c_str(), mode); // not narrowed by the umask
}

// Runs fn in a forked child and returns its string; empty means success. Changes fn makes to
// memory stay in the child. The parent drains the pipe before waiting, since a result larger than
// the pipe's buffer would otherwise block the child in write.
std::string in_child(const std::function<std::string()> &fn, int timeout_seconds) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return "pipe failed";
    pid_t pid = ::fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        std::string result;
        try {
            result = fn();
        } catch (const std::exception &e) {
            result = std::string("exception: ") + e.what();
        }
        size_t done = 0;
        while (done < result.size()) {
            ssize_t n = ::write(fds[1], result.data() + done, result.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::_exit(result.empty() ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    const auto start = std::chrono::steady_clock::now();
    pollfd p{fds[0], POLLIN, 0};
    for (;;) {
        const long long left = timeout_seconds * 1000LL - elapsed_ms(start);
        if (left <= 0)
            break;
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        // End of file comes only when every copy of the write end is closed, so a process forked
        // by fn and still running delays it.
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // Reading and waiting share one timeout, but the wait gets at least a second: with 5 seconds
    // allowed and 5 spent, 0 becomes 1.
    const long long left = timeout_seconds - elapsed_ms(start) / 1000;
    int status = mervane_test::wait_child(pid, static_cast<int>(std::max(left, 1LL)));
    if (status < 0)
        return text + "[child died by a signal or timed out]";
    if (status != 0 && text.empty())
        return "[child exited with " + std::to_string(status) + "]";
    return text;
}

// fn works on the child's copy of this object, and its exceptions are swallowed, so a failure
// shows only through what fn did or did not signal.
helper_process::helper_process(const std::function<void(helper_process &)> &fn) {
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        try {
            fn(*this);
        } catch (...) {
        }
        ::_exit(0);
    }
}

helper_process::~helper_process() {
    if (pid_ > 0) {
        // Released before joining, so a child blocked in wait_release() can finish.
        release();
        join(10);
    }
}

void helper_process::kill_now() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        join(10);
    }
}

int helper_process::join(int timeout_seconds) {
    if (pid_ <= 0)
        return -1;
    int status = mervane_test::wait_child(pid_, timeout_seconds);
    // Cleared whatever the outcome, so a second join returns -1 and the destructor does nothing
    // more.
    pid_ = -1;
    return status;
}

record_lock_holder::record_lock_holder(const std::string &path, off_t start, off_t len)
    : helper_([path, start, len](helper_process &self) {
          int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
          struct flock fl {};
          fl.l_type = F_WRLCK;
          fl.l_whence = SEEK_SET;
          fl.l_start = start;
          fl.l_len = len;
          // F_SETLK doesn't wait: if another process holds a conflicting lock, the child leaves
          // without posting ready. On success the descriptor stays open, as closing it would drop
          // the lock.
          if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0)
              return;
          self.post_ready();
          self.wait_release();
      }) {
    ok_ = helper_.wait_ready();
}

// The child is reaped before returning; as a zombie its pid would still count as existing.
pid_t dead_pid() {
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

std::vector<pid_t> slot_words(const std::string &lock_file) {
    const std::string bytes = mervane_test::read_file(lock_file);
    // A trailing partial word is ignored: 10 bytes give 2 words.
    std::vector<pid_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

void write_slot_words(const std::string &lock_file, const std::vector<pid_t> &words) {
    mervane_test::write_file(
        lock_file,
        std::string_view(reinterpret_cast<const char *>(words.data()), words.size() * 4));
}

// Returns 0 when the file can't be opened or nothing conflicts. F_GETLK never reports the caller's
// own locks, and closing the descriptor drops any the caller has on this file, so ask from a
// process that holds none.
pid_t record_lock_owner(const std::string &path, off_t start, off_t len) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    pid_t owner = 0;
    if (::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
        owner = fl.l_pid;
    ::close(fd);
    return owner;
}

uint16_t free_udp_port() { return mervane_test::free_udp_port(); }

} // namespace lockd_test
