// mervane::store and its guards: ownership of the handle, what the guards
// hold and report, and the error codes of the changes.
#include "cxx_fixture.h"

#include <csignal>
#include <functional>
#include <cstring>
#include <sys/time.h>
#include <type_traits>
#include <unistd.h>

// A store owns its cfg_handle and closes it in its destructor, so a copy would give one handle two
// owners. Moves are allowed and must not throw, which also lets standard containers move stores
// when they grow.
static_assert(!std::is_copy_constructible_v<mervane::store>);
static_assert(!std::is_copy_assignable_v<mervane::store>);
static_assert(std::is_nothrow_move_constructible_v<mervane::store>);
static_assert(std::is_nothrow_move_assignable_v<mervane::store>);
// A copied guard would release the same lock twice, so guards, like stores, can only be moved.
static_assert(!std::is_copy_constructible_v<mervane::read_lock>);
static_assert(std::is_nothrow_move_constructible_v<mervane::write_lock>);

// ---------------------------------------------------------------------------
// Opening and ownership
// ---------------------------------------------------------------------------

TEST(CxxOpen, WithoutALocationFileTheConstructorThrowsAndOpenReports) {
    mervane_test::TestRoot root; // no location file
    try {
        // The constructor has no other way to report a failed open than to throw; open(ec) below
        // meets the same failure, but returns a closed store and sets ec.
        mervane::store s;
        FAIL() << "a store opened without a location file";
    } catch (const std::system_error &e) {
        EXPECT_NE(e.code().value(), 0);
        // With the generic category the code's value is an errno, so it can be compared with
        // std::errc.
        EXPECT_EQ(e.code().category(), std::generic_category());
        // what() begins with the library's message.
        EXPECT_EQ(std::string(e.what()).rfind("cfg_open: unable to open configuration location", 0),
                  0u)
            << e.what();
    }
    std::error_code ec;
    mervane::store s = mervane::store::open(ec);
    EXPECT_FALSE(s.is_open());
    EXPECT_TRUE(ec);
    // Here the message stands alone and is compared whole. The text of what() is matched only at
    // its beginning, because std::system_error may add the description of the code to it.
    EXPECT_EQ(mervane::last_message(), "cfg_open: unable to open configuration location");
}

// The number of open descriptors shows whether the handle was closed. After the move s holds a
// null handle, so of the two destructors at the end of the block only the one of `moved` has
// anything to close, and the count must return to `before`.
TEST_F(CxxStoreTest, TheDestructorClosesTheHandleOnce) {
    const int before = mervane_test::open_fd_count();
    {
        mervane::store s;
        EXPECT_TRUE(s.is_open());
        EXPECT_GT(mervane_test::open_fd_count(), before);
        mervane::store moved(std::move(s));
        EXPECT_FALSE(s.is_open());
        EXPECT_EQ(s.native_handle(), nullptr);
        EXPECT_TRUE(moved.is_open());
    }
    EXPECT_EQ(mervane_test::open_fd_count(), before);
}

// The count with one store open is kept in `one`. Opening b raises it, and assigning b to a must
// close a's former handle, which brings it back to `one`. A leak of the replaced handle would
// leave it higher.
TEST_F(CxxStoreTest, MoveAssignmentClosesTheHandleItReplaces) {
    const int before = mervane_test::open_fd_count();
    mervane::store a;
    const int one = mervane_test::open_fd_count();
    mervane::store b;
    ASSERT_GT(mervane_test::open_fd_count(), one);
    // The pointer is saved before the move, since b gives it up and a has to end with exactly this
    // handle.
    cfg_handle *of_b = b.native_handle();
    a = std::move(b);
    EXPECT_EQ(mervane_test::open_fd_count(), one);
    EXPECT_EQ(a.native_handle(), of_b);
    EXPECT_FALSE(b.is_open());
    // The temporary opens a further handle, a takes it over and closes the one that came from b,
    // and the emptied temporary has nothing left to close.
    a = mervane::store(); // replaced again: still one store open
    EXPECT_EQ(mervane_test::open_fd_count(), one);
    a.close();
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(mervane_test::open_fd_count(), before);
}

