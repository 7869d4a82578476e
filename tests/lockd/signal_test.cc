// A request without an answer and a wait that a signal ends.  A datagram
// dropped on the way (a full receive queue) must not leave the client
// waiting for ever: the same request is sent again, at growing intervals
// of at most a second.  A signal whose handler lacks SA_RESTART ends the
// wait for a grant (cfg_lock gives 0 and EINTR), as it ends a wait for a
// record lock, and the request is withdrawn: the daemon is told what the
// process still holds; after a handler with SA_RESTART both waits go on.
#include "lockd_support.h"
#include "lockd/cfg_lockd.h"
#include "lock/cfg_lock.h"
#include "lockd/cfg_lockd_proto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using lockd_test::datagram;
using lockd_test::fake_daemon;
using lockd_test::in_child;
using mervane_test::TestRoot;
using clock_type = std::chrono::steady_clock;

class SignalTest : public ::testing::Test {
  protected:
    void SetUp() override { store_ = root_.make_store(); }

    TestRoot root_;
    std::string store_;
};

long long ms_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The requests that expect an answer, and what the client does with it.
struct resend_case {
    mervane_test::source_site at;
    const char *name;
    int32_t type;
    int32_t answer_type; // the daemon's answer
    std::function<std::string()> client;
};

TEST_F(SignalTest, UnansweredRequestIsSentAgainUntilAnswered) {
    const resend_case cases[] = {
        {MERVANE_HERE, "write lock", mervane::LOCKD_WRITE_LOCK, mervane::LOCKD_GRANTED,
         [] {
             cfg_handle *h = cfg_open(nullptr);
             REQUIRE(h != nullptr && cfg_lock(h, CFG_LOCK_WRITE) == 1);
             REQUIRE(mervane::cfg_lockd_client().uses_daemon == 1);
             ::_exit(0);
         }},
        {MERVANE_HERE, "read lock", mervane::LOCKD_READ_LOCK, mervane::LOCKD_GRANTED,
         [] {
             cfg_handle *h = cfg_open(nullptr);
             REQUIRE(h != nullptr && cfg_lock(h, CFG_LOCK_READ) == 1);
             REQUIRE(mervane::cfg_lockd_client().uses_daemon == 1);
             ::_exit(0);
         }},
        {MERVANE_HERE, "holder question", mervane::LOCKD_LOCKED_BY, mervane::LOCKD_WRITE_LOCK,
         [] {
             cfg_handle *h = cfg_open(nullptr);
             int mode = -1;
             pid_t holder = 0;
             REQUIRE(h != nullptr && cfg_get_lock(h, &mode, &holder) == 1);
             REQUIRE(mode == CFG_LOCK_WRITE && holder == 4242);
             ::_exit(0);
         }},
    };
    constexpr int kDropped = 4; // the first request and three repeats go unanswered
    auto check = [&](const resend_case &c) {
        mervane_test::mismatches m;
        fake_daemon fake(root_, ::getpid());
        std::string result;
        std::thread client([&] { result = in_child(c.client, 20); });
        std::vector<datagram> seen;
        std::vector<clock_type::time_point> when;
        for (int i = 0; i <= kDropped; ++i) {
            auto d = fake.receive_any(3000);
            if (!d)
                break;
            seen.push_back(*d);
            when.push_back(clock_type::now());
        }
        const bool resent = seen.size() == static_cast<size_t>(kDropped + 1);
        m.that("resent", resent).because(::testing::Message() << "the request was not sent again");
        if (!seen.empty())
            fake.reply(seen.back(), c.answer_type, 4242);
        client.join();
        if (!resent)
            return m.result();
        m.eq("result", result, "");
        for (const datagram &d : seen) {
            m.eq("d.bytes", d.bytes, seen.front().bytes)
                .because(::testing::Message() << "a repeat differs from the request");
            m.eq("d.from.sin_port", d.from.sin_port, seen.front().from.sin_port);
        }
        m.eq("seen.front().msg().type", seen.front().msg().type, c.type);
        // Not at once (a flood of repeats), never more than about a second
        // apart, and further apart as the wait goes on.
        const long long first_gap = ms_between(when[0], when[1]);
        m.ge("first_gap", first_gap, 80);
        for (size_t i = 1; i < when.size(); ++i)
            m.le("ms_between(when[i - 1], when[i])", ms_between(when[i - 1], when[i]), 1500)
                .because(::testing::Message() << "gap " << i);
        m.gt("ms_between(when[kDropped - 1], when[kDropped])",
             ms_between(when[kDropped - 1], when[kDropped]), first_gap);
        return m.result();
    };
    for (const resend_case &c : cases)
        mervane_test::expect_at(c.at, c.name, check(c));
}

