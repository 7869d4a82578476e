// Entry lookup in both sections: set numbering, the node filter, the prefix
// rule on tags, field positions, buffers, the hint and the cursors.
#include "entries_fixture.h"
#include "codec/cfg_format.h"

#include <cerrno>
#include <cstring>

namespace entries_test {
namespace {

class LookupTest : public EntriesTest {
  protected:
    void SetUp() override {
        EntriesTest::SetUp();
        declare(CFG_SECTION_C, {"dev.path.mode.cnode", "ab.x.y"});
        declare(CFG_SECTION_P, {"lim.low.high.cnode", "flag.v"});
        set_cf_lines(h, sp_lines({"dev:·a·-·node1·", "ab:·1·2", "dev:·b·rw·node2·", "abc:·3·4",
                                  "dev:·c·ro·node1·", "abd:·5"}));
        set_pf_lines(h, sp_lines({"lim:·1·2·node2·", "lim:·3·4·node1·", "flag:·on"}));
        commit_and_reload(CFG_LOCK_READ);
    }

    // A lookup's result, errno and the value as a string.
    struct answer {
        int result;
        int err;
        std::string value;
    };
    answer get(bool c_section, const char *key) {
        char buf[256];
        std::memset(buf, '#', sizeof buf);
        errno = EDOM;
        int r = (c_section ? cfg_get_cstring : cfg_get_pstring)(h, key, buf, sizeof buf);
        int err = errno;
        std::string value = r >= 0 ? std::string(buf) : std::string(buf, 1);
        return {r, err, value};
    }
};

struct lookup_row {
    mervane_test::source_site at;
    const char *resource;
    const char *key;
    int result;
    int err;           // EDOM: left as it was
    const char *value; // "#" when the buffer must stay untouched
};

TEST_F(LookupTest, CSection) {
    const lookup_row rows[] = {
        {MERVANE_HERE, nullptr, "dev.set2", 0, EDOM,
         " b rw node2 "}, // values with the leading space
        {MERVANE_HERE, nullptr, "dev.set3.mode", 2, 0, "ro"},
        {MERVANE_HERE, nullptr, "dev.set1.mode", 0, 0, ""}, // "-" is an empty field
        {MERVANE_HERE, nullptr, "dev.set1.path", 1, 0, "a"},
        {MERVANE_HERE, nullptr, "dev.set4", -1, ESRCH, "#"},
        {MERVANE_HERE, nullptr, "dev.set01", -1, ESRCH, "#"}, // set names as the walk forms them
        {MERVANE_HERE, nullptr, "dev.set0", -1, ESRCH, "#"},
        {MERVANE_HERE, nullptr, "dev.set", -1, ESRCH, "#"},
        {MERVANE_HERE, nullptr, "dev.set1.size", -1, ESRCH, "#"}, // not declared
        {MERVANE_HERE, nullptr, "dev", -1, ESRCH, "#"},           // no set name
        {MERVANE_HERE, nullptr, "", -1, ESRCH, "#"},
        {MERVANE_HERE, nullptr, "...", -1, ESRCH, "#"},
        {MERVANE_HERE, nullptr, "..dev..set2..path..x", 1, 0, "b"},   // empty components skipped
        {MERVANE_HERE, "node1", "dev.set2", 0, EDOM, " c ro node1 "}, // the node's own sets only
        {MERVANE_HERE, "node1", "dev.set3", -1, ESRCH, "#"},
        {MERVANE_HERE, "node2", "dev.set1.mode", 2, 0, "rw"},
        {MERVANE_HERE, "node3", "dev.set1", -1, ESRCH, "#"},
        {MERVANE_HERE, nullptr, "ab.set2", 0, EDOM, " 3 4"}, // ab also walks abc and abd
        {MERVANE_HERE, nullptr, "ab.set3.x", 1, 0, "5"},
        {MERVANE_HERE, nullptr, "ab.set3.y", -1, ESRCH,
         "#"},                                              // fewer words than the field's position
        {MERVANE_HERE, nullptr, "abc.set1.y", 2, 0, "4"},   // fields of abc found through ab
        {MERVANE_HERE, nullptr, "a.set1", 0, EDOM, " 1 2"}, // "a" begins ab, abc and abd
        {MERVANE_HERE, nullptr, "x.set1", -1, ESRCH, "#"},
    };
    auto check = [&](const lookup_row &row) {
        mervane_test::mismatches m;
        cfg_resource(h, row.resource);
        answer a = get(true, row.key);
        m.eq("a.result", a.result, row.result);
        m.eq("a.err", a.err, row.err);
        m.eq("a.value", a.value, row.value);
        return m.result();
    };
    for (const lookup_row &row : rows)
        mervane_test::expect_at(row.at, row.key, check(row));
}

TEST_F(LookupTest, PSection) {
    const lookup_row rows[] = {
        {MERVANE_HERE, nullptr, "lim.set1", 0, EDOM, " 1 2 node2 "},
        {MERVANE_HERE, nullptr, "lim.set1.high", 2, 0, "2"},
        {MERVANE_HERE, nullptr, "lim.high", 2, 0, "2"},      // field of the first line of the tag
        {MERVANE_HERE, "node1", "lim.high", 2, 0, "2"},      // whichever node it belongs to
        {MERVANE_HERE, "node1", "lim.set1", -1, ESRCH, "#"}, // the first line is another node's
        {MERVANE_HERE, "node2", "lim.set1.low", 1, 0, "1"},
        {MERVANE_HERE, nullptr, "lim.set2", -1, ESRCH, "#"}, // read as a field named set2
        {MERVANE_HERE, nullptr, "lim.set", -1, ESRCH, "#"},
        {MERVANE_HERE, nullptr, "lim.set.high", -1, ESRCH, "#"},
        {MERVANE_HERE, nullptr, "lim.size", -1, ESRCH, "#"},
        {MERVANE_HERE, nullptr, "flag.v", 1, 0, "on"},
        {MERVANE_HERE, nullptr, "flag.set1.v", 1, 0, "on"},
        {MERVANE_HERE, nullptr, "lim", -1, ESRCH, "#"},
    };
    auto check = [&](const lookup_row &row) {
        mervane_test::mismatches m;
        cfg_resource(h, row.resource);
        answer a = get(false, row.key);
        m.eq("a.result", a.result, row.result);
        m.eq("a.err", a.err, row.err);
        m.eq("a.value", a.value, row.value);
        return m.result();
    };
    for (const lookup_row &row : rows)
        mervane_test::expect_at(row.at, row.key, check(row));
}

TEST_F(LookupTest, PFieldOfSecondLineWhenFirstLacksIt) {
    // The first line is too short for the field: the walk goes on with the
    // field name "set1" and finds nothing.
    cfg_unlock(h);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    set_pf_lines(h, sp_lines({"lim:·1", "lim:·3·4·node1·"}));
    EXPECT_EQ(get(false, "lim.high").result, -1);
    EXPECT_EQ(get(false, "lim.low").value, "1");
}

TEST_F(LookupTest, BufferFilledLikeStrncpy) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(cfg_get_cstring(h, "dev.set3.mode", buf, 2), 2);
    EXPECT_EQ(std::string(buf, 3), "ro#"); // exactly len bytes, no terminator
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(cfg_get_cstring(h, "dev.set3.mode", buf, 6), 2);
    EXPECT_EQ(std::string(buf, 7), std::string("ro\0\0\0\0#", 7)); // padded to len
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(cfg_get_cstring(h, "dev.set1", buf, 4), 0);
    EXPECT_EQ(std::string(buf, 5), " a -#");
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(cfg_get_pstring(h, "lim.high", buf, 1), 2);
    EXPECT_EQ(std::string(buf, 2), "2#");
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(cfg_get_cstring(h, "dev.set3.mode", buf, 0), 2);
    EXPECT_EQ(buf[0], '#');
}

TEST_F(LookupTest, CursorEffects) {
    char buf[64];
    ASSERT_EQ(cfg_get_cstring(h, "dev.set2", buf, sizeof buf), 0);
    const char *area = h->header->cf_current;
    const size_t third = area_bytes(sp_lines({"dev:·a·-·node1·", "ab:·1·2"})).size();
    EXPECT_EQ(h->cf_last, area + third);
    EXPECT_EQ(h->cf_cursor, area + third + sp("dev:·b·rw·node2·").size() + 1);
    ASSERT_EQ(cfg_get_cstring(h, "dev.set9", buf, sizeof buf), -1);
    EXPECT_EQ(h->cf_cursor, area + h->header->cf_used);
    EXPECT_EQ(h->cf_last, area + h->header->cf_used - sp("abd:·5").size() - 1);

    ASSERT_EQ(cfg_get_pstring(h, "flag.v", buf, sizeof buf), 1);
    EXPECT_EQ(h->pf_cursor, h->header->pf_current + h->header->pf_used);
}

TEST_F(LookupTest, HintContinuesFromCursor) {
    EXPECT_EQ(cfg_hint(h, CFG_HINT_CONTINUE) & CFG_HINT_CONTINUE, CFG_HINT_CONTINUE);
    std::vector<std::string> seen;
    char buf[64];
    while (cfg_get_cstring(h, "dev.set1.path", buf, sizeof buf) > 0)
        seen.emplace_back(buf);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(seen, (lines{"a", "b", "c"}));
    // The cursor stays at the end: nothing is found any more.
    EXPECT_EQ(cfg_get_cstring(h, "ab.set1", buf, sizeof buf), -1);
    cfg_rewind(h, CFG_SECTION_C);
    EXPECT_EQ(cfg_get_cstring(h, "dev.set2.path", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "b");
    EXPECT_EQ(cfg_get_cstring(h, "dev.set1.path", buf, sizeof buf), 1); // counts from the cursor
    EXPECT_STREQ(buf, "c");
}

TEST_F(LookupTest, NeedsReadLock) {
    cfg_unlock(h);
    char buf[8] = "keep";
    for (auto get : {cfg_get_cstring, cfg_get_pstring}) {
        errno = 0;
        EXPECT_EQ(get(h, "dev.set1", buf, sizeof buf), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_STREQ(buf, "keep");
    }
    errno = 0;
    EXPECT_EQ(cfg_get_cstring(nullptr, "dev.set1", buf, sizeof buf), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST_F(LookupTest, UnusableKeysRefused) {
    const std::string long_key = "dev.set1." + std::string(CFG_MAX_KEY, 'p');
    char buf[8] = "keep";
    for (auto get : {cfg_get_cstring, cfg_get_pstring}) {
        for (const char *key : {static_cast<const char *>(nullptr), long_key.c_str()}) {
            errno = 0;
            EXPECT_EQ(get(h, key, buf, sizeof buf), -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_STREQ(buf, "keep");
        }
    }
    // A key of exactly 255 characters is still read.
    const std::string longest = "dev.set1.path" + std::string(CFG_MAX_KEY - 13, '.');
    EXPECT_EQ(cfg_get_cstring(h, longest.c_str(), buf, sizeof buf), 1);
}

TEST_F(LookupTest, NoMessageSet) {
    char buf[8];
    EXPECT_EQ(cfg_get_cstring(h, "none.set1", buf, sizeof buf), -1);
    EXPECT_EQ(cfg_get_pstring(h, nullptr, buf, sizeof buf), -1);
    EXPECT_STREQ(cfg_error(nullptr), "");
}

// A stale image is reloaded first: changes not committed are gone.
TEST_F(LookupTest, StaleImageReloadedBeforeWalk) {
    cfg_unlock(h);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    ASSERT_EQ(cfg_put_cstring(h, "ab", "new", 3), 1);
    // A stale mark that no declaration set (a declaration's keeps the image).
    h->header->state |= HDR_STALE;
    char buf[64];
    EXPECT_EQ(cfg_get_cstring(h, "ab.set4", buf, sizeof buf), -1);
    EXPECT_EQ(cf_lines(h).size(), 6u);
    // The reload under the write lock prepared a working copy apart from
    // the copy the store selects.
    EXPECT_EQ(cfg_put_cstring(h, "ab", "again", 5), 1);
    ASSERT_EQ(cfg_commit(h), 1);
    EXPECT_EQ(stored_cf_lines().back(), "ab: again - ");
}

TEST_F(LookupTest, StaleImageThatCannotBeLoadedReadsAsEmpty) {
    cfg_unlock(h);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    mervane_test::write_file(store, "garbage, not a store");
    h->header->state |= HDR_STALE; // not a declaration's mark: the call reloads
    char buf[64];
    EXPECT_EQ(cfg_get_cstring(h, "dev.set1", buf, sizeof buf), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(h->header->cf_used, 0);
    EXPECT_EQ(h->header->pf_used, 0);
    EXPECT_EQ(cfg_put_cstring(h, "dev", "z", 1), 1);
    EXPECT_EQ(cf_lines(h), (lines{"dev: z -  - "}));
}

// ---------------------------------------------------------------------------
// A damaged area: over-long lines, a missing last terminator, lines that are
// not entries.  Nothing is read or written outside the image or a buffer,
// and a line too long for a line buffer is no entry: it is never handed out
// cut nor rewritten, and stays in the area byte for byte.
// ---------------------------------------------------------------------------

TEST_F(LookupTest, DamagedArea) {
    cfg_unlock(h);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    const std::string huge = "dev: " + std::string(3000, 'h') + " rw node1";
    const std::string longest = "dev: " + std::string(CFG_MAX_LINE - 5 - 10, 'e') + " -  node1 ";
    ASSERT_EQ(longest.size(), CFG_MAX_LINE);
    const std::string over = longest + "x"; // one character more than a line holds
    std::string bytes = std::string("garbage without colon\0", 22) + std::string(":no tag\0", 8) +
                        huge + '\0' + over + '\0' + longest + '\0' + "dev: q w node1";
    std::memcpy(h->header->cf_current, bytes.data(), bytes.size());
    h->header->cf_used = static_cast<int32_t>(bytes.size());

    char buf[2048];
    // The line of exactly 1023 characters is set1, the longer ones count
    // for nothing.
    for (const char *resource : {static_cast<const char *>(nullptr), "node1"}) {
        cfg_resource(h, resource);
        std::memset(buf, '#', sizeof buf);
        ASSERT_EQ(cfg_get_cstring(h, "dev.set1", buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf), longest.substr(4));
        // The last line lacks its terminator and is read up to the area's end.
        ASSERT_EQ(cfg_get_cstring(h, "dev.set2.mode", buf, sizeof buf), 2);
        EXPECT_STREQ(buf, "w");
        EXPECT_EQ(h->cf_cursor, h->header->cf_current + h->header->cf_used);
        EXPECT_EQ(cfg_get_cstring(h, "dev.set3", buf, sizeof buf), -1);
        EXPECT_EQ(errno, ESRCH);
        EXPECT_EQ(cfg_get_cstring(h, "de.set1.mode", buf, sizeof buf), 0);
    }

    // Changes reach the readable lines only; the over-long ones keep every
    // byte, wherever the area's tail moves them.
    cfg_resource(h, nullptr);
    ASSERT_EQ(cfg_put_cstring(h, "dev.set1.path", "p", 1), 1);
    ASSERT_EQ(cfg_put_cstring(h, "dev.set2.path", "qq", 2), 1);
    EXPECT_EQ(cf_lines(h), (lines{"garbage without colon", ":no tag", huge, over, "dev: p -  - ",
                                  "dev: qq w  - "}));
    ASSERT_EQ(cfg_put_cstring(h, "dev.set1", nullptr, 0), 1);
    ASSERT_EQ(cfg_put_cstring(h, "dev.set1", "r", 1), 1);
    EXPECT_EQ(cf_lines(h), (lines{"garbage without colon", ":no tag", huge, over, "dev: r -  - "}));
    EXPECT_EQ(cfg_put_cstring(h, "dev.set2", nullptr, 0), -1);
    EXPECT_EQ(h->header->cf_used,
              static_cast<int32_t>(22 + 8 + huge.size() + 1 + over.size() + 1 + 13));

    // The P section's reading of a key passes the over-long first line by.
    set_pf_lines(h, {"lim: " + std::string(CFG_MAX_LINE, 'h') + " 5 node1", "lim: 1 2 node1 "});
    const lines pf = pf_lines(h);
    ASSERT_EQ(cfg_get_pstring(h, "lim.high", buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "2");
    cfg_resource(h, "node1");
    ASSERT_EQ(cfg_put_pstring(h, "lim.low", "7", 1), 1);
    EXPECT_EQ(pf_lines(h), (lines{pf[0], "lim: 7 2 node1 "}));
}

TEST_F(LookupTest, RewritingUnterminatedLastLineKeepsAreaInBounds) {
    cfg_unlock(h);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    set_pf_lines(h, {});
    const std::string last = "lim: 1 2 node1";
    std::memcpy(h->header->pf_current, last.data(), last.size());
    h->header->pf_used = static_cast<int32_t>(last.size());
    cfg_resource(h, "node1");
    ASSERT_EQ(cfg_put_pstring(h, "lim.low", "7", 1), 1);
    EXPECT_EQ(pf_lines(h), (lines{"lim: 7 2 node1 "}));
    EXPECT_EQ(h->header->pf_used, 16);
}

} // namespace
} // namespace entries_test