// ---------------------------------------------------------------------------
// Guards
// ---------------------------------------------------------------------------

TEST_F(CxxStoreTest, AGuardHoldsTheLockForItsScope) {
    // The schema names section C, the tag `dev` and its field `path`, so the line "dev /a" added
    // next is read as dev.set1.path with the value "/a".
    declare({"C:dev.path"});
    add(CFG_SECTION_C, {"dev /a"});
    mervane::store s;
    {
        mervane::read_lock lock(s);
        ASSERT_TRUE(lock.owns_lock()) << lock.error().message();
        EXPECT_FALSE(lock.error());
        EXPECT_EQ(s.get("dev.set1.path"), "/a");
        // The holder describes the lock now in force: a read guard shows as write == false, with
        // the pid of this process.
        auto holder = s.holder();
        ASSERT_TRUE(holder.has_value());
        EXPECT_FALSE(holder->write);
        EXPECT_EQ(holder->pid, ::getpid());
    }
    std::error_code ec;
    // The store is still open but its guard is gone, so the lookup gives no value and the error is
    // EPERM; a closed store would give EBADF instead.
    EXPECT_FALSE(s.get("dev.set1.path", mervane::section::c, ec));
    EXPECT_EQ(ec, errc(std::errc::operation_not_permitted));
}

// A put to the bare tag adds a new set. "/kept" becomes set 1 and is committed; "/dropped" would
// be set 2, but the guard ends without another commit, so the read guard afterwards finds set 1
// only.
TEST_F(CxxStoreTest, AWriteGuardKeepsOnlyWhatWasCommitted) {
    declare({"C:dev.path"});
    mervane::store s;
    {
        mervane::write_lock lock(s);
        ASSERT_TRUE(lock);
        // Changes return a std::error_code, which is true on failure, so EXPECT_FALSE here means
        // that the call worked.
        EXPECT_FALSE(s.put("dev", "/kept"));
        EXPECT_FALSE(lock.commit());
        EXPECT_FALSE(s.put("dev", "/dropped"));
    }
    mervane::read_lock lock(s);
    ASSERT_TRUE(lock);
    EXPECT_EQ(s.get("dev.set1.path"), "/kept");
    EXPECT_EQ(s.get("dev.set2.path"), std::nullopt);
}

TEST_F(CxxStoreTest, ASecondGuardOfOneStoreIsRefusedAndLeavesTheFirst) {
    declare({"C:dev.path"});
    add(CFG_SECTION_C, {"dev /a"});
    mervane::store s;
    mervane::write_lock first(s);
    ASSERT_TRUE(first);
    // This uncommitted value is the marker for the checks below: had the refused guard released
    // the first lock, the lookup could not return "/b".
    ASSERT_FALSE(s.put("dev.set1.path", "/b"));
    {
        mervane::read_lock second(s);
        EXPECT_FALSE(second.owns_lock());
        EXPECT_EQ(second.error(), errc(std::errc::device_or_resource_busy));
    }
    // The refused guard released nothing and downgraded nothing.
    EXPECT_EQ(s.get("dev.set1.path"), "/b");
    // A commit needs the write lock, so its success shows that the first guard still holds one and
    // not a read lock.
    EXPECT_FALSE(first.commit());
}

