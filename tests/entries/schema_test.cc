// Schema tables: rebuilding from the parser text, the prefix rule of field
// lookups, and adding declarations.
#include "entries_fixture.h"
#include "codec/cfg_format.h"
#include "base/cfg_error.h"
#include "codec/cfg_schema_text.h"
#include "schema/cfg_schema.h"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <vector>

namespace entries_test {
namespace {

std::string parser_text(const cfg_handle *h) {
    return std::string(h->image + CFG_IMG_PARSER, static_cast<size_t>(h->header->parser_len));
}

// Puts `text` into the handle's parser text and rebuilds the tables.
void load_parser_text(cfg_handle *h, std::string_view text) {
    std::memset(h->image + CFG_IMG_PARSER, 0, CFG_PARSER_SIZE);
    text.copy(h->image + CFG_IMG_PARSER, text.size());
    h->header->parser_len = h->header->parser_size = static_cast<int32_t>(text.size());
    cfg_read_parser_config(h);
}

// Fills the first `size` bytes of the handle's parser text with P
// declarations of a tag "pad" (lines of at most 256 bytes, so fewer than
// 80 of them), the rest with NUL bytes, and rebuilds the tables.
void fill_parser_text(cfg_handle *h, size_t size) {
    std::string text;
    while (text.size() < size) {
        size_t left = size - text.size();
        // "P:pad." + name + "\n": 7 bytes and a name of 1 to 249 characters.
        size_t line = left <= 256 ? left : (left - 256 < 8 ? left - 8 : 256);
        text += "P:pad." + std::string(line - 7, 'f') + "\n";
    }
    std::memset(h->image + CFG_IMG_PARSER, 0, CFG_PARSER_SIZE);
    text.copy(h->image + CFG_IMG_PARSER, text.size());
    h->header->parser_len = h->header->parser_size = static_cast<int32_t>(text.size());
    cfg_read_parser_config(h);
}

TEST(SchemaTables, EmptyBeforeAnyLoad) {
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "tag", "a"), -1);
    EXPECT_EQ(cfg_get_item(cfg_schema().phead, "", ""), -1);
    EXPECT_EQ(cfg_get_num_flds(cfg_schema().chead, "tag"), 0);
    EXPECT_EQ(cfg_get_num_flds(cfg_schema().phead, ""), 0);
}

using SchemaTest = EntriesTest;

TEST_F(SchemaTest, PrefixRuleOfFieldLookups) {
    declare(CFG_SECTION_C, {"tag.a.b", "tagx.c"});
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "tag", "b"), 2);
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "tagx", "c"), -1); // tag is a prefix of tagx
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "tagx", "a"), 1);
    EXPECT_EQ(cfg_get_num_flds(cfg_schema().chead, "tagx"), 1); // exact name
    EXPECT_EQ(cfg_get_num_flds(cfg_schema().chead, "tag"), 2);
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "ta", "a"), -1);
    EXPECT_EQ(cfg_get_item(cfg_schema().phead, "tag", "a"), -1); // the other section's table

    const int32_t len = h->header->parser_len;
    EXPECT_EQ(cfg_update_parser_config(h, "tagx.a", CFG_SECTION_C), -1);
    EXPECT_EQ(h->header->parser_len, len);
    EXPECT_EQ(cfg_update_parser_config(h, "tagx.d", CFG_SECTION_C), 1);
    EXPECT_EQ(parser_text(h), "C:tag.a.b\nC:tagx.c\nC:tagx.d\n");
}

TEST_F(SchemaTest, DeclarationsOfBothSections) {
    declare(CFG_SECTION_C, {"dev.path.mode.cnode"});
    declare(CFG_SECTION_P, {"lim.low.high"});
    EXPECT_EQ(parser_text(h), "C:dev.path.mode.cnode\nP:lim.low.high\n");
    EXPECT_EQ(h->header->parser_size, h->header->parser_len);
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "dev", "cnode"), 3);
    EXPECT_EQ(cfg_get_item(cfg_schema().phead, "lim", "high"), 2);
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "lim", "high"), -1);
    EXPECT_STREQ(cfg_schema().chead[0].name, "dev");
    EXPECT_EQ(cfg_schema().chead[0].number, 0);
    EXPECT_STREQ(cfg_schema().phead[0].name, "lim");
}

