// The line index kept across locks.  A handle's index lives on when a lock
// switches its current copy between the working copy and the copy the
// header selects, as long as both hold the same lines; it must be dropped
// when they do not (changes left uncommitted at an unlock) or when another
// writer changed the store.  Random lock cycles, puts, commits, uncommitted
// changes, commits of other processes and writers that die in the middle of
// their commit; after every step, lookups through the index must agree with
// the plain walk over the same image, and with a fresh handle's lookups
// where the handle holds nothing uncommitted.  Among the other writers'
// changes, some change only values (the index may survive the load) and
// some move a line while the used count stays (it must not).  On a regular file and on a
// device.
#include "entries_fixture.h"
#include "codec/cfg_format.h"
#include "dying_provider.h"
#include "provider/cfg_provider.h"
#include "image/cfg_lineindex.h"
#include "image/cfg_handle_state.h"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <random>
#include <unistd.h>

namespace entries_test {
namespace {

enum class kind { regular, device };
void PrintTo(kind k, std::ostream *os) { *os << (k == kind::regular ? "regular file" : "device"); }

class IndexAcrossLocksTest : public ::testing::TestWithParam<std::tuple<kind, unsigned>> {
  protected:
    mervane_test::TestRoot root;
    mervane_test::loop_device loop{std::get<0>(GetParam()) == kind::device ? root.path("/backing")
                                                                           : std::string(),
                                   CFG_STORE_SIZE};
    std::mt19937 rng{std::get<1>(GetParam())};
    cfg_handle *h = nullptr;
    int held = -1;            // the lock h holds: -1 none
    bool uncommitted = false; // h changed lines it did not commit
    int lookups = 0, through_kept_index = 0;
    int locks = 0, locks_keeping_index = 0;

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    cfg_line_index &index() { return cfg_state_of(h).line_index; }

