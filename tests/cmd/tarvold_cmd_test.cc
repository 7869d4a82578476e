// End-to-end tests of starting the lock daemon as an administrator does:
// the test build tarvold_test (pid file below $MERVANE_TEST_ROOT, port from
// $MERVANE_TEST_LOCKD_PORT), detached, with its terminal output captured.
#include "cmd_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cmd_test {
namespace {

// The descriptor that run_tarvold leaves open across the exec when asked.
constexpr int kInheritedFd = 9;

// Runs tarvold_test with args, standard error into `err`; its exit status.
// With `inherit`, the daemon also inherits `err` open as kInheritedFd.
int run_tarvold(const std::vector<std::string> &args, const std::string &err,
                bool inherit = false) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        if (inherit)
            ::dup2(fd, kInheritedFd); // dup2 clears close-on-exec
        std::vector<char *> argv{const_cast<char *>(TARVOLD_CMD)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(TARVOLD_CMD, argv.data());
        ::_exit(127);
    }
    return mervane_test::wait_child(pid, 20);
}

// Detached, the daemon's output goes to the log; the administrator at the
// terminal must still learn why it did not start.
TEST(TarvoldStart, ADetachedStartThatFailsSaysWhyOnTheTerminal) {
    mervane_test::TestRoot root;
    const int port = mervane_test::free_udp_port();
    ASSERT_GT(port, 0);
    ::setenv("MERVANE_TEST_LOCKD_PORT", std::to_string(port).c_str(), 1);
    ASSERT_EQ(::mkdir(root.pid_file().c_str(), 0755), 0); // the pid file cannot be written

    const std::string err = root.path("/tarvold.err");
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"-f"}}) {
        SCOPED_TRACE(args.empty() ? "detached" : "-f");
        EXPECT_EQ(run_tarvold(args, err), 1);
        EXPECT_EQ(mervane_test::read_file(err),
                  "tarvold: cannot write " + root.pid_file() + ": Is a directory\n");
    }
    ::unsetenv("MERVANE_TEST_LOCKD_PORT");
}

// A detached daemon keeps none of the descriptors its starter left open
// (it would hold the starter's files and pipes for the life of the host),
// and still serves: it answers a holder question.
TEST(TarvoldStart, ADetachedDaemonClosesWhatItInherited) {
    mervane_test::TestRoot root;
    const int port = mervane_test::free_udp_port();
    ASSERT_GT(port, 0);
    ::setenv("MERVANE_TEST_LOCKD_PORT", std::to_string(port).c_str(), 1);
    const std::string err = root.path("/tarvold.err");
    ASSERT_EQ(run_tarvold({}, err, true), 0);
    const pid_t daemon =
        static_cast<pid_t>(std::atol(mervane_test::read_file(root.pid_file()).c_str()));
    ASSERT_GT(daemon, 0);
    const std::string fd_dir = "/proc/" + std::to_string(daemon) + "/fd/";
    struct stat st {};
    EXPECT_EQ(::stat((fd_dir + "0").c_str(), &st), 0); // standard descriptors stay
    errno = 0;
    EXPECT_NE(::lstat((fd_dir + std::to_string(kInheritedFd)).c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);

    // Still the daemon: a lock question over its port gets an answer.
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int32_t question[3] = {4 /* locked-by */, static_cast<int32_t>(::getpid()), 0};
    ASSERT_EQ(
        ::sendto(sock, question, sizeof question, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
        static_cast<ssize_t>(sizeof question));
    timeval limit{5, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int32_t answer[3] = {};
    EXPECT_EQ(::recv(sock, answer, sizeof answer, 0), static_cast<ssize_t>(sizeof answer));
    ::close(sock);

    // Stopped, it removes its pid file (it is no child of ours to wait for).
    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    for (int i = 0; i < 500 && ::access(root.pid_file().c_str(), F_OK) == 0; ++i)
        ::usleep(10000);
    EXPECT_NE(::access(root.pid_file().c_str(), F_OK), 0);
    ::unsetenv("MERVANE_TEST_LOCKD_PORT");
}

} // namespace
} // namespace cmd_test