TEST_F(SchemaTest, TagWithoutFieldsAndRepeatedTag) {
    declare(CFG_SECTION_C, {"solo", "tag.a", "tag.z"});
    EXPECT_STREQ(cfg_schema().chead[0].name, "solo");
    EXPECT_EQ(cfg_schema().chead[0].fields, nullptr);
    EXPECT_EQ(cfg_get_num_flds(cfg_schema().chead, "solo"), 0);
    // The second entry of tag is never consulted.
    EXPECT_STREQ(cfg_schema().chead[2].name, "tag");
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "tag", "z"), -1);
    EXPECT_EQ(cfg_get_num_flds(cfg_schema().chead, "tag"), 1);
}

TEST_F(SchemaTest, SameFieldTwiceInOneLine) {
    declare(CFG_SECTION_P, {"dup.a.b.a"});
    EXPECT_EQ(cfg_get_item(cfg_schema().phead, "dup", "a"), 1);
    EXPECT_EQ(cfg_get_num_flds(cfg_schema().phead, "dup"), 3);
}

TEST_F(SchemaTest, RefusedDeclarationsChangeNothing) {
    declare(CFG_SECTION_C, {"tag.a"});
    const std::string text = parser_text(h);
    const uint32_t state = h->header->state;
    const std::string too_long = "t." + std::string(CFG_MAX_SPEC - 1, 'f');
    struct refused {
        mervane_test::source_site at;
        const char *spec;
        int section;
    } cases[] = {
        {MERVANE_HERE, "tag.a", CFG_SECTION_C},   // the tag already resolves the field
        {MERVANE_HERE, "tag.b.a", CFG_SECTION_C}, // refused as a whole
        {MERVANE_HERE, "tag.a\n", CFG_SECTION_C}, // also when the declaration ends its line
        {MERVANE_HERE, "", CFG_SECTION_C},        // no tag: would end every later rebuild
        {MERVANE_HERE, "...", CFG_SECTION_P},
        {MERVANE_HERE, "\n", CFG_SECTION_C},
        {MERVANE_HERE, ".\n", CFG_SECTION_P},
        {MERVANE_HERE, "x.a\ny.b", CFG_SECTION_C}, // a line break inside makes a line of its own
        {MERVANE_HERE, too_long.c_str(), CFG_SECTION_C},
        {MERVANE_HERE, nullptr, CFG_SECTION_C},
        {MERVANE_HERE, "new.a", 2},
        {MERVANE_HERE, "new.a", -1},
    };
    auto check = [&](const refused &c) {
        mervane_test::mismatches m;
        errno = EDOM;
        m.eq("cfg_update_parser_config(h, c.spec, c.section)",
             cfg_update_parser_config(h, c.spec, c.section), -1);
        m.eq("errno", errno, EDOM);
        m.eq("parser_text(h)", parser_text(h), text);
        m.eq("h->header->state", h->header->state, state);
        return m.result();
    };
    for (const refused &c : cases)
        mervane_test::expect_at(c.at, c.spec ? c.spec : "null", check(c));
    EXPECT_STREQ(cfg_error(nullptr), "");
    // Later declarations are still read.
    ASSERT_EQ(cfg_update_parser_config(h, "later.x", CFG_SECTION_C), 1);
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "later", "x"), 1);
}

TEST_F(SchemaTest, DeclarationAtTheLengthLimit) {
    const std::string longest = "t." + std::string(CFG_MAX_SPEC - 2, 'f');
    ASSERT_EQ(cfg_update_parser_config(h, longest.c_str(), CFG_SECTION_C), 1);
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "t", std::string(CFG_MAX_SPEC - 2, 'f')), 1);
}

