// The guards' non-blocking and timed forms against a second process that
// holds the lock, and store::add's key against what entries() numbers.
#include "cxx_fixture.h"
#include "lock_holder.h"
#include "test_daemon.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/time.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

using holder = mervane_test::lock_holder;

enum class form { try_lock, timed_300ms, timed_5s, member_try_lock, member_try_lock_for_300ms };
enum class held { none, read, write, write_for_300ms };

struct LockCase {
    mervane_test::source_site at;
    const char *name;
    held other;
    bool write; // a write_lock, else a read_lock
    form how;
    bool owns;
    std::errc error;     // when it does not own the lock
    int waits_at_least;  // ms: a timed form waits its time out, or for the holder
    int waits_less_than; // ms, or 0: returns before this (a try never waits)
};

// clang-format off
const LockCase kLocks[] = {
    {MERVANE_HERE, "TryFree", held::none, true, form::try_lock, true, {}, 0, 0},
    {MERVANE_HERE, "TimedFree", held::none, true, form::timed_300ms, true, {}, 0, 0},
    {MERVANE_HERE, "TryReadBesideAReader", held::read, false, form::try_lock, true, {}, 0, 0},
    {MERVANE_HERE, "TimedReadBesideAReader", held::read, false, form::timed_300ms, true, {}, 0, 0},
    {MERVANE_HERE, "TryWriteAgainstAReader", held::read, true, form::try_lock, false,
     std::errc::resource_unavailable_try_again, 0, 250},
    {MERVANE_HERE, "TryReadAgainstAWriter", held::write, false, form::try_lock, false,
     std::errc::resource_unavailable_try_again, 0, 250},
    {MERVANE_HERE, "TryWriteAgainstAWriter", held::write, true, form::try_lock, false,
     std::errc::resource_unavailable_try_again, 0, 250},
    {MERVANE_HERE, "TimedWriteAgainstAReader", held::read, true, form::timed_300ms, false,
     std::errc::timed_out, 300, 0},
    {MERVANE_HERE, "TimedReadAgainstAWriter", held::write, false, form::timed_300ms, false,
     std::errc::timed_out, 300, 0},
    // A holder that lets go within the time: the timed form gets the lock.
    {MERVANE_HERE, "TimedWriteOutlastsAShortWriter", held::write_for_300ms, true, form::timed_5s,
     true, {}, 200, 0},
    {MERVANE_HERE, "TimedReadOutlastsAShortWriter", held::write_for_300ms, false, form::timed_5s,
     true, {}, 200, 0},
    // The members, on a guard whose try failed.
    {MERVANE_HERE, "MemberTryAgainstAWriter", held::write, true, form::member_try_lock, false,
     std::errc::resource_unavailable_try_again, 0, 250},
    {MERVANE_HERE, "MemberTryForAgainstAWriter", held::write, true,
     form::member_try_lock_for_300ms, false, std::errc::timed_out, 300, 0},
};
// clang-format on

[[maybe_unused]] void PrintTo(const LockCase &c, std::ostream *os) { *os << c.name; }

class CxxLockFormTest : public CxxStoreTest, public ::testing::WithParamInterface<LockCase> {};

// Takes the lock in the row's form and says whether it owns it and why not.
template <class Guard>
void take_in_form(mervane::store &s, form how, bool &owns, std::error_code &error) {
    std::optional<Guard> g;
    switch (how) {
    case form::try_lock:
        g.emplace(s, std::try_to_lock);
        break;
    case form::timed_300ms:
        g.emplace(s, 300ms);
        break;
    case form::timed_5s:
        g.emplace(s, std::chrono::seconds(5));
        break;
    case form::member_try_lock:
    case form::member_try_lock_for_300ms:
        // A guard whose try failed tries again through its member.
        g.emplace(s, std::try_to_lock);
        if (g->owns_lock()) {
            owns = true;
            return;
        }
        if (how == form::member_try_lock)
            g->try_lock();
        else
            g->try_lock_for(300ms);
        break;
    }
    owns = g->owns_lock();
    error = g->error();
}

