// Entry updates in both sections: the worked results, the failure rules,
// capacity and text limits.
#include "entries_fixture.h"
#include "codec/cfg_format.h"

#include <cerrno>
#include <cstring>

namespace entries_test {
namespace {

constexpr int UNCHANGED = EDOM; // errno sentinel: the call must leave it alone

struct put_row {
    mervane_test::source_site at;
    const char *name;
    std::vector<std::string_view> before;
    bool resource; // bound to node1
    const char *key;
    const char *value;
    int vlen;
    int result;
    int err; // errno afterwards; UNCHANGED when the call must not set it
    std::vector<std::string_view> after;
};

std::ostream &operator<<(std::ostream &os, const put_row &r) { return os << r.name; }

std::string row_name(const ::testing::TestParamInfo<put_row> &info) { return info.param.name; }

class PutTableTest : public EntriesTest, public ::testing::WithParamInterface<put_row> {
  protected:
    // Runs one row in the section: the lines before, the put, the lines
    // after, and the same lines once more from the store after a commit;
    // a mismatch is reported once, at the row.
    void run(int section, const char *spec) {
        const put_row &row = GetParam();
        mervane_test::expect_at(row.at, row.name, check(row, section, spec));
    }

    ::testing::AssertionResult check(const put_row &row, int section, const char *spec) {
        declare(section, {spec});
        const bool c = section == CFG_SECTION_C;
        mervane_test::mismatches m;
        (c ? set_cf_lines : set_pf_lines)(h, sp_lines(row.before));
        commit_and_reload();
        m.eq("lines before", c ? cf_lines(h) : pf_lines(h), sp_lines(row.before));
        if (!m.empty())
            return m.result();
        cfg_resource(h, row.resource ? "node1" : nullptr);

        const std::string value = row.value != nullptr ? sp(row.value) : std::string();
        errno = UNCHANGED;
        int rc = (c ? cfg_put_cstring : cfg_put_pstring)(
            h, row.key, row.value != nullptr ? value.c_str() : nullptr, row.vlen);
        const int err = errno;
        const lines expected = sp_lines(row.after);
        m.eq("result", rc, row.result)
            .eq("errno", err, row.err)
            .eq("lines", c ? cf_lines(h) : pf_lines(h), expected)
            .eq("bytes used", c ? h->header->cf_used : h->header->pf_used,
                static_cast<int32_t>(area_bytes(expected).size()));
        if (err != row.err)
            m.context(std::string("errno afterwards: ") + std::strerror(err) + "\n");

        commit_and_reload();
        m.eq("lines after a commit", c ? cf_lines(h) : pf_lines(h), expected)
            .eq("stored lines", c ? stored_cf_lines() : stored_pf_lines(), expected);
        return m.result();
    }
};

// Schema C:dev.path.mode.cnode; resource node1 unless the row says "nores".
using CPutTableTest = PutTableTest;
TEST_P(CPutTableTest, Row) { run(CFG_SECTION_C, "dev.path.mode.cnode"); }

INSTANTIATE_TEST_SUITE_P(
    Worked, CPutTableTest,
    // clang-format off
    ::testing::Values(
        put_row{MERVANE_HERE, "AddStampsNode", {}, true, "dev", "x", 1, 1, UNCHANGED,
                {"dev:·x·-·node1·"}},
        put_row{MERVANE_HERE, "AddWithoutResource", {}, false, "dev", "x", 1, 1, UNCHANGED,
                {"dev:·x·-··-·"}},
        put_row{MERVANE_HERE, "AddCompleteEntryAsGiven",
                {"dev:·x·-·node1·"}, true, "dev", "y·z·node1", 9, 1, UNCHANGED,
                {"dev:·x·-·node1·", "dev:·y·z·node1"}},
        put_row{MERVANE_HERE, "AddTooManyWords", {}, true, "dev", "a·b·c·d", 7, -1, UNCHANGED, {}},
        // The new line carries the key's tag, not the key text with its dots
        // (a line of tag "..dev." could never be addressed by a key).
        put_row{MERVANE_HERE, "AddKeyWithDotsWritesItsTag", {}, true, "..dev.", "x", 1, 1,
                UNCHANGED,
                {"dev:·x·-·node1·"}},
        put_row{MERVANE_HERE, "ReplaceMovesSetToEnd",
                {"dev:·x·-·node1·", "dev:·y·z·node1"}, true, "dev.set1", "p", 1, 1, UNCHANGED,
                {"dev:·y·z·node1", "dev:·p·-·node1·"}},
        put_row{MERVANE_HERE, "Delete",
                {"dev:·y·z·node1", "dev:·p·-·node1·"}, true, "dev.set1", nullptr, 0, 1,
                UNCHANGED, {"dev:·p·-·node1·"}},
        put_row{MERVANE_HERE, "FieldChangeGrowsLine",
                {"dev:·x·-·node1·"}, true, "dev.set1.mode", "rw", 2, 1, UNCHANGED,
                {"dev:·x·rw·node1·"}},
        put_row{MERVANE_HERE, "FieldChangeWithoutResource",
                {"dev:·x·-·node1·"}, false, "dev.set1.mode", "rw", 2, 1, UNCHANGED,
                {"dev:·x·rw··-·"}},
        put_row{MERVANE_HERE, "NodeFieldWrittenAsGiven",
                {"dev:·x·rw·node1·"}, true, "dev.set1.cnode", "node2", 5, 1, UNCHANGED,
                {"dev:·x·rw·node2·"}},
        put_row{MERVANE_HERE, "FieldValueOfTwoWordsRestamped",
                {"dev:·x·-·node1·"}, true, "dev.set1.mode", "a·b", 3, 1, UNCHANGED,
                {"dev:·x·a·node1·"}},
        put_row{MERVANE_HERE, "UndeclaredField",
                {"dev:·x·-·node1·"}, true, "dev.set1.size", "1", 1, -1, UNCHANGED,
                {"dev:·x·-·node1·"}},
        put_row{MERVANE_HERE, "MissingSet",
                {"dev:·x·-·node1·"}, true, "dev.set2", "q", 1, -1, ESRCH, {"dev:·x·-·node1·"}},
        // Empty field value: stored as "-" so that the node field keeps its
        // place (as first written, the later words moved forward and the
        // line became dev:·x·node1·node1·).
        put_row{MERVANE_HERE, "EmptyFieldValueStoredAsDash",
                {"dev:·x·-·node1·"}, true, "dev.set1.mode", "", -1, 1, UNCHANGED,
                {"dev:·x·-·node1·"}},
        put_row{MERVANE_HERE, "BlankFieldValueStoredAsDash",
                {"dev:·x·rw·node1·"}, true, "dev.set1.mode", "··", -1, 1, UNCHANGED,
                {"dev:·x·-·node1·"}},
        // A change of a line that the tag's prefix rule found keeps that
        // line's own tag.
        put_row{MERVANE_HERE, "FieldChangeKeepsFoundTag",
                {"device:·x·-·node1·"}, true, "dev.set1.mode", "rw", 2, 1, UNCHANGED,
                {"device:·x·rw·node1·"}},
        put_row{MERVANE_HERE, "ReplaceKeepsFoundTag",
                {"device:·x·-·node1·", "dev:·a·b·node1"}, true, "dev.set1", "q", 1, 1,
                UNCHANGED, {"dev:·a·b·node1", "device:·q·-·node1·"}},
        put_row{MERVANE_HERE, "AddEmptyValueFillsPlaceholders", {}, true, "dev", "", -1, 1,
                UNCHANGED,
                {"dev:·-·-·node1·"}},
        put_row{MERVANE_HERE, "AddEmptyValueWithoutResource", {}, false, "dev", "", -1, 1,
                UNCHANGED,
                {"dev:·-·-··-·"}},
        put_row{MERVANE_HERE, "AddUndeclaredTagWithoutWords", {}, true, "other", "", -1, 1,
                UNCHANGED,
                {"other:·"}},
        put_row{MERVANE_HERE, "AddUndeclaredTagWithWords", {}, true, "other", "x", -1, -1,
                UNCHANGED, {}},
        // The word count covers the whole value, vlen only what is copied.
        put_row{MERVANE_HERE, "VlenCutsValueNotWordCount", {}, true, "dev", "a·b", 1, 1, UNCHANGED,
                {"dev:·a·-·node1·"}},
        put_row{MERVANE_HERE, "KeyWithFourComponentsActsAsThree",
                {"dev:·x·-·node1·"}, true, "dev.set1.mode.extra", "rw", 2, 1, UNCHANGED,
                {"dev:·x·rw·node1·"}},
        put_row{MERVANE_HERE, "TrailingDotIsWholeSetForm",
                {"dev:·x·-·node1·"}, true, "dev.set1.", nullptr, 0, 1, UNCHANGED, {}},
        put_row{MERVANE_HERE, "FieldChangeKeepingLength",
                {"dev:·x·ro·node1·"}, true, "dev.set1.mode", "rw", 2, 1, UNCHANGED,
                {"dev:·x·rw·node1·"}},
        put_row{MERVANE_HERE, "DeleteLastLine",
                {"dev:·a·-·node1·", "dev:·b·-·node1·"}, true, "dev.set2", nullptr, 5, 1,
                UNCHANGED, {"dev:·a·-·node1·"}},
        put_row{MERVANE_HERE, "OtherNodesLinesNotCounted",
                {"dev:·a·-·node2·", "dev:·b·-·node1·"}, true, "dev.set1.path", "c", 1, 1,
                UNCHANGED, {"dev:·a·-·node2·", "dev:·c·-·node1·"}},
        put_row{MERVANE_HERE, "ReplaceRenumbersLaterSets",
                {"dev:·a·-·node1·", "dev:·b·-·node1·", "dev:·c·-·node1·"}, true, "dev.set1", "p",
                1, 1, UNCHANGED, {"dev:·b·-·node1·", "dev:·c·-·node1·", "dev:·p·-·node1·"}},
        put_row{MERVANE_HERE, "ReplaceCompleteEntryNotStamped",
                {"dev:·x·-·node1·"}, true, "dev.set1", "y·z·node2", -1, 1, UNCHANGED,
                {"dev:·y·z·node2"}},
        put_row{MERVANE_HERE, "ReplaceTooManyWords",
                {"dev:·x·-·node1·"}, true, "dev.set1", "a·b·c·d", -1, -1, UNCHANGED,
                {"dev:·x·-·node1·"}},
        put_row{MERVANE_HERE, "DashNodeNotVisibleToBoundHandle",
                {"dev:·a·-··-·"}, true, "dev.set1.path", "c", 1, -1, ESRCH, {"dev:·a·-··-·"}}),
    // clang-format on
    row_name);

// Schema P:lim.low.high.cnode; resource node1 unless the row says otherwise.
using PPutTableTest = PutTableTest;
TEST_P(PPutTableTest, Row) { run(CFG_SECTION_P, "lim.low.high.cnode"); }

INSTANTIATE_TEST_SUITE_P(
    Worked, PPutTableTest,
    // clang-format off
    ::testing::Values(
        put_row{MERVANE_HERE, "AddStampsNode", {}, true, "lim", "5", 1, 1, UNCHANGED,
                {"lim:·5·-·node1·"}},
        put_row{MERVANE_HERE, "AddCompleteEntryAsGiven", {}, true, "lim", "5·6·node1", 9, 1,
                UNCHANGED,
                {"lim:·5·6·node1"}},
        put_row{MERVANE_HERE, "FieldPutCreatesEntry", {}, true, "lim.high", "9", 1, 1, ESRCH,
                {"lim:·-·9·node1·"}},
        put_row{MERVANE_HERE, "FieldPutCreatesEntryWithoutResource", {}, false, "lim.high", "9", 1,
                1, ESRCH,
                {"lim:·-·9··-·"}},
        put_row{MERVANE_HERE, "FieldChange",
                {"lim:·-·9·node1·"}, true, "lim.high", "7", 1, 1, UNCHANGED, {"lim:·-·7·node1·"}},
        put_row{MERVANE_HERE, "ThirdComponentIgnored",
                {"lim:·-·9·node1·"}, true, "lim.high.x", "7", 1, 1, UNCHANGED,
                {"lim:·-·7·node1·"}},
        put_row{MERVANE_HERE, "FieldChangeWithoutResourceStampsDash",
                {"lim:·-·9·node1·"}, false, "lim.low", "3", 1, 1, UNCHANGED, {"lim:·3·9··-·"}},
        put_row{MERVANE_HERE, "NewEntryNodeFieldGetsOwnNode", {}, true, "lim.cnode", "node2", 5, 1,
                ESRCH,
                {"lim:·-·-·node1·"}},
        put_row{MERVANE_HERE, "NewEntryValueOfTwoWords", {}, true, "lim.high", "8·9", 3, 1, ESRCH,
                {"lim:·8·9·node1·"}},
        // More words than the field's position: they fill the fields from
        // the first on, the rest still get placeholders.
        put_row{MERVANE_HERE, "NewEntryValuePastItsPosition", {}, true, "lim.low", "8·9", 3, 1,
                ESRCH,
                {"lim:·8·9·node1·"}},
        put_row{MERVANE_HERE, "NewEntryValuePastItsPositionWithoutResource", {}, false, "lim.low",
                "8·9", 3, 1,
                ESRCH, {"lim:·8·9··-·"}},
        put_row{MERVANE_HERE, "OtherSetNameIsFieldName",
                {"lim:·-·9·node1·"}, true, "lim.set2", "4", 1, -1, UNCHANGED, {"lim:·-·9·node1·"}},
        put_row{MERVANE_HERE, "SetComponentNeverFound",
                {"lim:·-·9·node1·"}, true, "lim.set.high", "7", 1, 1, ESRCH,
                {"lim:·-·9·node1·", "lim:·-·7·node1·"}},
        put_row{MERVANE_HERE, "WholeSetFails",
                {"lim:·-·9·node1·"}, true, "lim.set", "1·2·3", 5, -1, ESRCH, {"lim:·-·9·node1·"}},
        put_row{MERVANE_HERE, "SetNameIsFieldName",
                {"lim:·-·9·node1·"}, true, "lim.set1", "4", 1, -1, UNCHANGED, {"lim:·-·9·node1·"}},
        put_row{MERVANE_HERE, "UndeclaredFieldCreatesNothing", {}, true, "lim.size", "4", 1, -1,
                ESRCH, {}},
        // Empty field value stored as "-" (as first written the later words
        // moved forward: lim:·-·node1·node1·).
        put_row{MERVANE_HERE, "EmptyFieldValueStoredAsDash",
                {"lim:·-·9·node1·"}, true, "lim.high", "", -1, 1, UNCHANGED,
                {"lim:·-·-·node1·"}},
        put_row{MERVANE_HERE, "EmptyFieldValueInNewEntry", {}, true, "lim.high", "", -1, 1, ESRCH,
                {"lim:·-·-·node1·"}},
        put_row{MERVANE_HERE, "NodeFieldChangeIsStamped",
                {"lim:·-·9·node1·"}, true, "lim.cnode", "node2", 5, 1, UNCHANGED,
                {"lim:·-·9·node1·"}},
        put_row{MERVANE_HERE, "FirstLineOfOtherNodeMakesNewLine",
                {"lim:·1·2·node2·", "lim:·3·4·node1·"}, true, "lim.high", "7", 1, 1, ESRCH,
                {"lim:·1·2·node2·", "lim:·3·4·node1·", "lim:·-·7·node1·"}},
        put_row{MERVANE_HERE, "FieldChangeKeepsFoundTag",
                {"limit:·-·9·node1·"}, true, "lim.high", "7", 1, 1, UNCHANGED,
                {"limit:·-·7·node1·"}},
        put_row{MERVANE_HERE, "AddValueReachingNodeFieldNotStamped", {}, true, "lim", "5·6·x", -1,
                1,
                UNCHANGED, {"lim:·5·6·x"}},
        put_row{MERVANE_HERE, "AddTooManyWords", {}, true, "lim", "1·2·3·4", -1, -1, UNCHANGED, {}},
        put_row{MERVANE_HERE, "AddKeyWithDotsWritesItsTag", {}, true, ".lim.", "5", 1, 1, UNCHANGED,
                {"lim:·5·-·node1·"}}),
    // clang-format on
    row_name);

// ---------------------------------------------------------------------------
// Failures that leave every entry as it was
// ---------------------------------------------------------------------------

class PutFailureTest : public EntriesTest {
  protected:
    void SetUp() override {
        EntriesTest::SetUp();
        declare(CFG_SECTION_C, {"dev.path.mode.cnode"});
        declare(CFG_SECTION_P, {"lim.low.high.cnode"});
        set_cf_lines(h, sp_lines({"dev:·x·-·node1·", "dev:·y·-·node1·"}));
        set_pf_lines(h, sp_lines({"lim:·1·2·node1·"}));
        commit_and_reload();
        cfg_resource(h, "node1");
        cf_before = area_bytes(cf_lines(h));
        pf_before = area_bytes(pf_lines(h));
    }
    ::testing::AssertionResult unchanged() const {
        mervane_test::mismatches m;
        m.eq("C lines", area_bytes(cf_lines(h)), cf_before)
            .eq("P lines", area_bytes(pf_lines(h)), pf_before)
            .eq("C bytes used", h->header->cf_used, static_cast<int32_t>(cf_before.size()))
            .eq("P bytes used", h->header->pf_used, static_cast<int32_t>(pf_before.size()));
        return m.result();
    }
    void expect_unchanged(mervane_test::source_site at = mervane_test::source_site::caller()) {
        mervane_test::expect_at(at, "", unchanged());
    }
    std::string cf_before, pf_before;
};

struct bad_put {
    mervane_test::source_site at;
    const char *key;
    const char *value;
    int vlen;
};

TEST_F(PutFailureTest, BadArgumentsInBothSections) {
    const std::string long_key = "dev.set1." + std::string(250, 'm');
    const std::string long_value(CFG_MAX_LINE + 1, 'v');
    const std::string dots(255, '.');
    const bad_put cases[] = {
        {MERVANE_HERE, nullptr, "x", 1},                        // no key
        {MERVANE_HERE, "", "x", 1},                             // no tag
        {MERVANE_HERE, "...", "x", 1},                          // dots only
        {MERVANE_HERE, dots.c_str(), "x", 1},                   // dots only, at the length limit
        {MERVANE_HERE, "dev", "x", 0},                          // value given with vlen 0
        {MERVANE_HERE, "dev", nullptr, 0},                      // null value in the add form
        {MERVANE_HERE, "dev.set1.mode", nullptr, 1},            // null value in the field form
        {MERVANE_HERE, long_key.c_str(), "x", 1},               // key longer than 255 characters
        {MERVANE_HERE, "dev", long_value.c_str(), -1},          // value longer than a line
        {MERVANE_HERE, "dev.set1.mode", long_value.c_str(), 1}, // also in the field form
    };
    for (const bad_put &c : cases) {
        mervane_test::mismatches m;
        for (auto put : {cfg_put_cstring, cfg_put_pstring}) {
            const char *section = put == cfg_put_cstring ? "C put" : "P put";
            errno = UNCHANGED;
            m.eq(section, put(h, c.key, c.value, c.vlen), -1);
            m.eq(std::string(section) + " errno", errno, UNCHANGED);
            m.also(section, unchanged());
        }
        mervane_test::expect_at(c.at, c.key ? c.key : "(null)", m.result());
    }
}

// A new line never carries a tag that a ':' would cut short (the line would
// read as one more set of the shorter tag) or that a space would split.
TEST_F(PutFailureTest, TagThatCannotBeginALineRefused) {
    const struct {
        mervane_test::source_site at;
        int (*put)(cfg_handle *, const char *, const char *, int);
        const char *key;
        const char *value;
    } cases[] = {
        {MERVANE_HERE, cfg_put_cstring, "dev:x", ""},
        {MERVANE_HERE, cfg_put_cstring, "dev x", ""},
        {MERVANE_HERE, cfg_put_cstring, "dev:", ""},
        {MERVANE_HERE, cfg_put_pstring, "lim:x", ""},
        {MERVANE_HERE, cfg_put_pstring, "lim x", ""},
        {MERVANE_HERE, cfg_put_pstring, "lim:x.high", "9"},
        {MERVANE_HERE, cfg_put_pstring, "lim x.high", "9"},
    };
    char buf[64];
    for (const auto &c : cases) {
        mervane_test::mismatches m;
        m.eq("put", c.put(h, c.key, c.value, -1), -1)
            .also("entries", unchanged())
            .eq("lookup of dev.set3", cfg_get_cstring(h, "dev.set3", buf, sizeof buf), -1)
            .eq("lookup of lim.set1", cfg_get_pstring(h, "lim.set1", buf, sizeof buf), 0);
        mervane_test::expect_at(c.at, c.key, m.result());
    }
}

// A node name that is no single word is never stamped: an empty one would
// drop the node field and one with a space would split it, so that every
// later field moved.  Puts that need no stamping still go.
TEST_F(PutFailureTest, NodeNameThatIsNoWordNeverStamped) {
    declare(CFG_SECTION_C, {"plain.a.b"});
    const struct {
        mervane_test::source_site at;
        int (*put)(cfg_handle *, const char *, const char *, int);
        const char *key;
        const char *value;
        int result;
        const char *line; // the new last line when the put goes
    } cases[] = {
        {MERVANE_HERE, cfg_put_cstring, "dev", "x", -1, nullptr}, // add, node field stamped
        {MERVANE_HERE, cfg_put_cstring, "dev", "", -1, nullptr},
        {MERVANE_HERE, cfg_put_pstring, "lim", "5", -1, nullptr},
        {MERVANE_HERE, cfg_put_pstring, "lim.high", "9", -1, nullptr},      // creates an entry
        {MERVANE_HERE, cfg_put_cstring, "dev", "x y n1", 1, "dev: x y n1"}, // complete: not stamped
        {MERVANE_HERE, cfg_put_cstring, "plain", "x", 1, "plain: x - "},    // no node field
    };
    for (const auto &c : cases) {
        mervane_test::mismatches m;
        for (const char *node : {"", "node 1", " "}) {
            const std::string as = std::string("as '") + node + "'";
            cfg_resource(h, node);
            const lines cf = cf_lines(h), pf = pf_lines(h);
            errno = EDOM;
            m.eq("put " + as, c.put(h, c.key, c.value, -1), c.result);
            if (c.result == 1) {
                m.eq("last line " + as, cf_lines(h).back(), c.line);
                set_cf_lines(h, cf);
                continue;
            }
            m.eq("errno " + as, errno, EINVAL)
                .eq("C lines " + as, cf_lines(h), cf)
                .eq("P lines " + as, pf_lines(h), pf);
        }
        mervane_test::expect_at(c.at, c.key, m.result());
    }
    expect_unchanged();
}

TEST_F(PutFailureTest, WithoutWriteLockEperm) {
    cfg_unlock(h);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    for (auto put : {cfg_put_cstring, cfg_put_pstring}) {
        errno = 0;
        EXPECT_EQ(put(h, "dev", "x", 1), -1);
        EXPECT_EQ(errno, EPERM);
    }
    expect_unchanged();
    EXPECT_EQ(cfg_put_cstring(nullptr, "dev", "x", 1), -1);
    EXPECT_EQ(errno, EPERM);
    // A handle that was never locked has loaded nothing.
    cfg_handle *unloaded = open_handle();
    ASSERT_NE(unloaded, nullptr);
    for (auto put : {cfg_put_cstring, cfg_put_pstring}) {
        errno = 0;
        EXPECT_EQ(put(unloaded, "dev", "x", 1), -1);
        EXPECT_EQ(errno, EPERM);
        errno = 0;
        EXPECT_EQ(put(unloaded, "dev.set1.mode", "x", 1), -1);
        EXPECT_EQ(errno, EPERM);
    }
    errno = 0;
    EXPECT_EQ(cfg_update_parser_config(unloaded, "new.f", CFG_SECTION_C), -1);
    EXPECT_EQ(errno, EPERM);
    char buf[8] = "keep";
    errno = 0;
    EXPECT_EQ(cfg_get_cstring(unloaded, "dev.set1", buf, sizeof buf), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(cfg_get_options(unloaded, CFG_SECTION_P, "lim.low", buf, 8, buf, 8), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(unloaded->header, nullptr);
}

TEST_F(PutFailureTest, NoMessageIsSet) {
    const char *before = cfg_error(nullptr);
    EXPECT_EQ(cfg_put_cstring(h, "dev.set9", "x", 1), -1);
    EXPECT_EQ(cfg_put_cstring(h, "dev.set1.size", "x", 1), -1);
    EXPECT_EQ(cfg_put_pstring(h, "lim.size", "x", 1), -1);
    EXPECT_STREQ(cfg_error(nullptr), before);
}

// A line that would exceed 1023 characters is refused, never cut.
TEST_F(PutFailureTest, LineOverTextLimitRefused) {
    // "dev: " + value + placeholders: the add of a value of one word that
    // fills the line exactly works, one character more is refused.
    const std::string fits(CFG_MAX_LINE - std::string_view("dev: ").size() -
                               std::string_view(" - node1 ").size() - 2,
                           'a');
    // value, then " - " (mode) then stamped: "dev: <v> - node1 ".
    std::string value = fits + "bb";
    ASSERT_EQ(std::string("dev: ").size() + value.size() + std::string(" - node1 ").size(),
              CFG_MAX_LINE);
    EXPECT_EQ(cfg_put_cstring(h, "dev", value.c_str(), -1), 1);
    EXPECT_EQ(cf_lines(h).back().size(), CFG_MAX_LINE);
    value += "c";
    EXPECT_EQ(cfg_put_cstring(h, "dev", value.c_str(), -1), -1);
    EXPECT_EQ(cf_lines(h).size(), 3u);

    // A field change that would make the line too long.
    const std::string before = area_bytes(cf_lines(h));
    const std::string wide(CFG_MAX_LINE - 10, 'w');
    EXPECT_EQ(cfg_put_cstring(h, "dev.set1.mode", wide.c_str(), 1), -1);
    EXPECT_EQ(area_bytes(cf_lines(h)), before);
    EXPECT_EQ(cfg_put_pstring(h, "lim.high", wide.c_str(), 1), -1);
    EXPECT_EQ(area_bytes(pf_lines(h)), pf_before);
}

} // namespace
} // namespace entries_test

namespace entries_test {
namespace {

// ---------------------------------------------------------------------------
// Capacity: an area can be filled to exactly its size, never one byte more.
// ---------------------------------------------------------------------------

struct capacity_case {
    mervane_test::source_site at;
    const char *name;
    int section;
    size_t capacity;
    const char *spec;
    const char *add_key;   // adds "tag: <v> - node1 ", 14 + |v| characters
    const char *field_key; // the first field of set1
};

std::ostream &operator<<(std::ostream &os, const capacity_case &c) { return os << c.name; }

std::string capacity_name(const ::testing::TestParamInfo<capacity_case> &info) {
    return info.param.name;
}

class CapacityTest : public EntriesTest, public ::testing::WithParamInterface<capacity_case> {
  protected:
    bool c() const { return GetParam().section == CFG_SECTION_C; }
    int32_t used() const { return c() ? h->header->cf_used : h->header->pf_used; }
    lines area() const { return c() ? cf_lines(h) : pf_lines(h); }
    int put(const char *key, const std::string &value) {
        return (c() ? cfg_put_cstring : cfg_put_pstring)(h, key, value.c_str(), -1);
    }
    // Fills the area to a gap, then to exactly its size; every mismatch is
    // listed.
    ::testing::AssertionResult check(const capacity_case &cc);
};

::testing::AssertionResult CapacityTest::check(const capacity_case &cc) {
    mervane_test::mismatches m;
    declare(cc.section, {cc.spec});
    // A short line, then lines of 1000 characters up to a gap of 15 to 1015
    // bytes.
    lines fill((cc.capacity - 16 - 15) / 1001, std::string("xx: ") + std::string(996, 'f'));
    fill.insert(fill.begin(), std::string(c() ? "dev: a - node1 " : "lim: a - node1 "));
    (c() ? set_cf_lines : set_pf_lines)(h, fill);
    commit_and_reload();
    cfg_resource(h, "node1");
    const size_t gap = cc.capacity - static_cast<size_t>(used());
    m.ge("gap", gap, 15u).le("gap", gap, 1015u);
    if (!m.empty())
        return m.result();

    const auto capacity = [&](const std::string &when) {
        m.eq("bytes used " + when, static_cast<size_t>(used()), cc.capacity);
    };
    const lines before = area();
    m.eq("add of one byte more", put(cc.add_key, std::string(gap - 14, 'v')), -1);
    m.that("lines unchanged by it", area() == before);
    m.eq("add that fills the area", put(cc.add_key, std::string(gap - 15, 'v')), 1);
    capacity("after it");

    commit_and_reload();
    capacity("after a commit");
    m.eq("last line", area().back(),
         std::string(c() ? "dev: " : "lim: ") + std::string(gap - 15, 'v') + " - node1 ");
    cfg_resource(h, "node1");

    // Full: a change that keeps the length or shrinks goes, one that grows
    // does not.
    const lines full = area();
    m.eq("field change to bb", put(cc.field_key, "bb"), -1);
    m.that("lines unchanged by it", area() == full);
    m.eq("field change to b", put(cc.field_key, "b"), 1);
    capacity("after it");
    m.eq("field change to -", put(cc.field_key, "-"), 1);
    m.eq("field change to zz", put(cc.field_key, "zz"), -1);
    m.eq("field change to z", put(cc.field_key, "z"), 1);
    capacity("after it");
    m.eq("first line", area().front(), std::string(c() ? "dev: z - node1 " : "lim: z - node1 "));
    m.eq("add of an empty value", put(cc.add_key, ""), -1);
    if (c()) {
        // A replace that needs one byte more than the line it replaces.
        m.eq("replace by zz", cfg_put_cstring(h, "dev.set1", "zz", -1), -1);
        m.eq("replace by y", cfg_put_cstring(h, "dev.set1", "y", -1), 1);
        m.eq("last line after it", area().back(), "dev: y - node1 ");
        capacity("after it");
    }
    commit_and_reload();
    capacity("after the last commit");
    return m.result();
}

TEST_P(CapacityTest, ExactlyReachableNeverExceeded) {
    const capacity_case &cc = GetParam();
    mervane_test::expect_at(cc.at, cc.name, check(cc));
}

INSTANTIATE_TEST_SUITE_P(
    Areas, CapacityTest,
    ::testing::Values(capacity_case{MERVANE_HERE, "CSection", CFG_SECTION_C, CFG_CF_SIZE,
                                    "dev.path.mode.cnode", "dev", "dev.set1.path"},
                      capacity_case{MERVANE_HERE, "PSection", CFG_SECTION_P, CFG_PF_SIZE,
                                    "lim.low.high.cnode", "lim", "lim.low"}),
    capacity_name);

TEST_F(EntriesTest, PFieldPutCreatingEntryAtCapacity) {
    declare(CFG_SECTION_P, {"lim.low.high.cnode"});
    lines fill(CFG_PF_SIZE / 1001, std::string("xx: ") + std::string(996, 'f'));
    set_pf_lines(h, fill);
    commit_and_reload();
    cfg_resource(h, "node1");
    const size_t gap = CFG_PF_SIZE - static_cast<size_t>(h->header->pf_used);
    // "lim: - <v> node1 " is 14 + |v| characters.
    const std::string over(gap - 14, 'v'), fits(gap - 15, 'v');
    errno = 0;
    EXPECT_EQ(cfg_put_pstring(h, "lim.high", over.c_str(), 1), -1);
    EXPECT_EQ(errno, ESRCH); // left by the lookup that found nothing
    EXPECT_TRUE(pf_lines(h) == fill);
    EXPECT_EQ(cfg_put_pstring(h, "lim.high", fits.c_str(), 1), 1);
    EXPECT_EQ(static_cast<size_t>(h->header->pf_used), CFG_PF_SIZE);
    EXPECT_EQ(pf_lines(h).back(), "lim: - " + fits + " node1 ");
}

// ---------------------------------------------------------------------------
// Where a lookup that continues from the cursor starts after a put: at the
// line after the one that was changed (or removed).
// ---------------------------------------------------------------------------

TEST_F(EntriesTest, CursorFollowsItsLineAcrossPuts) {
    declare(CFG_SECTION_C, {"dev.path.mode"});
    set_cf_lines(h, sp_lines({"dev:·a·-", "dev:·b·-", "dev:·c·-", "dev:·d·-"}));
    commit_and_reload();
    cfg_hint(h, CFG_HINT_CONTINUE);
    char buf[64];
    ASSERT_EQ(cfg_put_cstring(h, "dev.set1.mode", "longer", 6), 1); // a grows
    ASSERT_EQ(cfg_get_cstring(h, "dev.set1.path", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "b");
    ASSERT_EQ(cfg_put_cstring(h, "dev.set1", nullptr, 0), 1); // c is removed
    ASSERT_EQ(cfg_get_cstring(h, "dev.set1.path", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "d");
    cfg_rewind(h, CFG_SECTION_C);
    ASSERT_EQ(cfg_put_cstring(h, "dev.set1", "z", 1), 1); // a moves to the end
    ASSERT_EQ(cfg_get_cstring(h, "dev.set1.path", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "b");
    EXPECT_EQ(cf_lines(h), sp_lines({"dev:·b·-", "dev:·d·-", "dev:·z·-·"}));
}

} // namespace
} // namespace entries_test