TEST_F(SchemaTest, NewlineAddedOnlyWhenMissing) {
    ASSERT_EQ(cfg_update_parser_config(h, "a.x\n", CFG_SECTION_C), 1);
    ASSERT_EQ(cfg_update_parser_config(h, "b.y", CFG_SECTION_P), 1);
    EXPECT_EQ(parser_text(h), "C:a.x\nP:b.y\n");
    EXPECT_EQ(h->header->parser_size, 12);
    EXPECT_NE((h->header->state & HDR_STALE), 0u);
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "a", "x"), 1);
    EXPECT_EQ(cfg_get_item(cfg_schema().phead, "b", "y"), 1);
}

TEST_F(SchemaTest, ParserTextCapacityExactlyReachable) {
    struct limit_case {
        mervane_test::source_site at;
        std::string spec;
        size_t overhead; // prefix and the newline to be added
    } cases[] = {{MERVANE_HERE, "tag.field", 3}, {MERVANE_HERE, "tag.field\n", 2}};
    auto check = [&](const limit_case &c) {
        mervane_test::mismatches m;
        const size_t fits_at = CFG_PARSER_SIZE - c.spec.size() - c.overhead;
        // One byte too far: refused with the message, nothing changed.
        fill_parser_text(h, fits_at + 1);
        h->header->state &= ~static_cast<uint32_t>(HDR_STALE);
        cfg_last_error().message = nullptr;
        errno = EDOM;
        m.eq("cfg_update_parser_config(h, c.spec.c_str(), CFG_SECTION_C)",
             cfg_update_parser_config(h, c.spec.c_str(), CFG_SECTION_C), -1);
        m.eq("errno", errno, EDOM);
        int severity = 0;
        m.streq("cfg_error(&severity)", cfg_error(&severity),
                "cfg_update_parser_config: header overrun");
        m.eq("severity", severity, 1);
        m.eq("h->header->parser_len", h->header->parser_len, static_cast<int32_t>(fits_at + 1));
        m.eq("std::string_view(h->image + CFG_IMG_PARSER + fits_at + 1)",
             std::string_view(h->image + CFG_IMG_PARSER + fits_at + 1), "");
        m.eq("h->header->state & HDR_STALE", h->header->state & HDR_STALE, 0u);

        fill_parser_text(h, fits_at);
        m.eq("cfg_update_parser_config(h, c.spec.c_str(), CFG_SECTION_C)",
             cfg_update_parser_config(h, c.spec.c_str(), CFG_SECTION_C), 1);
        m.eq("h->header->parser_len", h->header->parser_len, static_cast<int32_t>(CFG_PARSER_SIZE));
        m.eq("std::string_view(h->image + CFG_IMG_PARSER + fits_at, 2)",
             std::string_view(h->image + CFG_IMG_PARSER + fits_at, 2), "C:");
        m.eq("h->image[CFG_IMG_PARSER + CFG_PARSER_SIZE - 1]",
             h->image[CFG_IMG_PARSER + CFG_PARSER_SIZE - 1], '\n');
        m.eq("cfg_get_item(chead, \"tag\", \"field\")",
             cfg_get_item(cfg_schema().chead, "tag", "field"),
             1); // and read into the table
        return m.result();
    };
    for (const limit_case &c : cases)
        mervane_test::expect_at(c.at, c.spec, check(c));
}

// A declaration that the tables would never take is refused, not reported
// as added: its section's table holds 80 tags already.
TEST_F(SchemaTest, DeclarationPastAFullTableRefused) {
    for (int i = 0; i < CFG_MAX_TAGS; ++i) {
        const std::string spec = "c" + std::to_string(i) + "_.f";
        ASSERT_EQ(cfg_update_parser_config(h, spec.c_str(), CFG_SECTION_C), 1) << spec;
        ASSERT_EQ(cfg_get_item(cfg_schema().chead, "c" + std::to_string(i) + "_", "f"), 1) << spec;
    }
    const std::string text = parser_text(h);
    errno = EDOM;
    EXPECT_EQ(cfg_update_parser_config(h, "late.f", CFG_SECTION_C), -1);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(parser_text(h), text);
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "late", "f"), -1);
    // The other section's table still has room.
    EXPECT_EQ(cfg_update_parser_config(h, "late.f", CFG_SECTION_P), 1);
    EXPECT_EQ(cfg_get_item(cfg_schema().phead, "late", "f"), 1);
}