TEST_P(CxxLockFormTest, WaitsAsItsFormSays) {
    const LockCase &c = GetParam();
    std::optional<holder> other;
    if (c.other != held::none) {
        other.emplace(c.other == held::read ? CFG_LOCK_READ : CFG_LOCK_WRITE,
                      c.other == held::write_for_300ms ? 300ms : std::chrono::milliseconds(0));
        ASSERT_TRUE(other->locked());
    }
    mervane::store s;
    bool owns = false;
    std::error_code error;
    const auto start = steady::now();
    if (c.write)
        take_in_form<mervane::write_lock>(s, c.how, owns, error);
    else
        take_in_form<mervane::read_lock>(s, c.how, owns, error);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
    mervane_test::mismatches m;
    m.eq("owns the lock", owns, c.owns);
    if (!c.owns)
        m.eq("error", error, errc(c.error)).because(::testing::Message() << error.message());
    m.that("waited at least " + std::to_string(c.waits_at_least) + " ms",
           waited >= c.waits_at_least);
    if (c.waits_less_than > 0)
        m.that("returned within " + std::to_string(c.waits_less_than) + " ms",
               waited < c.waits_less_than);
    m.context("waited " + std::to_string(waited) + " ms");
    if (other)
        m.eq("holder's exit", other->release(), 0);
    mervane_test::expect_at(c.at, c.name, m.result());
}

INSTANTIATE_TEST_SUITE_P(Cases, CxxLockFormTest, ::testing::ValuesIn(kLocks),
                         [](const auto &info) { return std::string(info.param.name); });

// The dispositions of every signal, to see that a guard changes none.
std::vector<std::string> dispositions() {
    std::vector<std::string> all;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        if (::sigaction(sig, nullptr, &sa) != 0)
            continue;
        const void *handler = sa.sa_flags & SA_SIGINFO ? reinterpret_cast<void *>(sa.sa_sigaction)
                                                       : reinterpret_cast<void *>(sa.sa_handler);
        all.push_back(std::to_string(sig) + ":" +
                      std::to_string(reinterpret_cast<uintptr_t>(handler)) + ":" +
                      std::to_string(sa.sa_flags));
    }
    return all;
}

TEST_F(CxxStoreTest, AFailedOrTimedGuardLeavesNoLockAndNoSignalChanged) {
    declare({"C:dev.path"});
    add(CFG_SECTION_C, {"dev /a"});
    const std::vector<std::string> before = dispositions();
    sigset_t mask_before;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask_before);
    holder other(CFG_LOCK_WRITE);
    ASSERT_TRUE(other.locked());
    mervane::store s;
    {
        mervane::write_lock timed(s, 100ms);
        EXPECT_FALSE(timed);
        mervane::read_lock tried(s, std::try_to_lock);
        EXPECT_FALSE(tried);
        // Holding nothing, the store refuses lookups and changes.
        std::error_code ec;
        EXPECT_FALSE(s.get("dev.set1.path", mervane::section::c, ec));
        EXPECT_EQ(ec, errc(std::errc::operation_not_permitted));
        EXPECT_EQ(s.put("dev", "/b"), errc(std::errc::operation_not_permitted));
    }
    EXPECT_EQ(dispositions(), before);
    sigset_t mask_after;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask_after);
    for (int sig = 1; sig < NSIG; ++sig)
        EXPECT_EQ(sigismember(&mask_after, sig), sigismember(&mask_before, sig)) << sig;
    EXPECT_EQ(other.release(), 0);
    // Once the writer has gone, the failed guard's own try takes it.
    mervane::write_lock again(s, std::try_to_lock);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(s.get("dev.set1.path"), "/a");
}

namespace {
void on_alarm(int) {}
} // namespace

// A signal with the caller's own handler (no SA_RESTART) ends a timed wait
// with interrupted, as it ends the wait of the plain guard.
TEST_F(CxxStoreTest, ACallersSignalEndsATimedWait) {
    holder other(CFG_LOCK_WRITE);
    ASSERT_TRUE(other.locked());
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    struct sigaction old {};
    ::sigaction(SIGALRM, &sa, &old);
    itimerval timer{};
    timer.it_value.tv_usec = 200 * 1000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    mervane::store s;
    const auto start = steady::now();
    mervane::write_lock lock(s, std::chrono::seconds(20));
    const auto waited = steady::now() - start;
    ::sigaction(SIGALRM, &old, nullptr);
    EXPECT_FALSE(lock);
    EXPECT_EQ(lock.error(), errc(std::errc::interrupted));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(other.release(), 0);
}

// ---------------------------------------------------------------------------
// Readers beside a waiting writer: three processes
// ---------------------------------------------------------------------------

// A read guard of the form, in a child: 0 when it got the lock, else its
// error's value; -1 when it had not returned after 20 s.
int read_guard_in_child(form how) {
    return mervane_test::run_in_child(
        [how] {
            mervane::store s;
            std::optional<mervane::read_lock> g;
            if (how == form::try_lock)
                g.emplace(s, std::try_to_lock);
            else
                g.emplace(s, 300ms);
            return g->owns_lock() ? 0 : g->error().value();
        },
        20);
}

