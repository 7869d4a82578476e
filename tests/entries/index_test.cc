// When the line index of a handle lives on and when it is dropped: it must
// outlive what leaves the lines as they are (another handle loading the same
// store, the handle's own puts and commits), or every lookup after them
// walks again; and it must be dropped by what changes the lines or how they
// are read (a new declaration, another node, lines added behind the puts).
// Either way the next lookup answers as the walk does.
#include "entries_fixture.h"
#include "provider/cfg_provider.h"
#include "image/cfg_lineindex.h"
#include "image/cfg_handle_state.h"

#include <cerrno>
#include <cstring>
#include <functional>

namespace entries_test {
namespace {

constexpr int LINES = 20;

class IndexTest : public EntriesTest {
  protected:
    cfg_handle *other = nullptr;

    void SetUp() override {
        EntriesTest::SetUp();
        declare(CFG_SECTION_C, {"dev.path.mode.cnode"});
        lines l;
        for (int i = 1; i <= LINES; ++i)
            l.push_back("dev: p" + std::to_string(i) + " m" + std::to_string(i) +
                        (i % 3 ? " node1 " : " node2 "));
        set_cf_lines(h, l);
        commit_and_reload();
        other = open_handle();
        ASSERT_NE(other, nullptr);
    }

    cfg_line_index &index() { return cfg_state_of(h).line_index; }

    // A lookup through the index and the same lookup by the walk alone from
    // the same cursor agree.
    ::testing::AssertionResult as_walk(const char *key) {
        mervane_test::mismatches m;
        char with[64], without[64];
        std::memset(with, '#', sizeof with);
        std::memset(without, '#', sizeof without);
        errno = EDOM;
        const int rc = cfg_get_cstring(h, key, with, sizeof with);
        const int err = errno;
        char *const cursor = h->cf_cursor, *const last = h->cf_last;
        index().consult(false);
        errno = EDOM;
        m.eq("result", cfg_get_cstring(h, key, without, sizeof without), rc);
        m.eq("errno", errno, err);
        index().consult(true);
        m.eq("buffers differ", std::memcmp(with, without, sizeof with), 0);
        m.eq("cursor", h->cf_cursor, cursor);
        m.eq("last line", h->cf_last, last);
        return m.result();
    }
};

struct lifetime_row {
    mervane_test::source_site at;
    const char *what;
    // h, then another handle of the same store
    std::function<void(cfg_handle *, cfg_handle *)> event;
    bool index_lives;
};

// A put by h that must succeed.
std::function<void(cfg_handle *, cfg_handle *)> put(const char *key, const char *value, int vlen) {
    return [=](cfg_handle *h, cfg_handle *) { ASSERT_EQ(cfg_put_cstring(h, key, value, vlen), 1); };
}

TEST_F(IndexTest, LivesWhileTheLinesStayAsTheyAre) {
    const lifetime_row rows[] = {
        {MERVANE_HERE, "another handle loads the same store",
         [](cfg_handle *, cfg_handle *other) {
             ASSERT_EQ(cfg_lock(other, CFG_LOCK_READ), 1);
             cfg_unlock(other);
         },
         true},
        {MERVANE_HERE, "a field of the same length", put("dev.set2.mode", "xx", 2), true},
        {MERVANE_HERE, "a longer field moves the later lines", put("dev.set1.path", "longer", 6),
         true},
        {MERVANE_HERE, "an add", put("dev", "a b", 3), true},
        {MERVANE_HERE, "a set replaced", put("dev.set3", "r s", 3), true},
        {MERVANE_HERE, "a set deleted", put("dev.set4", nullptr, 0), true},
        {MERVANE_HERE, "a commit, and the working copy made from it",
         [](cfg_handle *h, cfg_handle *) { ASSERT_EQ(cfg_commit(h), 1); }, true},
        {MERVANE_HERE, "an unlock and a write lock again after a commit",
         [](cfg_handle *h, cfg_handle *) {
             ASSERT_EQ(cfg_commit(h), 1);
             cfg_unlock(h);
             ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
         },
         true},
        {MERVANE_HERE, "an unlock and a read lock again after a commit",
         [](cfg_handle *h, cfg_handle *) {
             ASSERT_EQ(cfg_commit(h), 1);
             cfg_unlock(h);
             ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
             cfg_unlock(h);
             ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
         },
         true},
        {MERVANE_HERE, "changes left uncommitted at an unlock",
         [](cfg_handle *h, cfg_handle *) {
             ASSERT_EQ(cfg_put_cstring(h, "dev.set2.mode", "zz", 2), 1);
             cfg_unlock(h);
             ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
         },
         false},
        {MERVANE_HERE, "another handle commits a value of the same length",
         [](cfg_handle *h, cfg_handle *other) {
             cfg_unlock(h);
             ASSERT_EQ(cfg_lock(other, CFG_LOCK_WRITE), 1);
             // A node name given for the node field is stored as it is.
             ASSERT_EQ(cfg_put_cstring(other, "dev.set5.cnode", "nodeX", 5), 1);
             ASSERT_EQ(cfg_commit(other), 1);
             cfg_unlock(other);
             ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
         },
         true},
        {MERVANE_HERE, "another handle moves a set to the end, the used count kept",
         [](cfg_handle *h, cfg_handle *other) {
             cfg_unlock(h);
             ASSERT_EQ(cfg_lock(other, CFG_LOCK_WRITE), 1);
             char line[64] = {};
             ASSERT_EQ(cfg_get_cstring(other, "dev.set3", line, sizeof line - 1), 0);
             ASSERT_EQ(line[0], ' ');
             ASSERT_EQ(cfg_put_cstring(other, "dev.set3", line + 1, -1), 1);
             ASSERT_EQ(cfg_commit(other), 1);
             cfg_unlock(other);
             ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
         },
         false},
        {MERVANE_HERE, "a declaration by another handle",
         [](cfg_handle *, cfg_handle *other) {
             ASSERT_EQ(cfg_lock(other, CFG_LOCK_WRITE), 1);
             ASSERT_EQ(cfg_update_parser_config(other, "dev.extra", CFG_SECTION_C), 1);
             cfg_unlock(other);
         },
         false},
        {MERVANE_HERE, "another node",
         [](cfg_handle *h, cfg_handle *) { cfg_resource(h, "node1"); }, false},
        {MERVANE_HERE, "a line added behind the puts",
         [](cfg_handle *h, cfg_handle *) { _io_providers->addcf(h, "dev: q r node1"); }, false},
    };
    auto check = [&](const lifetime_row &row) {
        mervane_test::mismatches m;
        // A complete index: a lookup that finds nothing reads every line.
        m.also("dev.set99", as_walk("dev.set99"));
        m.that("index describes the handle, complete", index().describes(h) && index().complete());
        if (m.failed())
            return m.result();
        row.event(h, other);
        m.eq("index lives", index().describes(h), row.index_lives);
        for (const char *key : {"dev.set1.path", "dev.set2", "dev.set7.mode", "dev.set19",
                                "dev.set13.cnode", "de.set5", "dev.set25"})
            m.also(key, as_walk(key));
        return m.result();
    };
    for (const lifetime_row &row : rows)
        mervane_test::expect_at(row.at, row.what, check(row));
}

} // namespace
} // namespace entries_test