// Parser texts that only a damaged store holds: a line before the end that
// ends the reading (every declaration added after it would be ignored), and
// a last line without its newline (the new line would run into it).
TEST_F(SchemaTest, DeclarationAfterDamagedText) {
    const struct {
        mervane_test::source_site at;
        std::string_view text;
        int section;
        int result;
        std::string_view after; // empty: unchanged
    } cases[] = {
        {MERVANE_HERE, "C:a.x\nC:\n", CFG_SECTION_C, -1, ""},
        {MERVANE_HERE, "C:a.x\n\n", CFG_SECTION_P, -1, ""},
        {MERVANE_HERE, "C:a.x\n:\n", CFG_SECTION_P, -1, ""},
        {MERVANE_HERE, "C:a.x", CFG_SECTION_C, 1, "C:a.x\nC:b.y\n"},
        {MERVANE_HERE, "C:a.x", CFG_SECTION_P, 1, "C:a.x\nP:b.y\n"},
        {MERVANE_HERE, std::string_view("C:a.x\0", 6), CFG_SECTION_C, 1,
         std::string_view("C:a.x\0C:b.y\n", 12)},
    };
    auto check = [&](const auto &c) {
        mervane_test::mismatches m;
        load_parser_text(h, c.text);
        errno = EDOM;
        m.eq("cfg_update_parser_config(h, \"b.y\", c.section)",
             cfg_update_parser_config(h, "b.y", c.section), c.result);
        m.eq("errno", errno, EDOM);
        m.eq("parser_text(h)", parser_text(h), c.after.empty() ? c.text : c.after);
        m.eq("h->header->parser_size", h->header->parser_size, h->header->parser_len);
        const cfg_tag_entry *table =
            c.section == CFG_SECTION_C ? cfg_schema().chead : cfg_schema().phead;
        m.eq("cfg_get_item(table, \"b\", \"y\")", cfg_get_item(table, "b", "y"),
             c.result == 1 ? 1 : -1);
        m.eq("cfg_get_num_flds(chead, \"a\")", cfg_get_num_flds(cfg_schema().chead, "a"),
             1); // a keeps its one field
        return m.result();
    };
    for (const auto &c : cases)
        mervane_test::expect_at(c.at, c.text, check(c));
}

TEST_F(SchemaTest, NeedsWriteLock) {
    cfg_unlock(h);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    errno = 0;
    EXPECT_EQ(cfg_update_parser_config(h, "a.b", CFG_SECTION_C), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(h->header->parser_len, 0);
    errno = 0;
    EXPECT_EQ(cfg_update_parser_config(nullptr, "a.b", CFG_SECTION_C), -1);
    EXPECT_EQ(errno, EPERM);
}

// A declaration and the entry calls after it under the same lock: the entry
// call keeps the handle's image (the declaration and the changes not yet
// committed), clears the stale mark and rewinds the cursors; one commit then
// stores the declaration and the entries together.
TEST_F(SchemaTest, EntryCallAfterADeclarationKeepsTheImage) {
    declare(CFG_SECTION_C, {"dev.path"});
    ASSERT_EQ(cfg_put_cstring(h, "dev", "/x", 2), 1); // not committed
    ASSERT_EQ(cfg_update_parser_config(h, "late.x", CFG_SECTION_C), 1);
    EXPECT_NE(h->header->state & HDR_STALE, 0u);
    h->cf_cursor = h->header->cf_current + 1; // moved by hand: the call rewinds it
    char buf[16];
    EXPECT_EQ(cfg_get_cstring(h, "late.set1", buf, sizeof buf), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(h->header->state & HDR_STALE, 0u);
    EXPECT_EQ(parser_text(h), "C:dev.path\nC:late.x\n");
    EXPECT_EQ(cf_lines(h), lines{"dev: /x"});
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "late", "x"), 1);
    ASSERT_EQ(cfg_put_cstring(h, "late", "v", 1), 1);
    ASSERT_EQ(cfg_commit(h), 1);
    cfg_unlock(h);
    // A fresh handle finds the declaration and both entries.
    cfg_handle *fresh = open_handle();
    ASSERT_EQ(cfg_lock(fresh, CFG_LOCK_READ), 1);
    EXPECT_EQ(parser_text(fresh), "C:dev.path\nC:late.x\n");
    EXPECT_EQ(cf_lines(fresh), (lines{"dev: /x", "late: v"}));
    EXPECT_EQ(cfg_get_cstring(fresh, "late.set1.x", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "v");
}

// The stale mark of a declaration lasts only as long as the lock it was made
// under: after an unlock the next lock loads the store, which never got the
// declaration.
TEST_F(SchemaTest, UncommittedDeclarationEndsWithTheLock) {
    declare(CFG_SECTION_C, {"dev.path"});
    ASSERT_EQ(cfg_update_parser_config(h, "late.x", CFG_SECTION_C), 1);
    cfg_unlock(h);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    EXPECT_EQ(parser_text(h), "C:dev.path\n");
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "late", "x"), -1);
    char buf[16];
    EXPECT_EQ(cfg_get_cstring(h, "dev.set1", buf, sizeof buf), -1);
    EXPECT_EQ(parser_text(h), "C:dev.path\n");
}

