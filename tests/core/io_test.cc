// The system-call loops of codec/cfg_io.h that the library, tarvold and the
// command share: a read to the end against a plain read of the whole file
// (regular files, pipes, devices; limits; signals and short reads between),
// whole writes through a pipe smaller than the write, positioned reads, and
// cleanup calls that leave the failure's errno.
#include "codec/cfg_io.h"
#include "mervane_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using mervane::errno_kept;
using mervane::keeping_errno;
using mervane::pread_whole;
using mervane::read_to_end;
using mervane::write_whole;
using mervane_test::TestRoot;

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(gen());
    return bytes;
}

// A SIGUSR1 handler installed without SA_RESTART for the life of the
// object: a blocked read or write it reaches fails with EINTR.
class interrupting_signal {
  public:
    interrupting_signal() {
        struct sigaction sa {};
        sa.sa_handler = [](int) { ++delivered; };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGUSR1, &sa, &old_);
    }
    interrupting_signal(const interrupting_signal &) = delete;
    interrupting_signal &operator=(const interrupting_signal &) = delete;
    ~interrupting_signal() { ::sigaction(SIGUSR1, &old_, nullptr); }
    static inline std::atomic<int> delivered{0};

  private:
    struct sigaction old_ {};
};

class pipe_pair {
  public:
    pipe_pair() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
    pipe_pair(const pipe_pair &) = delete;
    pipe_pair &operator=(const pipe_pair &) = delete;
    ~pipe_pair() {
        close_read();
        close_write();
    }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() { close_end(0); }
    void close_write() { close_end(1); }

  private:
    void close_end(int i) {
        if (fds_[i] >= 0)
            ::close(fds_[i]);
        fds_[i] = -1;
    }
    int fds_[2] = {-1, -1};
};