// Whether process `pid` waits for a record lock, as /proc/locks shows it.
bool waits_for_record_lock(pid_t pid) {
    const std::string locks = mervane_test::read_file("/proc/locks");
    const std::string mark = "-> POSIX  ADVISORY  WRITE " + std::to_string(pid) + " ";
    return locks.find(mark) != std::string::npos;
}

// A holds the read lock; B waits for the write lock behind it (in the
// daemon's queue, or for the record lock); then C's try and timed read
// guards run, while A still holds the lock, and C's try once more after A
// and B are done.  What C gets each time.
struct beside_a_waiting_writer {
    int tried = -1, timed = -1, after = -1;
};

beside_a_waiting_writer
readers_beside_a_waiting_writer(const mervane_test::tarvold_process *daemon) {
    beside_a_waiting_writer got;
    holder a(CFG_LOCK_READ);
    if (!a.locked())
        return got;
    holder b(CFG_LOCK_WRITE);
    const auto start = steady::now();
    bool queued = false;
    while (!queued && steady::now() - start < 10s) {
        if (daemon != nullptr) {
            cfg_lockd_stat(); // the daemon logs its table, at most once a second
            queued = daemon->wait_log("waiting: " + std::to_string(b.pid()) + " (write)", 300);
        } else {
            queued = waits_for_record_lock(b.pid());
            ::usleep(10000);
        }
    }
    if (!queued)
        return got;
    got.tried = read_guard_in_child(form::try_lock);
    got.timed = read_guard_in_child(form::timed_300ms);
    if (a.release() != 0 || !b.locked() || b.release() != 0)
        return got;
    got.after = read_guard_in_child(form::try_lock);
    return got;
}