// One step of a script of entry calls.
struct step {
    enum kind { declare, put, get, put_options, get_options, hint } what;
    int section = CFG_SECTION_C;
    const char *key = nullptr;
    const char *value = nullptr; // a declaration, a value, an option's value
    const char *name = nullptr;  // an option's name
};

// What one step showed the caller.
struct step_seen {
    int result = 0, error = 0;
    std::string buf, name;
    long cf_cursor = 0, pf_cursor = 0, cf_last = 0, pf_last = 0;
    uint32_t state = 0;
    bool operator==(const step_seen &) const = default;
};
void PrintTo(const step_seen &s, std::ostream *os) {
    *os << "{result " << s.result << ", errno " << s.error << ", buf '" << s.buf << "', name '"
        << s.name << "', cursors " << s.cf_cursor << "/" << s.pf_cursor << ", last " << s.cf_last
        << "/" << s.pf_last << ", state " << s.state << "}";
}

long offset_of(const char *p, const char *base) { return p == nullptr ? -1 : p - base; }

step_seen run_step(cfg_handle *h, const step &s) {
    step_seen seen;
    char buf[CFG_MAX_LINE + 1] = {};
    char name[64] = {};
    errno = 0;
    switch (s.what) {
    case step::declare:
        seen.result = cfg_update_parser_config(h, s.value, s.section);
        break;
    case step::put:
        seen.result = s.section == CFG_SECTION_C
                          ? cfg_put_cstring(h, s.key, s.value, s.value ? int(strlen(s.value)) : 0)
                          : cfg_put_pstring(h, s.key, s.value, s.value ? int(strlen(s.value)) : 0);
        break;
    case step::get:
        seen.result = s.section == CFG_SECTION_C ? cfg_get_cstring(h, s.key, buf, sizeof buf)
                                                 : cfg_get_pstring(h, s.key, buf, sizeof buf);
        break;
    case step::put_options:
        seen.result = cfg_put_options(h, s.section, s.key, s.name, s.value);
        break;
    case step::get_options:
        seen.result = cfg_get_options(h, s.section, s.key, name, sizeof name, buf, sizeof buf);
        break;
    case step::hint:
        seen.result = cfg_hint(h, CFG_HINT_CONTINUE);
        break;
    }
    seen.error = errno;
    seen.buf = buf;
    seen.name = name;
    const cfg_header *hdr = h->header;
    seen.cf_cursor = offset_of(h->cf_cursor, hdr->cf_current);
    seen.pf_cursor = offset_of(h->pf_cursor, hdr->pf_current);
    seen.cf_last = offset_of(h->cf_last, hdr->cf_current);
    seen.pf_last = offset_of(h->pf_last, hdr->pf_current);
    seen.state = hdr->state;
    return seen;
}