// Sends SIGUSR1 to `thread` every few milliseconds until stopped: whatever
// call it blocks in meanwhile is interrupted again and again.
class signal_storm {
  public:
    explicit signal_storm(pthread_t thread)
        : sender_([this, thread] {
              while (!stop_) {
                  ::pthread_kill(thread, SIGUSR1);
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    signal_storm(const signal_storm &) = delete;
    signal_storm &operator=(const signal_storm &) = delete;
    ~signal_storm() {
        stop_ = true;
        sender_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread sender_;
};

// ---------------------------------------------------------------------------
// read_to_end
// ---------------------------------------------------------------------------

struct read_case {
    mervane_test::source_site at;
    size_t size;   // of the file
    size_t limit;  // std::string::npos: none
    size_t before; // bytes already in the text
};

TEST(ReadToEnd, GivesWhatAPlainReadOfTheFileGives) {
    constexpr size_t none = std::string::npos;
    // clang-format off
    const std::vector<read_case> cases{
        {MERVANE_HERE, 0, none, 0},          {MERVANE_HERE, 1, none, 0},
        {MERVANE_HERE, 4095, none, 3},       {MERVANE_HERE, 65535, none, 0},
        {MERVANE_HERE, 65536, none, 0},      {MERVANE_HERE, 65537, none, 5},
        {MERVANE_HERE, 300000, none, 0},     {MERVANE_HERE, 300000, 0, 0},
        {MERVANE_HERE, 300000, 1, 0},        {MERVANE_HERE, 300000, 65536, 0},
        {MERVANE_HERE, 300000, 65537, 0},    {MERVANE_HERE, 300000, 200000, 7},
        {MERVANE_HERE, 300000, 300000, 0},   {MERVANE_HERE, 300000, 300001, 0},
        {MERVANE_HERE, 100, 4, 10},          {MERVANE_HERE, 65536, 65537, 0},
    };
    // clang-format on
    TestRoot root;
    for (const read_case &c : cases) {
        mervane_test::mismatches m;
        const std::string path = root.path("/file");
        mervane_test::write_file(path, random_bytes(c.size, static_cast<unsigned>(c.size)));
        const std::string whole = mervane_test::read_file(path);
        const std::string prefix(c.before, 'p');
        // What the limited read must give: the prefix, then the file's
        // first bytes up to the limit (a prefix past the limit stays whole).
        std::string expected = prefix + whole;
        if (c.limit != std::string::npos)
            expected.resize(std::max(c.before, std::min(expected.size(), c.limit)));

        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::string text = prefix;
        m.that("read", read_to_end(fd, text, c.limit));
        m.eq("size", text.size(), expected.size()).that("bytes", text == expected);
        // The offset stands after what was read: a second read, unlimited,
        // gives the rest, and both together the whole file.
        std::string rest;
        m.that("second read", read_to_end(fd, rest));
        m.that("both reads give the file", text.substr(c.before) + rest == whole);
        ::close(fd);
        mervane_test::expect_at(
            c.at, "size " + std::to_string(c.size) + " limit " + std::to_string(c.limit),
            m.result());
    }
}

TEST(ReadToEnd, ReadsDevicesToTheirEndOrTheLimit) {
    const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    ASSERT_GE(null, 0);
    std::string zeros;
    EXPECT_TRUE(read_to_end(zero, zeros, 200001));
    EXPECT_EQ(zeros, std::string(200001, '\0'));
    std::string nothing = "kept";
    EXPECT_TRUE(read_to_end(null, nothing));
    EXPECT_EQ(nothing, "kept");
    ::close(zero);
    ::close(null);
}

TEST(ReadToEnd, AFailedReadKeepsWhatCameAndItsErrno) {
    TestRoot root;
    const std::string path = root.path("/file");
    mervane_test::write_file(path, "contents");
    const struct {
        const char *name;
        int fd;
        int error;
    } cases[] = {
        {"write-only descriptor", ::open(path.c_str(), O_WRONLY | O_CLOEXEC), EBADF},
        {"directory", ::open(root.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), EISDIR},
        {"closed descriptor", -1, EBADF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "before";
        errno = 0;
        EXPECT_FALSE(read_to_end(c.fd, text));
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(text, "before");
        if (c.fd >= 0)
            ::close(c.fd);
    }
}

// A pipe whose writer sends its bytes in pieces while the reader is
// interrupted by signals again and again: every byte arrives, in order.
TEST(ReadToEnd, ResumesAfterSignalsAndShortReads) {
    interrupting_signal handler;
    pipe_pair p;
    const std::string sent = random_bytes(500000, 7);
    std::string got;
    bool ok = false;
    int error = 0;
    std::atomic<bool> started{false};
    // A reader that gives up closes its end: the writer then stops (EPIPE)
    // instead of waiting for ever on a full pipe.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    std::thread reader([&] {
        started = true;
        ok = read_to_end(p.read_end(), got);
        error = errno;
        p.close_read();
    });
    while (!started)
        std::this_thread::yield();
    const int before = interrupting_signal::delivered;
    {
        signal_storm storm(reader.native_handle());
        for (size_t at = 0; at < sent.size(); at += 10007) {
            if (!write_whole(p.write_end(), std::string_view(sent).substr(at, 10007))) {
                ADD_FAILURE() << "write: " << std::strerror(errno);
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        // Signals while the reader waits for the end.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    p.close_write();
    reader.join();
    ::sigaction(SIGPIPE, &old, nullptr);
    EXPECT_TRUE(ok) << std::strerror(error);
    EXPECT_GT(interrupting_signal::delivered - before, 0);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

// ---------------------------------------------------------------------------
// write_whole, pread_whole
// ---------------------------------------------------------------------------

// A write far larger than the pipe holds, interrupted by signals: the pipe
// takes it in short pieces, and every byte comes out as a plain read gets it.
TEST(WriteWhole, EveryByteArrivesThroughAPipeSmallerThanTheWrite) {
    interrupting_signal handler;
    pipe_pair p;
    (void)::fcntl(p.write_end(), F_SETPIPE_SZ, 4096);
    const std::string sent = random_bytes(1 << 20, 11);
    std::string got;
    std::thread reader([&] {
        char buf[1000];
        for (;;) {
            const ssize_t n = ::read(p.read_end(), buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            got.append(buf, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    bool ok = false;
    {
        signal_storm storm(::pthread_self());
        ok = write_whole(p.write_end(), sent);
    }
    p.close_write();
    reader.join();
    EXPECT_TRUE(ok) << std::strerror(errno);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

TEST(WriteWhole, AWriteNobodyReadsFailsWithEPIPE) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    pipe_pair p;
    p.close_read();
    errno = 0;
    EXPECT_FALSE(write_whole(p.write_end(), "lost"));
    EXPECT_EQ(errno, EPIPE);
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(PreadWhole, GivesTheBytesAtAnOffsetUpToTheEnd) {
    TestRoot root;
    const std::string path = root.path("/file");
    const std::string bytes = random_bytes(100000, 3);
    mervane_test::write_file(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const struct {
        off_t at;
        size_t size;
    } cases[] = {{0, 100000}, {1, 99999}, {4096, 70000}, {99990, 100}, {100000, 10}, {200000, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE("at " + std::to_string(c.at) + " size " + std::to_string(c.size));
        std::string buf(c.size, '\0');
        const ssize_t n = pread_whole(fd, buf.data(), buf.size(), c.at);
        const std::string expected =
            static_cast<size_t>(c.at) < bytes.size() ? bytes.substr(c.at, c.size) : std::string();
        ASSERT_EQ(n, static_cast<ssize_t>(expected.size()));
        EXPECT_TRUE(buf.substr(0, expected.size()) == expected);
    }
    ::close(fd);
}

// ---------------------------------------------------------------------------
// Cleanup calls that keep errno
// ---------------------------------------------------------------------------

TEST(KeepingErrno, ACleanupLeavesTheFailuresErrno) {
    errno = ENOSPC;
    EXPECT_EQ(keeping_errno([] { return ::close(-1); }), -1); // sets EBADF
    EXPECT_EQ(errno, ENOSPC);

    errno = EIO;
    keeping_errno([] { errno = EACCES; });
    EXPECT_EQ(errno, EIO);

    errno = ENOLCK;
    {
        const errno_kept kept;
        errno = EBADF;
        (void)::unlink("/nonexistent/of/this/test");
    }
    EXPECT_EQ(errno, ENOLCK);
}

} // namespace