// A repeat that arrives after the answer does not disturb the next
// request: its second answer (a repeat is answered again) is not taken for
// the answer of what the client asks next.
TEST_F(SignalTest, SecondAnswerOfARepeatIsNotTheNextAnswer) {
    fake_daemon fake(root_, ::getpid());
    std::string result;
    std::thread client([&] {
        result = in_child(
            [] {
                cfg_handle *h = cfg_open(nullptr);
                REQUIRE(h != nullptr && cfg_lock(h, CFG_LOCK_READ) == 1);
                cfg_unlock(h);
                cfg_handle *other = cfg_open(nullptr);
                int mode = -1;
                pid_t holder = 0;
                REQUIRE(cfg_get_lock(other, &mode, &holder) == 1);
                REQUIRE(mode == CFG_LOCK_READ && holder == 777);
                ::_exit(0);
            },
            20);
    });
    auto first = fake.receive_any();
    auto repeat = fake.receive_any();
    EXPECT_TRUE(first && repeat) << "the request was not sent again";
    if (first && repeat) {
        EXPECT_EQ(repeat->bytes, first->bytes);
        // Both are answered, as a daemon answers a repeat of a granted
        // request.
        fake.reply(*first, mervane::LOCKD_GRANTED, first->msg().pid);
        fake.reply(*repeat, mervane::LOCKD_GRANTED, first->msg().pid);
    } else if (first) {
        fake.reply(*first, mervane::LOCKD_GRANTED, first->msg().pid);
    }
    const std::optional<datagram> question = fake.receive_type(mervane::LOCKD_LOCKED_BY, 3000);
    EXPECT_TRUE(question);
    if (question)
        fake.reply(*question, mervane::LOCKD_READ_LOCK, 777);
    client.join();
    EXPECT_EQ(result, "");
}

// The same when the late grant comes after the question went out: the
// answer is the datagram after it, not the grant.
TEST_F(SignalTest, GrantArrivingAfterTheHolderQuestionIsNotItsAnswer) {
    fake_daemon fake(root_, ::getpid());
    std::string result;
    std::thread client([&] {
        result = in_child(
            [] {
                cfg_handle *h = cfg_open(nullptr);
                REQUIRE(h != nullptr);
                int mode = -1;
                pid_t holder = 0;
                REQUIRE(cfg_get_lock(h, &mode, &holder) == 1);
                REQUIRE(mode == CFG_LOCK_WRITE && holder == 777);
                ::_exit(0);
            },
            20);
    });
    const std::optional<datagram> question = fake.receive_type(mervane::LOCKD_LOCKED_BY, 3000);
    EXPECT_TRUE(question);
    if (question) {
        fake.reply(*question, mervane::LOCKD_GRANTED, question->msg().pid);
        fake.reply(*question, mervane::LOCKD_WRITE_LOCK, 777);
    }
    client.join();
    EXPECT_EQ(result, "");
}

void on_alarm(int) {}

// Arms a one-shot timer whose signal interrupts a wait (no SA_RESTART).
void alarm_in(int ms) {
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    ::sigaction(SIGALRM, &sa, nullptr);
    const itimerval t{{0, 0}, {ms / 1000, (ms % 1000) * 1000}};
    ::setitimer(ITIMER_REAL, &t, nullptr);
}

// The client's side of a case, run in the child.
using client_step = std::function<std::string(const std::string &store)>;

struct interrupt_case {
    mervane_test::source_site at;
    const char *name;
    // What the fake daemon answers: a grant, or nothing, for each lock
    // request in turn.
    std::vector<bool> grants;
    int32_t withdrawal;              // the datagram that withdraws the interrupted request
    bool hold_record_lock_elsewhere; // another process holds the store's record lock
    client_step client;
};

