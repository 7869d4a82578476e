// What /proc and the socket diagnostics tell about another process: which
// process holds a bound socket, who made it, and whether a process still
// runs.
#include "codec/cfg_proc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>
#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using mervane::process_start_time;
using mervane::sender_check;
using mervane::sender_owns_socket;
using mervane::udp_bound_socket;

// A UDP socket bound as the library's client binds it (any address, a port
// of the system's choosing), and the address its datagrams come from.
struct client_socket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    client_socket() {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any);
        socklen_t len = sizeof from;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&from), &len);
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~client_socket() { ::close(fd); }
};

// A child that sleeps until killed.
pid_t sleeper() {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::pause();
        ::_exit(0);
    }
    return pid;
}

TEST(SenderCheck, OnlyTheHoldingProcessIsGenuine) {
    const pid_t other = sleeper(); // before the socket, so it holds no copy
    client_socket s;
    EXPECT_TRUE(sender_owns_socket(::getpid(), s.from));
    EXPECT_FALSE(sender_owns_socket(other, s.from));
    sockaddr_in unbound = s.from;
    unbound.sin_port = htons(static_cast<uint16_t>(ntohs(s.from.sin_port) ^ 1));
    EXPECT_FALSE(sender_owns_socket(::getpid(), unbound));

    sender_check check;
    for (int round = 0; round < 2; ++round) { // found, then remembered
        auto mine = check.check(::getpid(), s.from);
        EXPECT_TRUE(mine.genuine) << round;
        EXPECT_EQ(mine.start_time, process_start_time(::getpid()));
        // The address is remembered for this pid only.
        auto spoof = check.check(other, s.from);
        EXPECT_FALSE(spoof.genuine) << round;
        EXPECT_NE(spoof.start_time, 0u);
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

TEST(SenderCheck, ClosedSocketIsForgotten) {
    sender_check check;
    sockaddr_in from{};
    {
        client_socket s;
        from = s.from;
        ASSERT_TRUE(check.check(::getpid(), from).genuine);
    }
    // The port is free again: whoever binds it next, this process no
    // longer holds it.
    EXPECT_FALSE(check.check(::getpid(), from).genuine);
}

TEST(ProcessStartTime, EndedAndZombieProcessesReadAsGone) {
    const pid_t child = sleeper();
    EXPECT_NE(process_start_time(child), 0u);
    ::kill(child, SIGKILL);
    // Not reaped yet: a zombie has ended.
    for (int i = 0; i < 200 && process_start_time(child) != 0; ++i)
        ::usleep(5000);
    EXPECT_EQ(process_start_time(child), 0u);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(process_start_time(child), 0u);
    EXPECT_EQ(process_start_time(0), 0u);
    EXPECT_EQ(process_start_time(-1), 0u);
}

// Both sources of the socket table, while many other sockets come and go:
// the kernel hands /proc/net/udp out in pieces, and a table changed between
// two pieces skipped lines, so a genuine request was refused and its client
// waited for ever.
TEST(SenderCheck, SocketIsFoundWhileOtherSocketsComeAndGo) {
    // A table of many pieces: as many sockets as the descriptor limit
    // allows, up to 2000 (raised to its hard limit first).
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t room = files.rlim_cur > 200 ? files.rlim_cur - 100 : 100;
    client_socket mine;
    ASSERT_NE(mine.from.sin_port, 0);
    std::vector<std::unique_ptr<client_socket>> crowd;
    for (rlim_t i = 0; i < std::min<rlim_t>(2000, room); ++i)
        crowd.push_back(std::make_unique<client_socket>());
    struct source {
        const char *name;
        std::function<bool(std::vector<udp_bound_socket> &)> lookup;
    };
    const source sources[] = {
        {"socket diagnostics",
         [&](std::vector<udp_bound_socket> &found) {
             return mervane::udp_sockets_bound_by_diag(mine.from, found);
         }},
        {"/proc/net/udp",
         [&](std::vector<udp_bound_socket> &found) {
             found = mervane::udp_sockets_bound_by_proc(mine.from);
             return true;
         }},
    };
    for (const source &src : sources) {
        SCOPED_TRACE(src.name);
        std::vector<udp_bound_socket> inodes;
        if (!src.lookup(inodes)) {
            std::printf("the kernel offers no UDP socket diagnostics: %s not tested\n", src.name);
            continue;
        }
        ASSERT_EQ(inodes.size(), 1u);
        std::atomic<bool> stop{false};
        std::thread churn([&] {
            for (size_t i = 0; !stop; ++i)
                crowd[i % crowd.size()] = std::make_unique<client_socket>();
        });
        EXPECT_EQ(inodes.front().uid, ::geteuid());
        int missed = 0;
        for (int round = 0; round < 300; ++round) {
            std::vector<udp_bound_socket> found;
            // (A table changed between pieces can also repeat a line.)
            const bool seen =
                src.lookup(found) &&
                std::any_of(found.begin(), found.end(), [&](const udp_bound_socket &s) {
                    return s.inode == inodes.front().inode;
                });
            missed += seen ? 0 : 1;
        }
        stop = true;
        churn.join();
        EXPECT_EQ(missed, 0);
    }
    EXPECT_TRUE(sender_owns_socket(::getpid(), mine.from));
}

// Who made a socket, and whether another user's descriptors can be read:
// root sees the owner of a socket that user nobody bound; nobody cannot
// read root's descriptors (and is told so), and finds only the owner of
// the socket root holds.
TEST(SocketOwner, OwnerOfABoundSocketAndHiddenDescriptors) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to bind a socket as user nobody";
    constexpr uid_t kNobody = 65534;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    int done_fds[2];
    ASSERT_EQ(::pipe(done_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(1);
        client_socket mine;
        (void)!::write(pipe_fds[1], &mine.from, sizeof mine.from);
        char c;
        (void)!::read(done_fds[0], &c, 1);
        ::_exit(0);
    }
    sockaddr_in theirs{};
    ASSERT_EQ(::read(pipe_fds[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
    const std::vector<udp_bound_socket> found = mervane::udp_sockets_bound(theirs);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().uid, kNobody);
    bool readable = false;
    EXPECT_NE(mervane::process_socket_among(child, {found.front().inode}, &readable).inode, 0u);
    EXPECT_TRUE(readable);
    (void)!::write(done_fds[1], "x", 1);
    ::waitpid(child, nullptr, 0);

    client_socket root_socket;
    const pid_t me = ::getpid();
    const pid_t viewer = ::fork();
    if (viewer == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(1);
        const std::vector<udp_bound_socket> seen = mervane::udp_sockets_bound(root_socket.from);
        if (seen.size() != 1 || seen.front().uid != 0)
            ::_exit(2);
        bool can_read = true;
        const auto s = mervane::process_socket_among(me, {seen.front().inode}, &can_read);
        ::_exit(s.inode == 0 && !can_read ? 0 : 3);
    }
    int status = -1;
    ::waitpid(viewer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