// Both halves of the pair are moved while the lock is held: first the guard, then the store. The
// lock must survive both moves, and the guard must reach the store at its new place.
TEST_F(CxxStoreTest, GuardsAndStoresMoveWithTheirLock) {
    declare({"C:dev.path"});
    add(CFG_SECTION_C, {"dev /a"});
    mervane::store s;
    mervane::read_lock lock(s);
    ASSERT_TRUE(lock);
    mervane::read_lock moved(std::move(lock));
    EXPECT_FALSE(lock.owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    mervane::store t(std::move(s));
    EXPECT_EQ(t.get("dev.set1.path"), "/a");
    // The guard follows the store: unlocking through it unlocks t, and a
    // new guard of t is no longer refused.
    moved.unlock();
    EXPECT_FALSE(moved.owns_lock());
    std::error_code ec;
    // EPERM from t shows that unlocking through the moved guard took effect on the store that now
    // owns the handle.
    EXPECT_FALSE(t.get("dev.set1.path", mervane::section::c, ec));
    EXPECT_EQ(ec, errc(std::errc::operation_not_permitted));
    mervane::read_lock again(t);
    EXPECT_TRUE(again.owns_lock());
}

// The guard outlives the open handle here. It must notice the close, report that it owns nothing
// and answer a commit with EPERM instead of using the handle that is gone.
TEST_F(CxxStoreTest, ClosingTheStoreEndsItsGuard) {
    mervane::store s;
    mervane::write_lock lock(s);
    ASSERT_TRUE(lock);
    s.close();
    EXPECT_FALSE(lock.owns_lock());
    EXPECT_EQ(lock.commit(), errc(std::errc::operation_not_permitted));
}

TEST(CxxGuard, OfAStoreThatIsNotOpenReportsIt) {
    mervane_test::TestRoot root;
    std::error_code ec;
    mervane::store s = mervane::store::open(ec);
    ASSERT_TRUE(ec);
    // Constructing a guard on a closed store does not throw; the guard is simply false and carries
    // EBADF, not the error that made the open fail.
    mervane::read_lock lock(s);
    EXPECT_FALSE(lock);
    EXPECT_EQ(lock.error(), errc(std::errc::bad_file_descriptor));
}

namespace {
// The handler has nothing to do but must be installed: the default action of SIGALRM ends the
// process, and an ignored signal would not interrupt the wait.
void on_alarm(int) {}
} // namespace

// A lock that waits for another process's write lock and is interrupted by
// a signal fails, and the guard says why.
TEST_F(CxxStoreTest, AnInterruptedLockReportsEINTR) {
    // `ready` tells the parent whether the child got its lock; `done` keeps the child, and with it
    // the lock, in place until the parent has finished its interrupted attempt.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child opens its own handle and sends '1' only if it holds the write lock, then blocks in
    // the read. It leaves through _exit, so that it runs neither the rest of the test program nor
    // the exit handlers inherited from the parent.
    if (child == 0) {
        cfg_handle *h = cfg_open(nullptr);
        const char ok = h != nullptr && cfg_lock(h, CFG_LOCK_WRITE) == 1 ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    char ok = 0;
    // This read blocks until the child has tried to lock, so the parent's own attempt is certain
    // to meet a write lock already held.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');

    struct sigaction sa {};
    sa.sa_handler = on_alarm; // no SA_RESTART: the wait is interrupted
    struct sigaction old {};
    ::sigaction(SIGALRM, &sa, &old);
    // The interval stays zero, so the alarm fires once, after 200 * 1000 microseconds, or 200 ms.
    // The delay has to outlast the opening of the store, because only a lock that is already
    // waiting can be interrupted.
    itimerval timer{};
    timer.it_value.tv_usec = 200 * 1000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    mervane::store s;
    {
        mervane::read_lock lock(s);
        EXPECT_FALSE(lock.owns_lock());
        EXPECT_EQ(lock.error(), errc(std::errc::interrupted));
    }
    ::sigaction(SIGALRM, &old, nullptr);
    (void)!::write(done[1], "x", 1);
    // Waiting for the child first means its lock is gone before the next guard is built, so that
    // guard has nothing to wait for. Status 0 is the child's _exit(0).
    EXPECT_EQ(mervane_test::wait_child(child), 0);
    // Once the writer has gone the same store locks.
    mervane::read_lock lock(s);
    EXPECT_TRUE(lock.owns_lock());
}

// ---------------------------------------------------------------------------
// Error codes of the changes and lookups
// ---------------------------------------------------------------------------

struct ErrorCase {
    // Place of the table row, so that a mismatch is reported at the case itself and not in the
    // test body that all cases share.
    mervane_test::source_site at;
    const char *name;
    bool write; // under the write lock, else the read lock
    // Makes the call; a mismatch of what it returns is added.
    std::function<std::error_code(mervane::store &, mervane_test::mismatches &)> call;
    std::errc expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
[[maybe_unused]] void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class CxxErrorsTest : public CxxStoreTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CxxErrorsTest, AreTheLibrarysErrno) {
    declare({"C:dev.path.mode", "P:glob.name"});
    add(CFG_SECTION_C, {"dev /a rw"});
    add(CFG_SECTION_P, {"glob x"});
    mervane::store s;
    const ErrorCase &c = GetParam();
    // The checks run in a lambda so that a failed lock can return early with the mismatches
    // gathered so far, and expect_at reports them in one place.
    auto check = [&] {
        mervane_test::mismatches m;
        std::error_code ec;
        // Each guard lives only inside its branch. A store accepts one guard at a time, so the
        // read lock taken after the call would be refused if this one were still alive.
        if (c.write) {
            mervane::write_lock lock(s);
            m.that("write lock", lock);
            if (m.failed())
                return m.result();
            ec = c.call(s, m);
        } else {
            mervane::read_lock lock(s);
            m.that("read lock", lock);
            if (m.failed())
                return m.result();
            ec = c.call(s, m);
        }
        m.eq("error", ec, errc(c.expected)).because(::testing::Message() << ec.message());
        m.eq("category", ec.category(), std::generic_category());
        // Whatever failed changed nothing that a commit would store.
        mervane::read_lock lock(s);
        // A whole set reads back as the text behind its tag, separating blank included: the line
        // "dev /a rw" gives " /a rw", while the field path alone would give "/a".
        m.eq("dev.set1", s.get("dev.set1"), " /a rw");
        m.eq("dev.set2", s.get("dev.set2"), std::nullopt);
        m.eq("glob.set1", s.get("glob.set1", mervane::section::p), " x");
        return m.result();
    };
    mervane_test::expect_at(c.at, c.name, check());
}

// Returns the error for the caller to compare, and on the way records a mismatch if a value comes
// together with an error, or neither comes.
std::error_code get_code(mervane::store &s, mervane_test::mismatches &m, std::string_view key,
                         mervane::section sec = mervane::section::c) {
    std::error_code ec;
    const auto value = s.get(key, sec, ec);
    m.eq("a value exactly when no error", value.has_value(), !ec);
    return ec;
}

// Same rule for option lists. A list without pairs still counts as a list, so has_value() is about
// the field being found, not about its content.
std::error_code options_code(mervane::store &s, mervane_test::mismatches &m, const char *key) {
    std::error_code ec;
    const auto list = s.options(key, mervane::section::c, ec);
    m.eq("a list exactly when no error", list.has_value(), !ec);
    return ec;
}

// The flag in each row decides which check is reached. Changes expected to fail with EPERM run
// under the read lock; changes with bad arguments or missing sets run under the write lock, so
// that the lock is not what refuses them.
const ErrorCase kErrorCases[] = {
    {MERVANE_HERE, "GetMissingSet", false,
     [](mervane::store &s, mervane_test::mismatches &m) { return get_code(s, m, "dev.set2"); },
     std::errc::no_such_process},
    {MERVANE_HERE, "GetUndeclaredField", false,
     [](mervane::store &s, mervane_test::mismatches &m) { return get_code(s, m, "dev.set1.size"); },
     std::errc::no_such_process},
    {MERVANE_HERE, "GetPMissing", false,
     [](mervane::store &s, mervane_test::mismatches &m) {
         return get_code(s, m, "glob.other", mervane::section::p);
     },
     std::errc::no_such_process},
    {MERVANE_HERE, "GetKeyWithNul", false,
     [](mervane::store &s, mervane_test::mismatches &m) {
         // The length 10 counts the 8 characters of "dev.set1", the NUL and the x. Without it the
         // key would end at the NUL and name a set that exists, and the lookup would succeed.
         return get_code(s, m, std::string_view("dev.set1\0x", 10));
     },
     std::errc::invalid_argument},
    {MERVANE_HERE, "GetKeyOver255", false,
     [](mervane::store &s, mervane_test::mismatches &m) {
         // The key has 9 + 300 = 309 characters. A short key with an undeclared field gives ESRCH,
         // so EINVAL here comes from the length.
         return get_code(s, m, "dev.set1." + std::string(300, 'f'));
     },
     std::errc::invalid_argument},
    {MERVANE_HERE, "PutUnderReadLock", false,
     [](mervane::store &s, mervane_test::mismatches &) { return s.put("dev", "/b ro"); },
     std::errc::operation_not_permitted},
    {MERVANE_HERE, "PutFieldOfMissingSet", true,
     [](mervane::store &s, mervane_test::mismatches &) { return s.put("dev.set5.mode", "ro"); },
     std::errc::no_such_process},
    {MERVANE_HERE, "PutValueWithNul", true,
     [](mervane::store &s, mervane_test::mismatches &) {
         // Length 5 keeps the NUL and the "ro" behind it in the value; cut at the NUL it would be
         // "/b", which is a valid put.
         return s.put("dev", std::string_view("/b\0ro", 5));
     },
     std::errc::invalid_argument},
    {MERVANE_HERE, "PutMoreWordsThanFields", true,
     [](mervane::store &s, mervane_test::mismatches &) { return s.put("dev", "/b ro extra"); },
     std::errc::invalid_argument},
    // A field's value is one word, in every form of a field's key.
    {MERVANE_HERE, "PutFieldValueWithSpace", true,
     [](mervane::store &s, mervane_test::mismatches &) { return s.put("dev.set1.path", "p q"); },
     std::errc::invalid_argument},
    {MERVANE_HERE, "PutFieldValueWithTrailingSpace", true,
     [](mervane::store &s, mervane_test::mismatches &) { return s.put("dev.set1.mode", "ro "); },
     std::errc::invalid_argument},
    {MERVANE_HERE, "PutFieldValueWithSpaceDotsDoubled", true,
     [](mervane::store &s, mervane_test::mismatches &) { return s.put("dev..set1..path", " p"); },
     std::errc::invalid_argument},
    {MERVANE_HERE, "PutPFieldValueWithSpace", true,
     [](mervane::store &s, mervane_test::mismatches &) {
         return s.put("glob.name", "p q", mervane::section::p);
     },
     std::errc::invalid_argument},
    {MERVANE_HERE, "PutPSetFieldValueWithSpace", true,
     [](mervane::store &s, mervane_test::mismatches &) {
         // The same field as in the case before, named through its set; the one-word rule must
         // hold for this form too.
         return s.put("glob.set.name", "p q", mervane::section::p);
     },
     std::errc::invalid_argument},
    {MERVANE_HERE, "RemoveMissingSet", true,
     [](mervane::store &s, mervane_test::mismatches &) { return s.remove("dev.set3"); },
     std::errc::no_such_process},
    {MERVANE_HERE, "OptionsOfMissingField", false,
     [](mervane::store &s, mervane_test::mismatches &m) {
         // Only one dev line was added, so set 2 does not exist, although the field mode is
         // declared.
         return options_code(s, m, "dev.set2.mode");
     },
     std::errc::no_such_process},
    {MERVANE_HERE, "AddOptionWithSpace", true,
     [](mervane::store &s, mervane_test::mismatches &) {
         return s.add_option("dev.set1.mode", "a b", "1");
     },
     std::errc::invalid_argument},
    // An empty pair would end every listing of the field there.
    {MERVANE_HERE, "AddOptionWithEmptyName", true,
     [](mervane::store &s, mervane_test::mismatches &) {
         return s.add_option("dev.set1.mode", "", "1");
     },
     std::errc::invalid_argument},
    {MERVANE_HERE, "AddOptionUnderReadLock", false,
     [](mervane::store &s, mervane_test::mismatches &) {
         // The field exists and the pair is well formed, so the missing write lock is the only
         // reason to refuse.
         return s.add_option("dev.set1.mode", "a", "1");
     },
     std::errc::operation_not_permitted},
    {MERVANE_HERE, "DeclareUnderReadLock", false,
     [](mervane::store &s, mervane_test::mismatches &) { return s.declare("disk.name"); },
     std::errc::operation_not_permitted},
    {MERVANE_HERE, "DeclareWithoutTag", true,
     [](mervane::store &s, mervane_test::mismatches &) { return s.declare("..."); },
     std::errc::invalid_argument},
    {MERVANE_HERE, "CommitUnderReadLock", false,
     [](mervane::store &s, mervane_test::mismatches &) { return s.commit(); },
     std::errc::operation_not_permitted},
};

// The row's name becomes part of the test's name, so it must be unique in the table and consist of
// characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Cases, CxxErrorsTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto &info) { return std::string(info.param.name); });

// No lock is held either, yet the error is EBADF and not the EPERM of an open store without a
// lock: whether the store is open is decided first.
TEST_F(CxxStoreTest, AStoreThatIsNotOpenRefusesEveryCall) {
    mervane::store s;
    s.close();
    const auto ebadf = errc(std::errc::bad_file_descriptor);
    std::error_code ec;
    EXPECT_FALSE(s.get("dev.set1", mervane::section::c, ec));
    EXPECT_EQ(ec, ebadf);
    EXPECT_EQ(s.put("dev", "x"), ebadf);
    EXPECT_EQ(s.remove("dev.set1"), ebadf);
    EXPECT_EQ(s.add_option("dev.set1.mode", "a", "1"), ebadf);
    EXPECT_FALSE(s.options("dev.set1.mode", mervane::section::c, ec));
    EXPECT_EQ(ec, ebadf);
    EXPECT_EQ(s.declare("dev.path"), ebadf);
    EXPECT_EQ(s.commit(), ebadf);
    EXPECT_EQ(s.bind_node("n1"), ebadf);
    // Calls that return a container or an optional come back empty; entries also sets ec, while
    // holder has no error argument and gives only nullopt.
    EXPECT_TRUE(s.entries("dev", mervane::section::c, ec).empty());
    EXPECT_EQ(ec, ebadf);
    EXPECT_EQ(s.holder(), std::nullopt);
}

// The schema text holds 16 KiB: the declaration that does not fit fails
// with the library's message.
TEST_F(CxxStoreTest, ADeclarationPastTheSchemaAreaCarriesTheMessage) {
    mervane::store s;
    mervane::write_lock lock(s);
    ASSERT_TRUE(lock);
    std::error_code ec;
    int declared = 0;
    // Each round declares a new tag with a field name of 200 characters, a little over 200 bytes
    // of text, so 16384 bytes are full after roughly 80 rounds. The limit of 1000 only keeps the
    // loop finite if no error ever comes.
    for (; declared < 1000 && !ec; ++declared)
        ec = s.declare("t" + std::to_string(declared) + "x." + std::string(200, 'f'));
    ASSERT_TRUE(ec) << "16 KiB of schema text never filled";
    // The count includes the declaration that failed, so more than 60 means that at least 60
    // fitted before the area ran out.
    EXPECT_GT(declared, 60);
    EXPECT_EQ(mervane::last_message(), "cfg_update_parser_config: header overrun");
}

// ---------------------------------------------------------------------------
// Changes and option lists
// ---------------------------------------------------------------------------

TEST_F(CxxStoreTest, PutsTakeEveryFormOfKey) {
    declare({"C:dev.path.mode", "P:glob.name.size"});
    mervane::store s;
    mervane::write_lock lock(s);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(s.put("dev", "/a rw"));
    EXPECT_FALSE(s.put("dev", "/b"));                           // missing fields become "-"
    EXPECT_FALSE(s.put("dev.set1.mode", ""));                   // an empty field is "-"
    EXPECT_FALSE(s.put("dev.set2", "/c ro"));                   // replaced: moves behind
    EXPECT_FALSE(s.put("glob.size", "7", mervane::section::p)); // creates the entry
    EXPECT_EQ(s.get("dev.set1.path"), "/a");
    // The stored "-" stands for an empty field and reads back as an empty string, not as a missing
    // value.
    EXPECT_EQ(s.get("dev.set1.mode"), "");
    EXPECT_EQ(s.get("dev.set2.path"), "/c");
    EXPECT_EQ(s.get("glob.size", mervane::section::p), "7");
    // Set numbers are positions, not fixed names: once set 1 is removed, the former set 2 with
    // "/c" answers to dev.set1 and no set 2 is left.
    EXPECT_FALSE(s.remove("dev.set1"));
    EXPECT_EQ(s.get("dev.set1.path"), "/c");
    EXPECT_EQ(s.get("dev.set2"), std::nullopt);
}

TEST_F(CxxStoreTest, OptionsListThePairsInOrder) {
    declare({"C:dev.path.opts"});
    add(CFG_SECTION_C, {"dev /a -", "dev /b a=1;b=2;a=3;"});
    mervane::store s;
    mervane::write_lock lock(s);
    ASSERT_TRUE(lock);
    // The field holds "-", which is an existing field without options: the list is present but
    // empty.
    auto empty = s.options("dev.set1.opts");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    auto list = s.options("dev.set2.opts");
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 3u);
    // The name a occurs twice and both pairs must be kept in the order of the text; a map keyed by
    // name would lose one.
    const char *expected[][2] = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*list)[i].name, expected[i][0]);
        EXPECT_EQ((*list)[i].value, expected[i][1]);
    }
    // The first pair takes the place of the "-", the second is appended behind it, so the order of
    // the calls is the order of the list.
    EXPECT_FALSE(s.add_option("dev.set1.opts", "x", "9"));
    EXPECT_FALSE(s.add_option("dev.set1.opts", "y", "8"));
    list = s.options("dev.set1.opts");
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].name, "y");
    EXPECT_EQ((*list)[1].value, "8");
    // The appends went to set 1 only.
    EXPECT_EQ(s.get("dev.set2.opts"), "a=1;b=2;a=3;");
}