// What a fresh handle loads: the parser text and both sections' lines.
struct loaded_store {
    std::string parser;
    lines cf, pf;
    bool operator==(const loaded_store &) const = default;
};
void PrintTo(const loaded_store &s, std::ostream *os) {
    *os << ::testing::PrintToString(s.parser) << " C " << ::testing::PrintToString(s.cf) << " P "
        << ::testing::PrintToString(s.pf);
}

// The same scripts with a commit after every declaration, and with one
// commit at the end: every step shows the same, and the store ends the same.
TEST_F(SchemaTest, DeclaringAndPuttingUnderOneCommitActsAsCommittingBetween) {
    struct script {
        mervane_test::source_site at;
        const char *what;
        std::vector<step> steps;
    };
    using S = step;
    // clang-format off
    const script scripts[] = {
        {MERVANE_HERE, "new tag, add, change, look up",
         {{S::declare, CFG_SECTION_C, nullptr, "vol.path.size"}, {S::put, CFG_SECTION_C, "vol", "a 1"},
          {S::get, CFG_SECTION_C, "vol.set1.size"}, {S::put, CFG_SECTION_C, "vol.set1.size", "2"},
          {S::get, CFG_SECTION_C, "vol.set1"}}},
        {MERVANE_HERE, "uncommitted changes before the declaration",
         {{S::put, CFG_SECTION_C, "old.set1.f", "z"}, {S::put, CFG_SECTION_C, "old", "n m"},
          {S::put, CFG_SECTION_C, "old.set2", nullptr}, {S::declare, CFG_SECTION_C, nullptr, "new.a"},
          {S::put, CFG_SECTION_C, "new", "q"}, {S::get, CFG_SECTION_C, "old.set1.f"},
          {S::get, CFG_SECTION_C, "old.set2"}, {S::get, CFG_SECTION_C, "new.set1.a"}}},
        {MERVANE_HERE, "P section",
         {{S::put, CFG_SECTION_P, "pold.f", "w"}, {S::declare, CFG_SECTION_P, nullptr, "pp.x.y"},
          {S::put, CFG_SECTION_P, "pp.y", "v"}, {S::get, CFG_SECTION_P, "pp.set1.y"},
          {S::get, CFG_SECTION_P, "pold.f"}}},
        {MERVANE_HERE, "two declarations, options, a failed lookup",
         {{S::declare, CFG_SECTION_C, nullptr, "opt.o"}, {S::declare, CFG_SECTION_P, nullptr, "popt.o"},
          {S::get, CFG_SECTION_C, "opt.set1.o"}, {S::put, CFG_SECTION_C, "opt", "-"},
          {S::put_options, CFG_SECTION_C, "opt.set1.o", "k", "v"},
          {S::put_options, CFG_SECTION_C, "opt.set1.o", "k2", "v2"},
          {S::get_options, CFG_SECTION_C, "opt.set1.o"}, {S::get_options, CFG_SECTION_C, nullptr},
          {S::put, CFG_SECTION_P, "popt.o", "p"}}},
        {MERVANE_HERE, "continued walks around a declaration",
         {{S::hint}, {S::get, CFG_SECTION_C, "old.set1.f"}, {S::declare, CFG_SECTION_C, nullptr, "cont.c"},
          {S::get, CFG_SECTION_C, "old.set1.g"}, {S::get, CFG_SECTION_C, "old.set1.g"},
          {S::put, CFG_SECTION_C, "cont", "c1"}, {S::get, CFG_SECTION_C, "cont.set1.c"}}},
        {MERVANE_HERE, "a refused declaration changes nothing",
         {{S::declare, CFG_SECTION_C, nullptr, "old.f"}, {S::put, CFG_SECTION_C, "old.set1.g", "y"},
          {S::declare, CFG_SECTION_C, nullptr, "."}, {S::get, CFG_SECTION_C, "old.set1.g"}}},
    };
    // clang-format on
    auto seed = [&](const std::string &path) {
        root.set_location(path);
        cfg_handle *s = cfg_open(nullptr);
        bool ok = s != nullptr && cfg_lock(s, CFG_LOCK_WRITE) == 1 &&
                  cfg_update_parser_config(s, "old.f.g", CFG_SECTION_C) == 1 &&
                  cfg_update_parser_config(s, "pold.f", CFG_SECTION_P) == 1 && cfg_commit(s) == 1 &&
                  cfg_put_cstring(s, "old", "a b", 3) == 1 &&
                  cfg_put_cstring(s, "old", "c d", 3) == 1 &&
                  cfg_put_pstring(s, "pold", "x", 1) == 1 && cfg_commit(s) == 1;
        cfg_close(s);
        return ok;
    };
    auto load = [&](const std::string &path) {
        root.set_location(path);
        loaded_store out;
        cfg_handle *r = cfg_open(nullptr);
        if (r != nullptr && cfg_lock(r, CFG_LOCK_READ) == 1)
            out = {parser_text(r), cf_lines(r), pf_lines(r)};
        cfg_close(r);
        return out;
    };
    // Runs the script on the store at `path`; with commit_between, a commit
    // follows every declaration.
    auto run = [&](const script &sc, const std::string &path, bool commit_between,
                   std::vector<step_seen> &seen) {
        root.set_location(path);
        cfg_handle *w = cfg_open(nullptr);
        if (w == nullptr || cfg_lock(w, CFG_LOCK_WRITE) != 1) {
            cfg_close(w);
            return false;
        }
        bool commits = true;
        for (const step &st : sc.steps) {
            seen.push_back(run_step(w, st));
            if (commit_between && st.what == step::declare && seen.back().result == 1)
                commits = commits && cfg_commit(w) == 1;
        }
        commits = commits && cfg_commit(w) == 1;
        cfg_close(w);
        return commits;
    };
    int n = 0;
    auto check = [&](const script &sc) {
        mervane_test::mismatches m;
        const std::string once = root.path("/once" + std::to_string(n));
        const std::string between = root.path("/between" + std::to_string(n++));
        m.that("seeded", seed(once) && seed(between));
        if (m.failed())
            return m.result();
        std::vector<step_seen> seen_once, seen_between;
        m.that("one commit", run(sc, once, false, seen_once));
        m.that("commits between", run(sc, between, true, seen_between));
        for (size_t i = 0; i < seen_once.size() && i < seen_between.size(); ++i)
            m.eq("step " + std::to_string(i + 1), seen_once[i], seen_between[i]);
        const loaded_store a = load(once), b = load(between);
        m.eq("stored", a, b);
        // Every tag stored is declared.
        for (const std::string &line : a.cf)
            m.that("declared: " + line,
                   a.parser.find("C:" + line.substr(0, line.find(':')) + ".") != std::string::npos);
        return m.result();
    };
    for (const script &sc : scripts)
        mervane_test::expect_at(sc.at, sc.what, check(sc));
    root.set_location(store);
}

