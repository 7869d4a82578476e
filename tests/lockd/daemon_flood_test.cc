// The real daemon under a flood of forged datagrams from four processes of
// another user (bounded in count, not in time): the lock holder keeps its
// lock through every forged unlock, a genuine client that resends its
// request gets the lock once the holder lets go, and the log stays bounded.
#include "lockd_support.h"
#include "lockd/cfg_lockd_proto.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace {

using lockd_test::datagram_bytes;
using lockd_test::helper_process;
using lockd_test::in_child;
using lockd_test::tarvold_process;
using lockd_test::udp_socket;
using mervane_test::TestRoot;

constexpr uid_t kNobody = 65534;

bool raw_lock(const udp_socket &sock, uint16_t port, int32_t type, int timeout_ms) {
    const auto start = std::chrono::steady_clock::now();
    while (lockd_test::elapsed_ms(start) < timeout_ms) {
        sock.send_to_port(port, datagram_bytes(type, ::getpid()));
        const auto answer = sock.receive(200);
        if (answer && answer->msg().type == mervane::LOCKD_GRANTED)
            return true;
    }
    return false;
}

// Sends `count` forged datagrams as fast as the socket takes them: lock
// requests and unlocks naming the given processes or random ids, and
// datagrams of a wrong size.
void flood(uint16_t port, const std::vector<pid_t> &victims, int count, unsigned seed) {
    udp_socket sock;
    (void)::fcntl(sock.fd(), F_SETFL, O_NONBLOCK); // a full queue drops, never blocks
    std::mt19937 random(seed);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
        const unsigned pick = random() % 8;
        const pid_t pid = pick < 5 ? victims[random() % victims.size()]
                                   : static_cast<pid_t>(random() % 4000000 + 2);
        std::vector<unsigned char> bytes = datagram_bytes(static_cast<int32_t>(random() % 6), pid);
        if (pick == 7)
            bytes.resize(random() % 20);
        (void)::sendto(sock.fd(), bytes.data(), bytes.size(), 0,
                       reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
}

TEST(DaemonFlood, GenuineClientsGetThroughForgedDatagrams) {
    constexpr int kFlooders = 4;
    constexpr int kPerFlooder = 25000;
    TestRoot root;
    const std::string store = root.make_store();
    mervane_test::write_file(store, "");
    tarvold_process daemon(root);
    ASSERT_TRUE(daemon.running()) << daemon.log();
    const uint16_t port = daemon.port();

    helper_process holder([&](helper_process &self) {
        const int fd = ::open(store.c_str(), O_RDWR | O_CLOEXEC);
        udp_socket sock;
        if (fd < 0 || !raw_lock(sock, port, mervane::LOCKD_WRITE_LOCK, 5000))
            return;
        self.post_ready();
        if (!self.wait_release())
            return;
        sock.send_to_port(port, datagram_bytes(mervane::LOCKD_UNLOCK, ::getpid()));
        self.wait_release();
    });
    ASSERT_TRUE(holder.wait_ready()) << daemon.log();
    helper_process waiter([&](helper_process &self) {
        const int fd = ::open(store.c_str(), O_RDWR | O_CLOEXEC);
        udp_socket sock;
        if (fd >= 0 && raw_lock(sock, port, mervane::LOCKD_WRITE_LOCK, 30000))
            self.post_ready();
        self.wait_release();
    });

    const std::vector<pid_t> victims = {holder.pid(), waiter.pid(), 1, daemon.pid()};
    // The flooders are forked from this thread alone: a child forked while
    // another thread holds an allocator's lock may never get it.
    std::vector<pid_t> flooders;
    for (int i = 0; i < kFlooders; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
                ::_exit(2);
            flood(port, victims, kPerFlooder, static_cast<unsigned>(i + 1));
            ::_exit(0);
        }
        flooders.push_back(pid);
    }
    for (const pid_t pid : flooders)
        EXPECT_EQ(mervane_test::wait_child(pid, 60), 0) << "flooder " << pid;

    // No forged unlock released the holder, no forged request was granted.
    EXPECT_FALSE(waiter.wait_ready(500)) << "the waiter got the lock beside the holder";
    holder.release();
    EXPECT_TRUE(waiter.wait_ready(10000)) << daemon.log().substr(0, 4000);
    EXPECT_EQ(::kill(daemon.pid(), 0), 0);
    // A genuine question is answered at once after the flood.
    EXPECT_EQ(in_child([&] {
                  const int fd = ::open(store.c_str(), O_RDONLY | O_CLOEXEC);
                  REQUIRE(fd >= 0);
                  udp_socket sock;
                  sock.send_to_port(port, datagram_bytes(mervane::LOCKD_LOCKED_BY, ::getpid()));
                  const auto answer = sock.receive(5000);
                  REQUIRE(answer);
                  REQUIRE(answer->msg().type == mervane::LOCKD_WRITE_LOCK);
                  return std::string();
              }),
              "");
    // The refusals are logged within the bound (20 a period, a count for the rest).
    const std::string log = daemon.log();
    long lines = 0;
    for (size_t at = log.find("refused request"); at != std::string::npos;
         at = log.find("refused request", at + 1))
        ++lines;
    EXPECT_LE(lines, 2 * 20) << log.substr(0, 4000);
    waiter.release();
    holder.release();
}

} // namespace
