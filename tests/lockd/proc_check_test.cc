// What the daemon learns from /proc: which process holds a sending socket,
// and whether a process still runs.
#include "proc_check.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tarvold::process_start_time;
using tarvold::sender_check;
using tarvold::sender_owns_socket;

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

} // namespace