TEST_F(SignalTest, SignalEndsTheGrantWaitAndWithdrawsTheRequest) {
    // clang-format off
    const interrupt_case cases[] = {
        {MERVANE_HERE, "no other handle holds a lock: the withdrawal is an unlock",
         {false},
         mervane::LOCKD_UNLOCK,
         false,
         [](const std::string &store) {
             cfg_handle *h = cfg_open(nullptr);
             REQUIRE(h != nullptr && mervane::cfg_lockd_client().uses_daemon == 1);
             alarm_in(300);
             errno = 0;
             REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 0);
             REQUIRE(errno == EINTR);
             REQUIRE(mervane::cfg_lockd_client().uses_daemon == 1); // still a client of the daemon
             REQUIRE(mervane::cfg_rdlock(h) == 0);
             REQUIRE(in_child([&] {
                         REQUIRE(lockd_test::record_lock_owner(store, 0, 0) == 0);
                         return std::string();
                     }) == "");
             ::_exit(0);
         }},
        {MERVANE_HERE, "another handle reads: the withdrawal asks for the read lock again",
         {true, false, true},
         mervane::LOCKD_READ_LOCK,
         false,
         [](const std::string &store) {
             cfg_handle *reader = cfg_open(nullptr);
             cfg_handle *writer = cfg_open(nullptr);
             REQUIRE(reader != nullptr && writer != nullptr);
             REQUIRE(cfg_lock(reader, CFG_LOCK_READ) == 1);
             alarm_in(300);
             errno = 0;
             REQUIRE(cfg_lock(writer, CFG_LOCK_WRITE) == 0);
             REQUIRE(errno == EINTR);
             REQUIRE(mervane::cfg_rdlock(reader) == 1);
             REQUIRE(mervane::cfg_rdlock(writer) == 0);
             // The process still holds the read record lock: a writer of
             // another process would wait.
             REQUIRE(in_child([&] {
                         const int fd = ::open(store.c_str(), O_RDWR | O_CLOEXEC);
                         struct flock fl {};
                         fl.l_type = F_WRLCK;
                         fl.l_whence = SEEK_SET;
                         REQUIRE(fd >= 0 && ::fcntl(fd, F_GETLK, &fl) == 0);
                         REQUIRE(fl.l_type == F_RDLCK);
                         return std::string();
                     }) == "");
             ::_exit(0);
         }},
        {MERVANE_HERE, "granted, and the record lock under the grant interrupted: the grant goes back",
         {true},
         mervane::LOCKD_UNLOCK,
         true,
         [](const std::string &) {
             cfg_handle *h = cfg_open(nullptr);
             REQUIRE(h != nullptr);
             alarm_in(500);
             errno = 0;
             REQUIRE(cfg_lock(h, CFG_LOCK_WRITE) == 0);
             REQUIRE(errno == EINTR);
             REQUIRE(mervane::cfg_rdlock(h) == 0);
             ::_exit(0);
         }},
    };
    // clang-format on
    auto check = [&](const interrupt_case &c) {
        mervane_test::mismatches m;
        mervane_test::write_file(store_, "");
        std::unique_ptr<lockd_test::record_lock_holder> other;
        if (c.hold_record_lock_elsewhere) {
            other = std::make_unique<lockd_test::record_lock_holder>(store_, 0, 0);
            m.that("other->ok()", other->ok());
            if (m.failed())
                return m.result();
        }
        fake_daemon fake(root_, ::getpid());
        const std::string store = store_;
        std::string result;
        std::atomic<bool> done{false};
        std::thread client([&] {
            result = in_child([&] { return c.client(store); }, 20);
            done = true;
        });
        std::vector<int32_t> types;
        size_t lock_requests = 0;
        for (;;) {
            auto d = fake.receive(300);
            if (!d) {
                if (done)
                    break;
                continue;
            }
            const int32_t type = d->msg().type;
            types.push_back(type);
            if (type == mervane::LOCKD_READ_LOCK || type == mervane::LOCKD_WRITE_LOCK) {
                const bool grant = lock_requests < c.grants.size() && c.grants[lock_requests];
                ++lock_requests;
                if (grant)
                    fake.reply(*d, mervane::LOCKD_GRANTED, d->msg().pid);
            }
        }
        client.join();
        m.eq("result", result, "");
        m.that("not types.empty()", !(types.empty()));
        if (m.failed())
            return m.result();
        m.eq("types.back()", types.back(), c.withdrawal)
            .because(::testing::Message() << "the interrupted request was not withdrawn");
        m.eq("lock_requests", lock_requests, c.grants.size());
        return m.result();
    };
    for (const interrupt_case &c : cases)
        mervane_test::expect_at(c.at, c.name, check(c));
}

