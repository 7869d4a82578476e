// The line index when memory runs short: every allocation from the n-th on
// fails, for every n up to past the index's last allocation.  Lookups and
// puts answer as ever (the walk answers where the index cannot be had), no
// exception leaves the library, and the index comes back once memory does.
#include "entries_fixture.h"
#include "failing_allocator.h"
#include "image/cfg_handle_state.h"

#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

using mervane_test::allocator::allocations_left;
using mervane_test::allocator::failing;

} // namespace

namespace entries_test {
namespace {

constexpr int LINES = 40;

class IndexMemoryTest : public EntriesTest {
  protected:
    void SetUp() override {
        EntriesTest::SetUp();
        declare(CFG_SECTION_C, {"ent.a.b"});
        // Lines of ent and entx by turns: the key ent counts both.
        lines l;
        for (int i = 1; i <= LINES; ++i)
            l.push_back((i % 2 ? "ent: a" : "entx: a") + std::to_string(i) + " b" +
                        std::to_string(i));
        set_cf_lines(h, l);
        commit_and_reload();
    }
    bool short_of_memory = false;

    // The library call, with allocations failing when short of memory.
    template <class Call> int call(Call c) {
        failing = short_of_memory;
        const int rc = c();
        failing = false;
        return rc;
    }
    std::string get(const std::string &key) {
        char buf[64] = {};
        errno = EDOM;
        const int rc = call([&] { return cfg_get_cstring(h, key.c_str(), buf, sizeof buf); });
        const int err = errno;
        return std::to_string(rc) + ":" + std::to_string(err) + ":" + buf;
    }
    int put(const char *key, const char *value, int vlen) {
        return call([&] { return cfg_put_cstring(h, key, value, vlen); });
    }
    static std::string found(int position, const std::string &value) {
        return std::to_string(position) + ":0:" + value;
    }
};

TEST_F(IndexMemoryTest, LookupsAndPutsAnswerWhateverAllocationFails) {
    const std::string none = "-1:" + std::to_string(ESRCH) + ":";
    for (long n = 0; n <= 60; ++n) {
        SCOPED_TRACE("allocations before the failures: " + std::to_string(n));
        cfg_unlock(h); // the load forgets the index
        ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
        allocations_left = n;
        short_of_memory = true;
        EXPECT_EQ(get("ent.set5.a"), found(1, "a5"));
        EXPECT_EQ(get("entx.set3.b"), found(2, "b6"));
        EXPECT_EQ(get("ent.set41"), none);
        EXPECT_EQ(get("ent.set40.b"), found(2, "b40"));
        // A longer line moves every later one; an add, a replace and a
        // delete follow.
        ASSERT_EQ(put("ent.set3.b", "longer_value", 1), 1);
        EXPECT_EQ(get("ent.set3.b"), found(2, "longer_value"));
        EXPECT_EQ(get("ent.set4.a"), found(1, "a4"));
        ASSERT_EQ(put("ent", "new -", -1), 1);
        EXPECT_EQ(get("ent.set41.a"), found(1, "new"));
        ASSERT_EQ(put("ent.set1", "first -", -1), 1);
        EXPECT_EQ(get("ent.set1.a"), found(1, "a2"));
        EXPECT_EQ(get("ent.set41.a"), found(1, "first"));
        ASSERT_EQ(put("entx.set1", nullptr, 0), 1);
        EXPECT_EQ(get("ent.set1.a"), found(1, "a3"));
        EXPECT_EQ(get("entx.set1.b"), found(2, "b4"));
        short_of_memory = false;
        // With memory back, the index is had again.
        EXPECT_EQ(get("ent.set39.a"), found(1, "new"));
        EXPECT_TRUE(cfg_state_of(h).line_index.describes(h));
        EXPECT_EQ(get("ent.set40.a"), found(1, "first"));
    }
}

} // namespace
} // namespace entries_test
