// The lock daemon's grant policy: shared reads, exclusive writes, first
// come first served, conversions of a holder's lock, and releases.
#include "lock_table.h"
#include "mervane_test.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using tarvold::client;
using tarvold::lock_mode;
using tarvold::lock_table;

client proc(pid_t pid, unsigned long long start = 1) {
    client c;
    c.pid = pid;
    c.start_time = start;
    return c;
}

std::vector<pid_t> pids(const std::vector<client> &granted) {
    std::vector<pid_t> out;
    for (const client &c : granted)
        out.push_back(c.pid);
    return out;
}

using P = std::vector<pid_t>;
constexpr auto R = lock_mode::read;
constexpr auto W = lock_mode::write;

TEST(LockTable, ReadersShareTheWriterWaitsForAll) {
    lock_table t;
    EXPECT_EQ(pids(t.request(proc(1), R)), P{1});
    EXPECT_EQ(pids(t.request(proc(2), R)), P{2});
    EXPECT_EQ(pids(t.request(proc(3), W)), P{});
    EXPECT_EQ(pids(t.release(1)), P{});
    EXPECT_EQ(pids(t.release(2)), P{3});
    EXPECT_EQ(pids(t.request(proc(4), R)), P{});
    EXPECT_EQ(pids(t.request(proc(5), W)), P{});
    // Readers behind the writer come together once it leaves; the second
    // writer waits for them.
    EXPECT_EQ(pids(t.request(proc(6), R)), P{});
    EXPECT_EQ(pids(t.release(3)), P{4});
    EXPECT_EQ(pids(t.release(4)), P{5});
    EXPECT_EQ(pids(t.release(5)), P{6});
}