volatile sig_atomic_t handled_signals = 0;
void count_signal(int) { handled_signals = handled_signals + 1; }

// A handler installed with or without SA_RESTART, and a timer whose signal
// comes every 100 ms from 200 ms on, while another process holds the write
// lock for about a second: the wait for the lock answers the signal the
// same way whether it waits for a record lock or for the daemon's grant.
// Without SA_RESTART it ends with 0 and EINTR; with it the handler runs,
// the wait goes on, and the lock is had once the holder lets go.
TEST_F(SignalTest, AHandlerWithOrWithoutSaRestartEndsBothWaitsAlike) {
    struct restart_case {
        mervane_test::source_site at;
        const char *name;
        bool daemon;
        bool restart; // SA_RESTART
    };
    // clang-format off
    const std::vector<restart_case> cases{
        {MERVANE_HERE, "record lock, no SA_RESTART", false, false},
        {MERVANE_HERE, "record lock, SA_RESTART", false, true},
        {MERVANE_HERE, "daemon's grant, no SA_RESTART", true, false},
        {MERVANE_HERE, "daemon's grant, SA_RESTART", true, true},
    };
    // clang-format on
    auto check = [&](const restart_case &c) {
        mervane_test::mismatches m;
        TestRoot root;
        root.make_store();
        std::optional<lockd_test::tarvold_process> daemon;
        if (c.daemon) {
            daemon.emplace(root);
            m.that("daemon running", daemon->running());
            if (m.failed())
                return m.result();
        }
        lockd_test::helper_process holder([&](lockd_test::helper_process &self) {
            cfg_handle *h = cfg_open(nullptr);
            if (h == nullptr || cfg_lock(h, CFG_LOCK_WRITE) != 1 ||
                mervane::cfg_lockd_client().uses_daemon != c.daemon)
                return;
            self.post_ready();
            self.wait_release();
            cfg_unlock(h);
            cfg_close(h);
        });
        m.that("the holder locks", holder.wait_ready());
        if (m.failed())
            return m.result();
        std::string result;
        std::thread client([&] {
            result = in_child(
                [&] {
                    struct sigaction sa {};
                    sa.sa_handler = count_signal;
                    sa.sa_flags = c.restart ? SA_RESTART : 0;
                    REQUIRE(::sigaction(SIGALRM, &sa, nullptr) == 0);
                    cfg_handle *h = cfg_open(nullptr);
                    REQUIRE(h != nullptr && mervane::cfg_lockd_client().uses_daemon == c.daemon);
                    const itimerval every{{0, 100000}, {0, 200000}};
                    REQUIRE(::setitimer(ITIMER_REAL, &every, nullptr) == 0);
                    errno = 0;
                    const int locked = cfg_lock(h, CFG_LOCK_WRITE);
                    const int err = errno;
                    const itimerval off{};
                    ::setitimer(ITIMER_REAL, &off, nullptr);
                    if (c.restart) {
                        REQUIRE(locked == 1);
                        REQUIRE(handled_signals >= 3); // the wait outlasted several
                        REQUIRE(mervane::cfg_lockd_client().uses_daemon == c.daemon);
                    } else {
                        REQUIRE(locked == 0 && err == EINTR);
                        REQUIRE(handled_signals >= 1);
                        REQUIRE(mervane::cfg_rdlock(h) == 0);
                    }
                    cfg_unlock(h);
                    cfg_close(h);
                    return std::string();
                },
                20);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        holder.release();
        client.join();
        m.eq("client", result, "")
            .because(::testing::Message() << (daemon ? daemon->log() : std::string()));
        return m.result();
    };
    for (const restart_case &c : cases)
        mervane_test::expect_at(c.at, c.name, check(c));
}

} // namespace