// Through the lock daemon a new reader would queue behind the waiting
// writer: the try and timed guards must not wait there, and fail while A
// holds the lock.
TEST_F(CxxStoreTest, TryAndTimedReadersDoNotQueueBehindAWriterWaitingInTheDaemon) {
    mervane_test::tarvold_process daemon(root_);
    if (!daemon.running())
        GTEST_SKIP() << "the test daemon did not start: " << daemon.log();
    declare({"C:dev.path"});
    const beside_a_waiting_writer got = readers_beside_a_waiting_writer(&daemon);
    EXPECT_EQ(got.tried, EAGAIN);
    EXPECT_EQ(got.timed, ETIMEDOUT);
    EXPECT_EQ(got.after, 0);
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

// With record locks alone a waiting writer keeps no reader out: the same
// guards take the lock beside A.
TEST_F(CxxStoreTest, TryAndTimedReadersGoBesideAWriterWaitingForTheRecordLock) {
    declare({"C:dev.path"});
    const beside_a_waiting_writer got = readers_beside_a_waiting_writer(nullptr);
    EXPECT_EQ(got.tried, 0);
    EXPECT_EQ(got.timed, 0);
    EXPECT_EQ(got.after, 0);
}

TEST_F(CxxStoreTest, AGuardThatFollowsAMovedStoreLocksItAgain) {
    declare({"C:dev.path"});
    mervane::store s;
    mervane::write_lock lock(s, std::try_to_lock);
    ASSERT_TRUE(lock);
    mervane::store t(std::move(s));
    lock.unlock();
    EXPECT_TRUE(lock.try_lock()) << lock.error().message();
    EXPECT_FALSE(t.put("dev", "/x"));
    // A guard that holds the lock is refused a second one.
    EXPECT_FALSE(lock.try_lock());
    EXPECT_EQ(lock.error(), errc(std::errc::device_or_resource_busy));
}

// ---------------------------------------------------------------------------
// store::add
// ---------------------------------------------------------------------------

struct AddCase {
    mervane_test::source_site at;
    const char *name;
    mervane::section sec;
    std::vector<const char *> existing; // "tag values" lines, added unbound
    const char *node;                   // the adding store's node ("" for none)
    const char *tag;
    const char *values;
    std::optional<std::string> key; // what add returns
    std::errc error;                // when it fails
};

// clang-format off
const AddCase kAdds[] = {
    {MERVANE_HERE, "FirstOfItsTag", mervane::section::c, {"host h1"}, "", "dev", "/a rw", "dev.set1", {}},
    {MERVANE_HERE, "AfterOthersOfItsTag", mervane::section::c,
     {"dev /a rw", "host h1", "dev /b ro"}, "", "dev", "/c", "dev.set3", {}},
    {MERVANE_HERE, "ALongerTagCountsForItsPrefix", mervane::section::c,
     {"dev /a rw", "device sda 10"}, "", "dev", "/c", "dev.set3", {}},
    {MERVANE_HERE, "ALongerTagOwnNumber", mervane::section::c,
     {"dev /a rw", "device sda 10"}, "", "device", "sdb 5", "device.set2", {}},
    {MERVANE_HERE, "BoundCountsItsNodesEntries", mervane::section::c,
     {"node /a n1", "node /b n2", "node /c n1"}, "n2", "node", "/d", "node.set2", {}},
    {MERVANE_HERE, "BoundAddingAnotherNodesEntry", mervane::section::c,
     {"node /a n1"}, "n2", "node", "/d n1", "", {}},
    {MERVANE_HERE, "PSection", mervane::section::p, {"glob g1 1"}, "", "glob", "g2 2", "glob.set2", {}},
    {MERVANE_HERE, "MoreWordsThanFields", mervane::section::c, {}, "", "dev", "/a rw extra",
     std::nullopt, std::errc::invalid_argument},
    {MERVANE_HERE, "UndeclaredTag", mervane::section::c, {}, "", "nosuch", "x",
     std::nullopt, std::errc::invalid_argument},
    {MERVANE_HERE, "ATagWithADot", mervane::section::c, {}, "", "dev.set1", "/a",
     std::nullopt, std::errc::invalid_argument},
};
// clang-format on

[[maybe_unused]] void PrintTo(const AddCase &c, std::ostream *os) { *os << c.name; }

class CxxAddTest : public CxxStoreTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(CxxAddTest, ReturnsTheKeyEntriesGivesTheNewEntry) {
    const AddCase &c = GetParam();
    declare({"C:dev.path.mode", "C:device.name.size", "C:host.name", "C:node.path.cnode",
             "P:glob.name.size"});
    const int section = c.sec == mervane::section::p ? CFG_SECTION_P : CFG_SECTION_C;
    for (const char *line : c.existing) {
        std::string text(line);
        const size_t space = text.find(' ');
        const std::string tag = text.substr(0, space);
        if (tag == "node")
            add(section, {line}, text.substr(text.rfind(' ') + 1));
        else
            add(section, {line});
    }
    mervane::store s;
    if (*c.node != '\0') {
        ASSERT_FALSE(s.bind_node(c.node));
    }
    mervane::write_lock lock(s);
    ASSERT_TRUE(lock);
    const auto before = s.entries(c.tag, c.sec);
    std::error_code ec;
    const auto key = s.add(c.tag, c.values, c.sec, ec);
    mervane_test::mismatches m;
    m.eq("key", key, c.key);
    if (!c.key) {
        m.eq("error", ec, errc(c.error));
        m.eq("entries unchanged", s.entries(c.tag, c.sec).size(), before.size());
    } else if (!c.key->empty()) {
        const auto after = s.entries(c.tag, c.sec);
        m.that("one entry more", after.size() == before.size() + 1);
        if (!after.empty()) {
            m.eq("the last entry's key", after.back().key, *c.key);
            // P lookups address only set1 by key (tag.setN names a field).
            if (c.sec == mervane::section::c)
                m.eq("its values", s.get(*c.key, c.sec), after.back().values);
        }
    }
    mervane_test::expect_at(c.at, c.name, m.result());
}

INSTANTIATE_TEST_SUITE_P(Cases, CxxAddTest, ::testing::ValuesIn(kAdds),
                         [](const auto &info) { return std::string(info.param.name); });

// A declaration and the entries after it under one lock: one commit
// stores both, as the example of libmervane(3) does it.
TEST_F(CxxStoreTest, ADeclarationAndItsEntriesAreCommittedTogether) {
    {
        mervane::store s;
        mervane::write_lock lock(s);
        ASSERT_TRUE(lock);
        ASSERT_FALSE(s.declare("dev.path.mode"));
        EXPECT_EQ(s.add("dev", "/dev/sda rw"), "dev.set1");
        EXPECT_FALSE(s.put("dev.set1.mode", "ro"));
        ASSERT_FALSE(lock.commit());
    }
    mervane::store fresh;
    mervane::read_lock lock(fresh);
    ASSERT_TRUE(lock);
    EXPECT_EQ(fresh.get("dev.set1.path"), "/dev/sda");
    EXPECT_EQ(fresh.get("dev.set1.mode"), "ro");
}

} // namespace