// ---------------------------------------------------------------------------
// Rebuilding from the parser text
// ---------------------------------------------------------------------------

TEST_F(SchemaTest, RebuildReadsSectionTokenAndNames) {
    load_parser_text(h, "::C:a.x..y\nCx:b.z\nQ:c.w\nP:t:u.v\nC:..d.e\n");
    EXPECT_STREQ(cfg_schema().chead[0].name, "a");
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "a", "y"), 2);
    EXPECT_STREQ(cfg_schema().chead[1].name, "b"); // first character of the token decides
    EXPECT_STREQ(cfg_schema().chead[2].name, "d");
    EXPECT_STREQ(cfg_schema().phead[0].name, "c"); // any other letter: the P table
    EXPECT_STREQ(cfg_schema().phead[1].name,
                 "t:u"); // ':' after the section token is a name character
    EXPECT_EQ(cfg_get_item(cfg_schema().phead, "t:u", "v"), 1);
    ASSERT_NE(cfg_schema().chead[0].fields, nullptr);
    ASSERT_NE(cfg_schema().chead[0].fields->next, nullptr);
    EXPECT_EQ(cfg_schema().chead[0].fields->next->next, nullptr); // empty names are skipped
}

TEST_F(SchemaTest, RebuildEndsAtLineWithoutDeclaration) {
    struct end_case {
        mervane_test::source_site at;
        const char *text;
    } cases[] = {{MERVANE_HERE, "C:a.x\n\nC:b.y\n"},
                 {MERVANE_HERE, "C:a.x\nnocolon\nC:b.y\n"},
                 {MERVANE_HERE, "C:a.x\nC:\nC:b.y\n"},
                 {MERVANE_HERE, "C:a.x\nC:...\nC:b.y\n"},
                 {MERVANE_HERE, "C:a.x\n:::\nC:b.y\n"}};
    auto check = [&](const end_case &c) {
        mervane_test::mismatches m;
        load_parser_text(h, c.text);
        m.streq("chead[0].name", cfg_schema().chead[0].name, "a");
        m.streq("chead[1].name", cfg_schema().chead[1].name,
                ""); // cleared: nothing declares it any more
        m.eq("cfg_get_item(chead, \"b\", \"y\")", cfg_get_item(cfg_schema().chead, "b", "y"), -1);
        return m.result();
    };
    for (const end_case &c : cases)
        mervane_test::expect_at(c.at, c.text, check(c));
    // A NUL also ends a line, and the next line is read after it.
    load_parser_text(h, std::string_view("C:a.x\0C:b.y\n", 12));
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "b", "y"), 1);
}

