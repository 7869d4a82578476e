// When the line index of a handle lives on and when it is dropped: it must
// outlive what leaves the lines as they are (another handle loading the same
// store, the handle's own puts and commits), or every lookup after them
// walks again; and it must be dropped by what changes the lines or how they
// are read (a new declaration, another node, lines added behind the puts).
// Either way the next lookup answers as the walk does.
#include "entries_fixture.h"
#include "cfg_provider.h"
#include "cfg_lineindex.h"
#include "cfg_handle_state.h"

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
    void expect_as_walk(const char *key) {
        char with[64], without[64];
        std::memset(with, '#', sizeof with);
        std::memset(without, '#', sizeof without);
        errno = EDOM;
        const int rc = cfg_get_cstring(h, key, with, sizeof with);
        const int err = errno;
        char *const cursor = h->cf_cursor, *const last = h->cf_last;
        index().consult(false);
        errno = EDOM;
        EXPECT_EQ(cfg_get_cstring(h, key, without, sizeof without), rc) << key;
        EXPECT_EQ(errno, err) << key;
        index().consult(true);
        EXPECT_EQ(std::memcmp(with, without, sizeof with), 0) << key;
        EXPECT_EQ(h->cf_cursor, cursor) << key;
        EXPECT_EQ(h->cf_last, last) << key;
    }
};

struct lifetime_row {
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
        {"another handle loads the same store",
         [](cfg_handle *, cfg_handle *other) {
             ASSERT_EQ(cfg_lock(other, CFG_LOCK_READ), 1);
             cfg_unlock(other);
         },
         true},
        {"a field of the same length", put("dev.set2.mode", "xx", 2), true},
        {"a longer field moves the later lines", put("dev.set1.path", "longer", 6), true},
        {"an add", put("dev", "a b", 3), true},
        {"a set replaced", put("dev.set3", "r s", 3), true},
        {"a set deleted", put("dev.set4", nullptr, 0), true},
        {"a commit, and the working copy made from it",
         [](cfg_handle *h, cfg_handle *) { ASSERT_EQ(cfg_commit(h), 1); }, true},
        {"a declaration by another handle",
         [](cfg_handle *, cfg_handle *other) {
             ASSERT_EQ(cfg_lock(other, CFG_LOCK_WRITE), 1);
             ASSERT_EQ(cfg_update_parser_config(other, "dev.extra", CFG_SECTION_C), 1);
             cfg_unlock(other);
         },
         false},
        {"another node", [](cfg_handle *h, cfg_handle *) { cfg_resource(h, "node1"); }, false},
        {"a line added behind the puts",
         [](cfg_handle *h, cfg_handle *) { _io_providers->addcf(h, "dev: q r node1"); }, false},
    };
    for (const lifetime_row &row : rows) {
        SCOPED_TRACE(row.what);
        // A complete index: a lookup that finds nothing reads every line.
        expect_as_walk("dev.set99");
        ASSERT_TRUE(index().describes(h) && index().complete());
        row.event(h, other);
        EXPECT_EQ(index().describes(h), row.index_lives);
        for (const char *key : {"dev.set1.path", "dev.set2", "dev.set7.mode", "dev.set19",
                                "dev.set13.cnode", "de.set5", "dev.set25"})
            expect_as_walk(key);
    }
}

} // namespace
} // namespace entries_test