// While a node is bound, set numbers count only that node's sets: for n2 the line with "/b" is set
// 1, although it is the second dev line.
TEST_F(CxxStoreTest, ABoundStoreSeesAndStampsItsNode) {
    declare({"C:dev.path.cnode"});
    add(CFG_SECTION_C, {"dev /a n1", "dev /b n2"});
    mervane::store s;
    ASSERT_FALSE(s.bind_node("n2"));
    // The refused name must leave the earlier binding to n2 in place, as the lookup of "/b" below
    // depends on it.
    EXPECT_EQ(s.bind_node(std::string_view("n\0x", 3)), errc(std::errc::invalid_argument));
    mervane::write_lock lock(s);
    ASSERT_TRUE(lock);
    EXPECT_EQ(s.get("dev.set1.path"), "/b");
    // The value gives no cnode; the bound store fills in n2 itself, and so the new set is visible
    // to it as set 2.
    EXPECT_FALSE(s.put("dev", "/c"));
    EXPECT_EQ(s.get("dev.set2.path"), "/c");
    EXPECT_EQ(s.get("dev.set2.cnode"), "n2");
    s.unbind_node();
    // Without a binding every dev line counts again, so set 1 is the one of n1.
    EXPECT_EQ(s.get("dev.set1.path"), "/a");
}