TEST_F(SchemaTest, RebuildOfDamagedText) {
    // Too long for a line buffer, a name too long for a name field: such
    // lines declare nothing, the rebuild goes on.
    std::string text = "C:a.x\nC:long." + std::string(CFG_MAX_LINE, 'f') +
                       "\nC:b.y\nC:" + std::string(CFG_MAX_NAME + 1, 'n') + ".z\nC:c." +
                       std::string(CFG_MAX_NAME, 'g') + "\n";
    load_parser_text(h, text);
    EXPECT_STREQ(cfg_schema().chead[0].name, "a");
    EXPECT_STREQ(cfg_schema().chead[1].name, "b");
    EXPECT_STREQ(cfg_schema().chead[2].name, "c");
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "c", std::string(CFG_MAX_NAME, 'g')), 1);

    // A text filling the whole area without any terminator.
    std::string full(CFG_PARSER_SIZE, 'x');
    full.replace(0, 8, "C:q.r.s.");
    load_parser_text(h, full);
    EXPECT_STREQ(cfg_schema().chead[0].name, "");
}

TEST_F(SchemaTest, RebuildHoldsEightyTagsPerSection) {
    std::string text;
    for (int i = 0; i < CFG_MAX_TAGS + 5; ++i)
        text += "C:c" + std::to_string(i) + "_.f\n";
    text += "P:p.g\n";
    load_parser_text(h, text);
    EXPECT_STREQ(cfg_schema().chead[CFG_MAX_TAGS - 1].name,
                 ("c" + std::to_string(CFG_MAX_TAGS - 1) + "_").c_str());
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "c84_", "f"), -1);
    EXPECT_EQ(cfg_get_item(cfg_schema().phead, "p", "g"),
              1); // later lines of the other section still count
}

TEST_F(SchemaTest, LockRebuildsFromStoreForEveryHandle) {
    declare(CFG_SECTION_C, {"dev.path"});
    cfg_unlock(h);
    load_parser_text(h, "C:other.q\n"); // the tables now say something else
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "dev", "path"), -1);
    cfg_handle *second = open_handle();
    ASSERT_EQ(cfg_lock(second, CFG_LOCK_READ), 1);
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "dev", "path"), 1);
    EXPECT_EQ(cfg_get_item(cfg_schema().chead, "other", "q"), -1);
}

} // namespace
} // namespace entries_test