    void SetUp() override {
        if (std::get<0>(GetParam()) == kind::device) {
            if (loop.path().empty())
                GTEST_SKIP() << "needs root and a free loop device (/dev/loop-control)";
            root.set_location(loop.path());
        } else {
            root.make_store();
        }
        cfg_handle *s = cfg_open(nullptr);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(cfg_lock(s, CFG_LOCK_WRITE), 1);
        ASSERT_EQ(cfg_update_parser_config(s, "dev.path.mode", CFG_SECTION_C), 1);
        ASSERT_EQ(cfg_update_parser_config(s, "device.a", CFG_SECTION_C), 1);
        for (int i = 0; i < 150; ++i) {
            const std::string v =
                "p" + std::to_string(i) + (i % 5 ? " m" + std::to_string(i % 7) : "");
            ASSERT_EQ(cfg_put_cstring(s, i % 5 ? "dev" : "device", v.c_str(), -1), 1);
        }
        ASSERT_EQ(cfg_commit(s), 1);
        cfg_close(s);
        h = cfg_open(nullptr);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override { cfg_close(h); }

    std::string key() {
        static const char *const tags[] = {"dev", "device", "de", "devic"};
        std::string k = std::string(tags[pick(0, 3)]) + ".set" + std::to_string(pick(1, 160));
        switch (pick(0, 2)) {
        case 0:
            return k + ".path";
        case 1:
            return k + ".mode";
        default:
            return k;
        }
    }
    std::string value(bool same_length_as_p) {
        return same_length_as_p ? "q" + std::to_string(pick(100, 149)) // like "p100"
                                : std::string(static_cast<size_t>(pick(1, 9)), 'v');
    }

    // One lookup through the index and the same by the plain walk.
    ::testing::AssertionResult lookup_as_walk(const std::string &k) {
        mervane_test::mismatches m;
        char with[64], without[64];
        std::memset(with, '#', sizeof with);
        std::memset(without, '#', sizeof without);
        const bool kept = index().describes(h) && index().covered() > 0;
        errno = EDOM;
        const int rc = cfg_get_cstring(h, k.c_str(), with, sizeof with);
        const int err = errno;
        char *const cursor = h->cf_cursor, *const last = h->cf_last;
        cfg_rewind(h, CFG_SECTION_C);
        index().consult(false);
        errno = EDOM;
        m.eq("result", cfg_get_cstring(h, k.c_str(), without, sizeof without), rc);
        m.eq("errno", errno, err);
        index().consult(true);
        m.eq("buffers differ", std::memcmp(with, without, sizeof with), 0);
        m.eq("cursor", h->cf_cursor, cursor);
        m.eq("last line", h->cf_last, last);
        ++lookups;
        if (kept)
            ++through_kept_index;
        return m.result();
    }

    // What a fresh handle finds for the key: result and value.
    std::pair<int, std::string> fresh_lookup(const std::string &k) {
        cfg_handle *f = cfg_open(nullptr);
        char buf[64] = {};
        int rc = -2;
        if (f != nullptr && cfg_lock(f, CFG_LOCK_READ) == 1)
            rc = cfg_get_cstring(f, k.c_str(), buf, sizeof buf);
        cfg_close(f);
        return {rc, buf};
    }

    void lock(int mode) {
        ASSERT_EQ(cfg_lock(h, mode), 1);
        held = mode;
        ++locks;
        if (index().describes(h) && index().covered() > 0)
            ++locks_keeping_index;
    }
    void unlock() {
        cfg_unlock(h);
        held = -1;
        uncommitted = false;
    }

    // How another process changes the store: a random put; one value for
    // another of the same length (only values change); a set moved to the
    // end as it is (the used count stays, the lines move).
    enum class change { random, values_only, moved_set, same_length };

    // Another process changes the store, and commits or dies after its
    // medium operation `die` (0: commits).
    void other_writer(int die, change how = change::random) {
        const std::string k = key();
        const std::string v = value(pick(0, 1) == 0);
        const std::string set = "dev.set" + std::to_string(pick(1, 120));
        const std::string mode = "m" + std::to_string(pick(0, 9));
        const int status = mervane_test::run_in_child([&] {
            cfg_handle *w = cfg_open(nullptr);
            if (w == nullptr || cfg_lock(w, CFG_LOCK_WRITE) != 1)
                return 1;
            char line[CFG_MAX_LINE + 1] = {};
            switch (how) {
            case change::random:
                (void)cfg_put_cstring(w, k.c_str(), v.c_str(), -1);
                break;
            case change::values_only:
                (void)cfg_put_cstring(w, (set + ".mode").c_str(), mode.c_str(), -1);
                break;
            case change::same_length: // "p1 m1", the second line of a tag beginning "dev"
                (void)cfg_put_cstring(w, "dev.set2.mode", mode.c_str(), -1);
                break;
            case change::moved_set:
                if (cfg_get_cstring(w, set.c_str(), line, sizeof line - 1) == 0 && line[0] == ' ')
                    (void)cfg_put_cstring(w, set.c_str(), line + 1, -1);
                break;
            }
            if (die > 0) {
                mervane_test::die_after_medium_operation(die);
            }
            const int ok = cfg_commit(w);
            cfg_close(w);
            return ok == 1 ? 0 : 2;
        });
        ASSERT_EQ(status, 0);
    }
};

TEST_P(IndexAcrossLocksTest, LookupsThroughAKeptIndexMatchThePlainWalk) {
    for (int step = 0; step < 250 && !HasFatalFailure(); ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        const int op = pick(0, 99);
        if (op < 25) { // a new lock, after an unlock
            unlock();
            lock(pick(0, 2) == 0 ? CFG_LOCK_READ : CFG_LOCK_WRITE);
        } else if (op < 32 && held != -1) { // another mode without an unlock
            lock(held == CFG_LOCK_WRITE ? CFG_LOCK_READ : CFG_LOCK_WRITE);
        } else if (op < 60 && held == CFG_LOCK_WRITE) { // a put
            const std::string k = key();
            const int what = pick(0, 9);
            const std::string v = value(what < 5);
            const int rc = what == 9 ? cfg_put_cstring(h, k.c_str(), nullptr, 0)
                                     : cfg_put_cstring(h, k.c_str(), v.c_str(), -1);
            uncommitted = uncommitted || rc == 1;
        } else if (op < 72 && held == CFG_LOCK_WRITE) {
            ASSERT_EQ(cfg_commit(h), 1);
            uncommitted = false;
        } else if (op < 78) { // another process commits
            unlock();
            other_writer(0);
        } else if (op < 84) { // another process commits a change of values, or moves a line
            unlock();
            other_writer(0, pick(0, 1) == 0 ? change::values_only : change::moved_set);
        } else if (op < 92) { // another process dies in its commit
            unlock();
            other_writer(pick(1, 5));
        } else if (op < 96) { // two commits of others: the load reads into the index's copy
            unlock();
            for (int i = 0; i < 2 && !HasFatalFailure(); ++i)
                other_writer(0, static_cast<change>(pick(0, 2)));
        }
        if (held == -1)
            continue;
        for (int i = 0; i < 6 && !HasFatalFailure(); ++i) {
            const std::string k = key();
            const ::testing::AssertionResult same = lookup_as_walk(k);
            ASSERT_TRUE(same) << "key " << k;
            if (!uncommitted) {
                char buf[64] = {};
                cfg_rewind(h, CFG_SECTION_C);
                const int rc = cfg_get_cstring(h, k.c_str(), buf, sizeof buf);
                const auto fresh = fresh_lookup(k);
                ASSERT_EQ(rc, fresh.first) << "key " << k;
                ASSERT_EQ(std::string(buf), fresh.second) << "key " << k;
            }
        }
    }
    // The comparison means something only where a kept index answered.
    EXPECT_GT(through_kept_index, lookups / 3) << "of " << lookups << " lookups";
    EXPECT_GT(locks_keeping_index, locks / 4) << "of " << locks << " locks";
}

// Two commits of others between two read locks of the handle: the second
// lock reads the copy the index was built on.  The index stays where only
// values changed within their lengths; its lookups agree with the plain walk
// and with a fresh handle whatever changed.
TEST_P(IndexAcrossLocksTest, TwoCommitsOfOthersBetweenLocks) {
    // clang-format off
    const struct {
        change first, second;
        bool kept;
    } rows[] = {
        {change::same_length, change::same_length, true},
        {change::values_only, change::values_only, false},
        {change::same_length, change::moved_set, false},
        {change::moved_set, change::same_length, false},
        {change::moved_set, change::moved_set, false},
    };
    // clang-format on
    // A line's first field change makes it one byte longer; later ones keep
    // its length.
    other_writer(0, change::same_length);
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << "row " << (&row - rows));
        lock(CFG_LOCK_READ);
        char buf[64];
        // A set that is not there, so that the walk indexes every line.
        (void)cfg_get_cstring(h, "dev.set999", buf, sizeof buf);
        ASSERT_TRUE(index().complete());
        unlock();
        other_writer(0, row.first);
        other_writer(0, row.second);
        lock(CFG_LOCK_READ);
        const bool kept = index().describes(h) && index().covered() > 0;
        // A moved set may happen to have been moved to where it stood.
        if (row.kept) {
            EXPECT_TRUE(kept);
        }
        for (int i = 0; i < 40 && !HasFatalFailure(); ++i) {
            const std::string k = key();
            ASSERT_TRUE(lookup_as_walk(k)) << "key " << k;
            char mine[64] = {};
            cfg_rewind(h, CFG_SECTION_C);
            const int rc = cfg_get_cstring(h, k.c_str(), mine, sizeof mine);
            const auto fresh = fresh_lookup(k);
            ASSERT_EQ(rc, fresh.first) << "key " << k;
            ASSERT_EQ(std::string(mine), fresh.second) << "key " << k;
        }
        unlock();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, IndexAcrossLocksTest,
    ::testing::Combine(::testing::Values(kind::regular, kind::device), ::testing::Range(1u, 5u)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param) == kind::regular ? "RegularFile" : "Device") +
               std::to_string(std::get<1>(info.param));
    });

} // namespace
} // namespace entries_test