TEST(LockTable, NoWriterStarvesBehindReaders) {
    lock_table t;
    t.request(proc(1), R);
    EXPECT_EQ(pids(t.request(proc(2), W)), P{});
    // New readers queue behind the waiting writer, though the lock is
    // only read-locked.
    for (pid_t r = 10; r < 20; ++r)
        EXPECT_EQ(pids(t.request(proc(r), R)), P{}) << r;
    EXPECT_EQ(pids(t.release(1)), P{2});
    EXPECT_EQ(pids(t.release(2)), (P{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
}

TEST(LockTable, HolderConvertsItsLock) {
    struct conversion {
        mervane_test::source_site at;
        const char *name;
        std::vector<std::pair<pid_t, lock_mode>> before; // requests, in order
        pid_t who;
        lock_mode to;
        P granted;      // answered at once
        lock_mode held; // mode of `who` afterwards, when granted
    };
    // clang-format off
    const std::vector<conversion> cases = {
        {MERVANE_HERE, "sole reader upgrades", {{1, R}}, 1, W, P{1}, W},
        {MERVANE_HERE, "writer downgrades, waiting readers follow", {{1, W}, {2, R}, {3, R}}, 1, R,
         P{1, 2, 3}, R},
        {MERVANE_HERE, "writer asks again", {{1, W}, {2, R}}, 1, W, P{1}, W},
        {MERVANE_HERE, "reader asks again", {{1, R}, {2, R}}, 2, R, P{2}, R},
        {MERVANE_HERE, "reader upgrades while others read", {{1, R}, {2, R}}, 1, W, P{}, R},
    };
    // clang-format on
    auto check = [&](const conversion &c) {
        mervane_test::mismatches m;
        lock_table t;
        for (auto [pid, mode] : c.before)
            t.request(proc(pid), mode);
        m.eq("granted", pids(t.request(proc(c.who), c.to)), c.granted);
        for (const auto &h : t.holders()) {
            if (h.who.pid == c.who) {
                m.eq("mode held", h.mode, c.held);
            }
        }
        return m.result();
    };
    for (const conversion &c : cases)
        mervane_test::expect_at(c.at, c.name, check(c));
}

// Clients resend a request that has no answer yet: per process the latest
// request wins and a repeat is the same request.  Each case runs its
// requests in order, then one more, and checks what is granted at once, the
// table afterwards, and what a later release grants (a repeat must never be
// granted a second time).
TEST(LockTable, LatestRequestPerProcessWinsAndARepeatIsTheSame) {
    using entries = std::vector<std::pair<pid_t, lock_mode>>;
    struct request_case {
        mervane_test::source_site at;
        const char *name;
        entries before;
        pid_t who;
        lock_mode mode;
        P granted;
        entries holders;
        entries waiting;
        pid_t then_release; // 0: none
        P granted_after;
    };
    // clang-format off
    const std::vector<request_case> cases = {
        {MERVANE_HERE, "reader asks again", {{1, R}, {2, R}}, 1, R, P{1}, {{1, R}, {2, R}}, {}, 0, P{}},
        {MERVANE_HERE, "writer asks again", {{1, W}, {2, R}}, 1, W, P{1}, {{1, W}}, {{2, R}}, 1, P{2}},
        {MERVANE_HERE, "waiting writer repeats: keeps its place",
         {{1, R}, {2, W}, {3, W}}, 2, W, P{}, {{1, R}}, {{2, W}, {3, W}}, 1, P{2}},
        {MERVANE_HERE, "waiting reader repeats: keeps its place",
         {{1, W}, {2, R}, {3, W}}, 2, R, P{}, {{1, W}}, {{2, R}, {3, W}}, 1, P{2}},
        {MERVANE_HERE, "waiting upgrade repeats",
         {{1, R}, {2, R}, {3, W}, {1, W}}, 1, W, P{}, {{1, R}, {2, R}}, {{1, W}, {3, W}}, 2, P{1}},
        {MERVANE_HERE, "reader withdraws its upgrade",
         {{1, R}, {2, R}, {3, W}, {1, W}}, 1, R, P{1}, {{1, R}, {2, R}}, {{3, W}}, 2, P{}},
        {MERVANE_HERE, "withdrawn upgrade lets the readers behind it in",
         {{1, R}, {2, R}, {1, W}, {3, R}}, 1, R, P{1, 3}, {{1, R}, {2, R}, {3, R}}, {}, 0, P{}},
        {MERVANE_HERE, "waiting writer turns to read in its place",
         {{1, W}, {2, W}, {3, R}}, 2, R, P{}, {{1, W}}, {{2, R}, {3, R}}, 1, P{2, 3}},
        {MERVANE_HERE, "waiting writer at the head turns to read beside readers",
         {{1, R}, {2, W}, {3, R}}, 2, R, P{2, 3}, {{1, R}, {2, R}, {3, R}}, {}, 0, P{}},
        {MERVANE_HERE, "waiting reader turns to write in its place",
         {{1, W}, {2, R}, {3, R}}, 2, W, P{}, {{1, W}}, {{2, W}, {3, R}}, 1, P{2}},
        {MERVANE_HERE, "writer downgrades", {{1, W}, {2, R}}, 1, R, P{1, 2}, {{1, R}, {2, R}}, {}, 0, P{}},
        {MERVANE_HERE, "only reader upgrades at once", {{1, R}, {2, W}}, 1, W, P{1}, {{1, W}}, {{2, W}}, 1, P{2}},
        {MERVANE_HERE, "reader upgrades beside another", {{1, R}, {2, R}}, 1, W, P{}, {{1, R}, {2, R}},
         {{1, W}}, 2, P{1}},
    };
    // clang-format on
    auto table_of = [](const auto &list) {
        entries out;
        for (const auto &e : list)
            out.emplace_back(e.who.pid, e.mode);
        return out;
    };
    auto check = [&](const request_case &c) {
        mervane_test::mismatches m;
        lock_table t;
        for (auto [pid, mode] : c.before)
            t.request(proc(pid), mode);
        m.eq("pids(t.request(proc(c.who), c.mode))", pids(t.request(proc(c.who), c.mode)),
             c.granted);
        m.eq("table_of(t.holders())", table_of(t.holders()), c.holders);
        m.eq("table_of(t.waiting())", table_of(t.waiting()), c.waiting);
        if (c.then_release != 0) {
            m.eq("pids(t.release(c.then_release))", pids(t.release(c.then_release)),
                 c.granted_after);
        }
        return m.result();
    };
    for (const request_case &c : cases)
        mervane_test::expect_at(c.at, c.name, check(c));
}

// A request that must not wait (LOCKD_NO_QUEUE) against the plain request
// on a copy of the same table: granted exactly when the plain one is
// granted at once, then with the same grants and the same table; else not
// entered, the process keeping what it holds and no longer waiting.
TEST(LockTable, ARequestThatMustNotWaitIsGrantedAtOnceOrNotEntered) {
    using entries = std::vector<std::pair<pid_t, lock_mode>>;
    struct try_case {
        mervane_test::source_site at;
        const char *name;
        entries before;
        pid_t who;
        lock_mode mode;
        bool granted;
        std::string refused_table;    // describe() after a refusal
        unsigned long long start = 1; // the requester's start time
    };
    // clang-format off
    const std::vector<try_case> cases = {
        {MERVANE_HERE, "free, read", {}, 1, R, true, ""},
        {MERVANE_HERE, "free, write", {}, 1, W, true, ""},
        {MERVANE_HERE, "reader beside a reader", {{1, R}}, 2, R, true, ""},
        {MERVANE_HERE, "reader behind a waiting writer", {{1, R}, {2, W}}, 3, R, false,
         "read locked by 1; waiting: 2 (write)"},
        {MERVANE_HERE, "writer against a reader", {{1, R}}, 2, W, false, "read locked by 1; waiting: none"},
        {MERVANE_HERE, "reader against a writer", {{1, W}}, 2, R, false, "write locked by 1; waiting: none"},
        {MERVANE_HERE, "sole reader upgrades", {{1, R}, {2, W}}, 1, W, true, ""},
        {MERVANE_HERE, "reader upgrades beside another: keeps its read lock", {{1, R}, {2, R}}, 1, W,
         false, "read locked by 1 2; waiting: none"},
        {MERVANE_HERE, "writer downgrades, waiting readers follow", {{1, W}, {2, R}}, 1, R, true, ""},
        {MERVANE_HERE, "holder asks again", {{1, W}, {2, R}}, 1, W, true, ""},
        {MERVANE_HERE, "a waiting writer's try withdraws its wait, letting a reader in",
         {{1, R}, {2, W}, {3, R}}, 2, W, false, "read locked by 1 3; waiting: none"},
        {MERVANE_HERE, "a waiting reader's try", {{1, W}, {2, R}}, 2, R, false,
         "write locked by 1; waiting: none"},
        {MERVANE_HERE, "an earlier process of the same id is forgotten", {{1, W}}, 1, R, true, "", 2},
    };
    // clang-format on
    auto check = [&](const try_case &c) {
        mervane_test::mismatches m;
        lock_table t;
        for (auto [pid, mode] : c.before)
            t.request(proc(pid), mode);
        lock_table plain = t;
        lock_table tried = t;
        const client who = proc(c.who, c.start);
        const P by_plain = pids(plain.request(who, c.mode));
        const P by_try = pids(tried.try_request(who, c.mode));
        auto has = [&](const P &p) { return std::find(p.begin(), p.end(), c.who) != p.end(); };
        m.eq("granted", has(by_try), c.granted);
        m.eq("granted as the plain request is at once", has(by_try), has(by_plain));
        if (has(by_plain)) {
            m.eq("the same grants", by_try, by_plain);
            m.eq("the same table", tried.describe(), plain.describe());
        } else {
            m.eq("the table", tried.describe(), c.refused_table);
        }
        return m.result();
    };
    for (const try_case &c : cases)
        mervane_test::expect_at(c.at, c.name, check(c));
}

// The grant of a repeated request goes to where the latest request came
// from.
TEST(LockTable, RepeatTakesTheLatestAddress) {
    lock_table t;
    t.request(proc(1), W);
    client first = proc(2), second = proc(2);
    first.addr.sin_port = htons(1000);
    second.addr.sin_port = htons(2000);
    EXPECT_EQ(pids(t.request(first, R)), P{});
    EXPECT_EQ(pids(t.request(second, R)), P{});
    const auto granted = t.release(1);
    ASSERT_EQ(pids(granted), P{2});
    EXPECT_EQ(ntohs(granted.front().addr.sin_port), 2000);
}

TEST(LockTable, UpgradeGoesAheadOfEarlierWaiters) {
    lock_table t;
    t.request(proc(1), R);
    t.request(proc(2), R);
    EXPECT_EQ(pids(t.request(proc(3), W)), P{});
    EXPECT_EQ(pids(t.request(proc(1), W)), P{}); // waits for reader 2
    EXPECT_EQ(pids(t.release(2)), P{1});
    ASSERT_TRUE(t.holder());
    EXPECT_EQ(t.holder()->mode, W);
    EXPECT_EQ(pids(t.release(1)), P{3});
}

TEST(LockTable, ReleaseDropsHoldsAndWaitingRequests) {
    lock_table t;
    t.request(proc(1), W);
    t.request(proc(2), W);
    t.request(proc(3), R);
    EXPECT_EQ(pids(t.release(2)), P{}); // a waiter gives up
    EXPECT_FALSE(t.knows(2));
    EXPECT_EQ(pids(t.release(1)), P{3});
    EXPECT_EQ(pids(t.release(99)), P{}); // unknown: nothing happens
    EXPECT_EQ(pids(t.release(3)), P{});
    EXPECT_FALSE(t.holder());
}

TEST(LockTable, EndedProcessesAreReleased) {
    lock_table t;
    t.request(proc(1), W);
    t.request(proc(2), W);
    t.request(proc(3), R);
    t.request(proc(4), R);
    std::vector<pid_t> released;
    auto granted = t.release_if([](const client &c) { return c.pid == 1 || c.pid == 2; }, released);
    EXPECT_EQ(released, (P{1, 2}));
    EXPECT_EQ(pids(granted), (P{3, 4}));
}

TEST(LockTable, SameIdWithAnotherStartTimeIsANewProcess) {
    lock_table t;
    t.request(proc(1, 100), W);
    t.request(proc(2), W);
    // Process 1 ended and its id came back: its lock is gone, the waiting
    // writer gets it and the newcomer waits.
    EXPECT_EQ(pids(t.request(proc(1, 200), R)), P{2});
    ASSERT_TRUE(t.holder());
    EXPECT_EQ(t.holder()->who.pid, 2);
    EXPECT_EQ(pids(t.release(2)), P{1});
}

TEST(LockTable, HolderAndDescription) {
    lock_table t;
    EXPECT_FALSE(t.holder());
    EXPECT_EQ(t.describe(), "not locked; waiting: none");
    t.request(proc(7), R);
    t.request(proc(8), R);
    t.request(proc(9), W);
    ASSERT_TRUE(t.holder());
    EXPECT_EQ(t.holder()->who.pid, 7);
    EXPECT_EQ(t.holder()->mode, R);
    EXPECT_EQ(t.describe(), "read locked by 7 8; waiting: 9 (write)");
}

} // namespace
