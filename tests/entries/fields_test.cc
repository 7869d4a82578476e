// Field-list helpers: counting and slicing words, the node filter and node
// stamping.
#include "entries_fixture.h"
#include "codec/cfg_format.h"
#include "codec/cfg_schema_text.h"
#include "schema/cfg_schema.h"

namespace entries_test {
namespace {

TEST(CountFields, Cases) {
    // Only spaces part words here: "a\tb" counts as one word, and runs of spaces at either end or
    // between words add nothing.
    struct {
        const char *text;
        int words;
    } cases[] = {{nullptr, 0}, {"", 0},  {"    ", 0},  {"  a   b  ", 2},
                 {"a\tb", 1},  {"a", 1}, {"- - -", 3}, {" x:y.z  w ", 2}};
    for (const auto &c : cases)
        EXPECT_EQ(cfg_cnt_flds(c.text), c.words) << (c.text ? c.text : "(null)");
}

TEST(MoveFields, Ranges) {
    struct {
        mervane_test::source_site at;
        const char *src;
        int from, to;
        int result;
        const char *appended;
    } cases[] = {
        {MERVANE_HERE, "a b c d", 2, 3, 4, "b c "},
        {MERVANE_HERE, "a b c d", 3, 9, 4, "c d "},
        {MERVANE_HERE, "a b c d", 2, 1, 0, ""},
        {MERVANE_HERE, "a b c d", 1, 0, 0, ""},
        {MERVANE_HERE, "a b c d", 0, 3, -1, ""},
        {MERVANE_HERE, "a b c d", 0, 0, -1, ""},
        {MERVANE_HERE, "", 1, 3, 0, ""},
        {MERVANE_HERE, "a b c d", -2, 2, 4, "a b "},
        {MERVANE_HERE, "  a   b ", 1, 2, 2, "a b "},
        {MERVANE_HERE, "a b c d", 5, 9, 4, ""},
        {MERVANE_HERE, "a b c d", -1, -1, 4, ""},
    };
    auto check = [&](const auto &c) {
        mervane_test::mismatches m;
        cfg_line dst;
        // Text already in the line must survive, also where the range is refused; each copied word
        // follows it with one space after it, whatever the spacing in the source.
        dst.append("x ");
        m.eq("cfg_fld_mov(dst, c.src, c.from, c.to)", cfg_fld_mov(dst, c.src, c.from, c.to),
             c.result);
        m.eq("dst.view()", dst.view(), std::string("x ") + c.appended);
        m.that("not dst.overflow", !(dst.overflow));
        return m.result();
    };
    for (const auto &c : cases)
        mervane_test::expect_at(
            c.at, std::string(c.src) + " " + std::to_string(c.from) + ".." + std::to_string(c.to),
            check(c));
}

TEST(MoveFields, FullBufferMarksOverflowWithoutCutWord) {
    cfg_line dst;
    // Three bytes are left, just enough for "ab " and its space. "cd" then finds no room and is
    // left out whole, yet the result still counts both words.
    dst.append(std::string(CFG_MAX_LINE - 3, 'p'));
    EXPECT_EQ(cfg_fld_mov(dst, "ab cd", 1, 2), 2);
    EXPECT_TRUE(dst.overflow);
    EXPECT_EQ(dst.view(), std::string(CFG_MAX_LINE - 3, 'p') + "ab ");
    // The line is now full, with len equal to CFG_MAX_LINE, and the terminator still has its place
    // behind the last byte.
    EXPECT_EQ(dst.c_str()[dst.len], '\0');
}

class NodeTest : public EntriesTest {
  protected:
    void SetUp() override {
        // The base goes first: declare needs the open handle and the write lock it takes.
        EntriesTest::SetUp();
        // plain: no node field; dev: node field at 3 of 3; quad: at 3 of 4;
        // first: at 1.
        declare(CFG_SECTION_C,
                {"plain.a.b", "dev.path.mode.cnode", "quad.a.b.cnode.d", "first.cnode.x"});
        // Declared in the P section only, so the rows below can tell which table a lookup used.
        declare(CFG_SECTION_P, {"lim.cnode"});
    }
};

TEST_F(NodeTest, FilterNode) {
    // The node field is found by its position in the declaration, and the word at that position is
    // compared with the resource. For dev that is word 3: " a b node2" is hidden from node1, and
    // so is " a  -  - ", whose third word is a plain dash. A tag without a node field in the given
    // table is visible to every node.
    struct {
        mervane_test::source_site at;
        const char *resource;
        const cfg_tag_entry *table;
        const char *tag;
        const char *values;
        int visible;
    } cases[] = {
        {MERVANE_HERE, nullptr, cfg_schema().chead, "dev", " a b node2",
         1}, // no resource: every entry
        {MERVANE_HERE, nullptr, cfg_schema().chead, "dev", " a", 1},
        {MERVANE_HERE, "node1", cfg_schema().chead, "plain", " a b", 1}, // not node-specific
        {MERVANE_HERE, "node1", cfg_schema().chead, "dev", " a b node1 ", 1},
        {MERVANE_HERE, "node1", cfg_schema().chead, "dev", " a b node2 ", 0},
        {MERVANE_HERE, "node1", cfg_schema().chead, "dev", " a b node1x", 0}, // exact name only
        {MERVANE_HERE, "node1", cfg_schema().chead, "dev", " a  -  - ", 0},
        {MERVANE_HERE, "node1", cfg_schema().chead, "dev", " a b",
         0}, // fewer words than the node field
        {MERVANE_HERE, "node1", cfg_schema().chead, "device", " a b node1",
         1}, // the prefix rule finds dev's field
        {MERVANE_HERE, "node1", cfg_schema().phead, "lim", " node1", 1},
        {MERVANE_HERE, "node1", cfg_schema().phead, "lim", " node2", 0},
        {MERVANE_HERE, "node1", cfg_schema().phead, "dev", " a b node2",
         1}, // the P table knows no dev
    };
    for (const auto &c : cases) {
        // The resource stays with the handle from row to row, so each row sets its own, null
        // included.
        cfg_resource(h, c.resource);
        mervane_test::mismatches m;
        m.eq("visible", cfg_filter_node(h, c.table, c.values, c.tag), c.visible);
        mervane_test::expect_at(c.at,
                                std::string(c.tag) + ":" + c.values + " for " +
                                    (c.resource ? c.resource : "(none)"),
                                m.result());
    }
}

TEST_F(NodeTest, InsertNode) {
    // The line is rebuilt as the words before the node field, the node, then the words after it up
    // to the last declared field. For quad, "a b c d e f" keeps words 1 and 2, puts hostb in place
    // of c, keeps d and drops e and f. Without a resource the stamp is " - " with its own leading
    // space, hence the double space in "a b  - ". A tag without a node field keeps even its
    // doubled spaces.
    struct {
        mervane_test::source_site at;
        const char *resource;
        const char *tag;
        const char *values;
        const char *stamped;
    } cases[] = {
        {MERVANE_HERE, "node1", "plain", "a  b", "a  b"}, // no node field: unchanged
        {MERVANE_HERE, nullptr, "plain", "a  b", "a  b"},
        {MERVANE_HERE, "hostb", "dev", "a b x", "a b hostb "},
        {MERVANE_HERE, nullptr, "dev", "a b x", "a b  - "},
        {MERVANE_HERE, "hostb", "quad", "a b", "a b hostb "}, // node field past the words
        {MERVANE_HERE, "hostb", "quad", "a", "a hostb "},     // lands in position 2
        {MERVANE_HERE, "hostb", "quad", "a b c d e f",
         "a b hostb d "}, // words after the last field dropped
        {MERVANE_HERE, nullptr, "quad", "a  b  c  d", "a b  - d "},
        {MERVANE_HERE, "hostb", "first", "x y", "hostb y "},
        {MERVANE_HERE, nullptr, "first", "x y", " - y "},
        {MERVANE_HERE, "hostb", "device", "a b c",
         "a b hostb "}, // fields counted by exact tag: device has none
    };
    auto check = [&](const auto &c) {
        mervane_test::mismatches m;
        cfg_resource(h, c.resource);
        cfg_line line;
        line.append(c.values);
        // The 0 is the offset at which the values start; here the line holds nothing else.
        cfg_insert_node(h, cfg_schema().chead, line, 0, c.tag);
        m.eq("line.view()", line.view(), c.stamped);
        m.that("not line.overflow", !(line.overflow));
        return m.result();
    };
    for (const auto &c : cases)
        mervane_test::expect_at(c.at, std::string(c.tag) + ":" + c.values, check(c));
}

TEST_F(NodeTest, InsertNodeRewritesOnlyTheValues) {
    cfg_resource(h, "n1");
    cfg_line line;
    line.append("quad: a b c d");
    // The values start at 6, behind "quad: ", and the tag in front must come through unchanged.
    cfg_insert_node(h, cfg_schema().chead, line, 6, "quad");
    EXPECT_EQ(line.view(), "quad: a b n1 d ");
}

TEST_F(NodeTest, InsertNodeResultTooLongMarksOverflow) {
    // The stamped line would be "a b ", the node and a closing space: 4 + (CFG_MAX_LINE - 4) + 1,
    // one byte more than a line holds.
    const std::string node(CFG_MAX_LINE - 4, 'n');
    cfg_resource(h, node.c_str());
    cfg_line line;
    line.append("a b c");
    cfg_insert_node(h, cfg_schema().chead, line, 0, "dev");
    EXPECT_TRUE(line.overflow);
    // What the line holds after an overflow is left open; only its length is bounded.
    EXPECT_LE(line.len, CFG_MAX_LINE);
}

} // namespace
} // namespace entries_test
