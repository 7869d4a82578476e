/*
 * Gives each test a private directory tree, exported through the environment, and the file, loop
 * device, child process and pipe helpers that tests build on. A TestRoot has to exist before paths
 * below it are used, and its destructor deletes the tree. Children are waited for by polling
 * against a deadline and killed when it passes, so a hung child costs a bounded time. The root,
 * the file writer and the pipe throw std::runtime_error on failure, while the loop device, port
 * and child helpers report it by an empty path, 0 or -1.
 */
#include "mervane_test.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/loop.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>

namespace mervane_test {

namespace {

// Whether every user may pass through the folder and each one above it.
bool every_user_may_enter(const std::string &folder) {
    std::filesystem::path p = std::filesystem::absolute(folder);
    for (;;) {
        struct stat st {};
        // The search bit for others is what lets an unrelated user pass through a directory. A
        // folder that cannot be examined counts as closed.
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return false;
        // The filesystem root is tested too before the loop ends: for /a/b the folders checked are
        // /a/b, /a and /.
        if (p == p.root_path())
            return true;
        p = p.parent_path();
    }
}

// Where the test roots are made: $TMPDIR, or /tmp.  Tests run some steps as
// another user (nobody), who must reach the root: a TMPDIR below a folder
// of mode 0700 (a home directory, a mktemp -d folder) would fail them, so
// the roots then go to /tmp.
std::string test_root_base() {
    const char *tmp = std::getenv("TMPDIR");
    const std::string chosen = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    // When neither folder is open to every user, the chosen one stays.
    if (chosen != "/tmp" && !every_user_may_enter(chosen) && every_user_may_enter("/tmp"))
        return "/tmp";
    return chosen;
}

} // namespace

TestRoot::TestRoot() {
    std::string tmpl = test_root_base() + "/mervane-test-XXXXXX";
    // mkdtemp fills in the six X characters in the string's own buffer, so tmpl holds the real
    // name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    for (const char *sub : {"/etc/opt/Pandrel", "/var/tmp", "/usr/sbin", "/usr/cluster/lib"})
        std::filesystem::create_directories(dir_ + sub);
    ::setenv("MERVANE_TEST_ROOT", dir_.c_str(), 1);
}

TestRoot::~TestRoot() {
    ::unsetenv("MERVANE_TEST_ROOT");
    // With an error_code, filesystem errors do not throw; an exception leaving a destructor would
    // end the process.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void TestRoot::set_location(std::string_view store) const { write_file(location_file(), store); }

// Only records the path in the location file; nothing is created at the store path itself.
std::string TestRoot::make_store(std::string_view name) const {
    std::string store = dir_ + "/" + std::string(name);
    set_location(store);
    return store;
}

// A size of 5000 gives (5000 + 4095) / 4096 = 2 pages, so 8192 bytes; an exact multiple of 4096
// stays as it is.
loop_device::loop_device(const std::string &backing, size_t size) {
    if (backing.empty() || ::geteuid() != 0)
        return;
    // A device holds whole sectors: the size rounded up to a page.
    write_file(backing, std::string((size + 4095) / 4096 * 4096, '\0'), 0600);
    const int file = ::open(backing.c_str(), O_RDWR | O_CLOEXEC);
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    // Another process may take the same free number first: try again.
    for (int attempt = 0; file >= 0 && control >= 0 && attempt < 20 && path_.empty(); ++attempt) {
        const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0)
            break;
        const std::string dev = "/dev/loop" + std::to_string(n);
        const int loop = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
        // fd_ and path_ are set together, only once the file is attached: the path ends the loop,
        // and the descriptor tells the destructor that there is a device to detach.
        if (loop >= 0 && ::ioctl(loop, LOOP_SET_FD, file) == 0) {
            fd_ = loop;
            path_ = dev;
        } else if (loop >= 0) {
            ::close(loop);
        }
    }
    // The kernel keeps its own reference to an attached backing file, so this descriptor is no
    // longer needed.
    if (file >= 0)
        ::close(file);
    if (control >= 0)
        ::close(control);
}

loop_device::~loop_device() {
    if (fd_ >= 0) {
        (void)::ioctl(fd_, LOOP_CLR_FD, 0);
        ::close(fd_);
    }
}

void write_file(const std::string &path, std::string_view content, mode_t mode) {
    // The mode counts only when this call creates the file, and the umask still narrows it; an
    // existing file keeps its permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    size_t done = 0;
    // write may take only part of the data, so each round resumes at done. Empty content skips the
    // loop and leaves an empty file.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("short write to " + path);
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// A file that cannot be opened reads as an empty string, just like an empty one; code that polls
// for a file not yet written relies on this.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool file_exists(const std::string &path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as existing; file_size
    // follows them.
    return ::lstat(path.c_str(), &st) == 0;
}

off_t file_size(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

int open_fd_count() {
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        (void)entry, ++n;
    return n - 1; // the iterator's own descriptor
}

int wait_child(pid_t pid, int timeout_seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // An interrupted call is simply polled again. Other errors, such as ECHILD for a child
        // already reaped, would not go away by waiting.
        if (r < 0 && errno != EINTR)
            return -1;
        // A killed child is still reaped, so that no zombie stays behind.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int run_in_child(const std::function<int()> &fn, int timeout_seconds) {
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int rc = 99;
        // An exception must not leave this block, or the child would go on running its copy of the
        // parent's tests. _exit likewise skips the exit handlers and stdio buffers inherited from
        // the parent.
        try {
            // Only the low eight bits of the result reach the parent: 256 arrives as 0.
            rc = fn();
        } catch (...) {
            rc = 98;
        }
        ::_exit(rc);
    }
    return wait_child(pid, timeout_seconds);
}

// Construct it before the fork, so that both processes share the pipe. Each keeps both ends open,
// so the death of the other side shows as a timeout and not as end of file.
Signal::Signal() {
    if (::pipe2(fds_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
}

Signal::~Signal() {
    ::close(fds_[0]);
    ::close(fds_[1]);
}

void Signal::post(char c) {
    while (::write(fds_[1], &c, 1) < 0 && errno == EINTR) {
    }
}

char Signal::wait(int timeout_ms) {
    pollfd p{fds_[0], POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    // Timeout and poll error both give 0, so a posted byte has to be nonzero to be told apart.
    if (r <= 0)
        return 0;
    char c = 0;
    return ::read(fds_[0], &c, 1) == 1 ? c : 0;
}

uint16_t free_udp_port() {
    // The ephemeral range starts at its first number (32768 by default).
    unsigned low = 32768, high = 60999;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range)
        range >> low >> high;
    // With a low end of 32768 the ports drawn are 10000 to 32767. A low end of 11000 or less
    // leaves too little room, and the result is 0.
    const unsigned first = 10000, last = low > first + 1000 ? low - 1 : 0;
    if (last == 0)
        return 0;
    // Mixing the process id with the clock makes it unlikely that tests running in parallel try
    // the same ports in the same order.
    std::mt19937 pick(
        static_cast<unsigned>(::getpid()) ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<unsigned> ports(first, last);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto port = static_cast<uint16_t>(ports(pick));
        a.sin_port = htons(port);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(fd);
        if (bound)
            return port;
    }
    return 0;
}

} // namespace mervane_test
