// Tests of the rules that load, check and schema add share, against the
// library itself: the rules read a parser text into the tables that the
// library's reader builds from it, and judge a declaration added to it as
// cfg_update_parser_config does.
#include "core_fixture.h"
#include "rules.h"
#include "codec/cfg_format.h"
#include "codec/cfg_schema_text.h"
#include "schema/cfg_schema.h"

#include <cstring>

namespace {

using namespace core_test;
namespace rules = mervane::cmd::rules;
using rules::verdict;

// Builds n declarations of one section, each with its own tag and the fields v and w:
// declarations('C', 2) gives "C:t0x.v.w\nC:t1x.v.w\n". The x after the number keeps any tag from
// being the start of another. Without it t1 would begin t10, and t10's fields would count as
// already known, as device's do after dev in the cases below.
std::string declarations(char section, int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
        text += std::string(1, section) + ":t" + std::to_string(i) + "x.v.w\n";
    return text;
}

// Every entry's name and fields as text, one entry per line.
std::string table_text(const cfg_tag_entry *table) {
    std::string text;
    // Walks the whole table, unfilled entries included, so a line's position is the entry's index.
    // Two tables give the same text only if they hold the same entries in the same places, with
    // the fields in the same order and under the same numbers.
    for (int i = 0; i < CFG_MAX_TAGS; ++i) {
        text += table[i].name;
        for (const cfg_field_node *f = table[i].fields; f != nullptr; f = f->next)
            text += "." + std::string(f->name) + "#" + std::to_string(f->number);
        text += "\n";
    }
    return text;
}

class RulesTest : public StoreTest {
  protected:
    // A store whose parser text is `parser`, write-locked: the library's
    // tables are read from it.
    cfg_handle *store_with(const std::string &parser) {
        image_spec s;
        s.words[W_MAGIC] = CFG_MAGIC;
        s.words[W_SEQ_A] = 2;
        s.words[W_SEQ_B] = 1;
        s.parser = parser;
        // size() counts a NUL inside the text, so the case that has one is written whole.
        s.words[W_PARSER_LEN] = s.words[W_PARSER_SIZE] = static_cast<uint32_t>(parser.size());
        mervane_test::write_file(store, build_image(s));
        cfg_handle *h = cfg_open(nullptr);
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and this
        // function returns the handle. The caller closes it.
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
        return h;
    }
};

TEST_F(RulesTest, TheRulesReadATextIntoTheTablesTheLibraryBuilds) {
    // 1105 characters with the newline. long_name is 261 with its own, so it is the 256-character
    // tag, not the line's length, that gets it refused.
    const std::string long_line = "C:x." + std::string(1100, 'f') + "\n";
    const std::string long_name = "C:" + std::string(256, 't') + ".a\n";
    // In "fields already resolved", a tag also resolves the fields of an earlier tag it begins
    // with. After dev.a, both dev.b.a and device.a name a field that is known, while device.c is
    // new. It works one way only: dev.c is still ok after device.c, since dev does not begin with
    // device.
    const struct {
        mervane_test::source_site at;
        std::string name, parser;
        std::vector<verdict> lines; // the verdict of each line
    } cases[] = {
        {MERVANE_HERE,
         "plain",
         "C:dev.path.mode\nP:lim.low.high\nC:disk\n",
         {verdict::ok, verdict::ok, verdict::ok}},
        {MERVANE_HERE,
         "lines the reader passes over",
         long_line + long_name + "C:dev.a\n",
         {verdict::line_too_long, verdict::name_too_long, verdict::ok}},
        {MERVANE_HERE, "past the 80th of a section", declarations('C', 81) + "P:p.a\n",
         [] {
             // The 81st C line finds its section full, but the P line after it is ok: each section
             // has its own count.
             std::vector<verdict> v(80, verdict::ok);
             v.push_back(verdict::section_full);
             v.push_back(verdict::ok);
             return v;
         }()},
        {MERVANE_HERE,
         "an end of the reading",
         "C:a.b\nC:...\nC:c.d\n",
         {verdict::ok, verdict::ends_reading, verdict::after_end}},
        {MERVANE_HERE,
         "a blank line",
         "C:a.b\n\nC:c.d\n",
         {verdict::ok, verdict::ends_reading, verdict::after_end}},
        {MERVANE_HERE,
         "a NUL ends a line",
         std::string("C:a.b\0C:c.d\n", 12),
         {verdict::ok, verdict::ok}},
        {MERVANE_HERE,
         "section letters",
         "X:a.b\nc:c.d\n::C:e.f\nCP:g\n",
         {verdict::not_c_or_p, verdict::not_c_or_p, verdict::not_c_or_p, verdict::not_c_or_p}},
        {MERVANE_HERE,
         "names no line could carry",
         "C:a b.c\nC:d.e:f\nP:g.h\ti\n",
         {verdict::bad_name, verdict::bad_name, verdict::bad_name}},
        {MERVANE_HERE,
         "fields already resolved",
         "C:dev.a\nC:dev.b.a\nC:device.a\nC:device.c\nC:dev.c\n",
         {verdict::ok, verdict::field_known, verdict::field_known, verdict::ok, verdict::ok}},
        {MERVANE_HERE,
         "a declaration over 255",
         "C:t" + std::string(260, '.') + ".f\n",
         {verdict::too_long}},
        {MERVANE_HERE, "no final newline", "C:a.b\nP:c.d", {verdict::ok, verdict::ok}},
    };
    for (const auto &c : cases) {
        // Comes before any use of cfg_schema(), whose tables are the ones loaded from this store.
        // They are compared while the handle is still open.
        cfg_handle *h = store_with(c.parser);
        const rules::schema read(c.parser);
        // One verdict for each line the rules report, so the comparison also checks how many lines
        // they split the text into. Lines after the end of the reading are listed too, as
        // after_end.
        std::vector<verdict> got;
        for (const auto &line : read.lines())
            got.push_back(line.problem.what);
        mervane_test::mismatches m;
        m.eq("C table", table_text(read.table(CFG_SECTION_C)), table_text(cfg_schema().chead))
            .eq("P table", table_text(read.table(CFG_SECTION_P)), table_text(cfg_schema().phead))
            .eq("verdicts", got, c.lines);
        mervane_test::expect_at(c.at, c.name, m.result());
        cfg_close(h);
    }
}

TEST_F(RulesTest, AnAddedDeclarationIsJudgedAsTheLibraryJudgesIt) {
    // The limit of 255 is on the declaration without its section letter and colon: "t." with 253
    // f's is just 255 and passes, with 254 it is 256 and too long. One newline at the end of a
    // declaration is accepted, one inside it is not.
    const struct {
        mervane_test::source_site at;
        std::string parser, spec;
        int section;
        verdict expected; // ok: the library adds it, else refuses it
    } cases[] = {
        {MERVANE_HERE, "", "dev.path.mode", CFG_SECTION_C, verdict::ok},
        {MERVANE_HERE, "", "dev", CFG_SECTION_P, verdict::ok},
        {MERVANE_HERE, "", "x.y\n", CFG_SECTION_C, verdict::ok},
        {MERVANE_HERE, "", "...", CFG_SECTION_C, verdict::ends_reading},
        {MERVANE_HERE, "", "\n", CFG_SECTION_P, verdict::ends_reading},
        {MERVANE_HERE, "", "a.b\nc.d", CFG_SECTION_C, verdict::line_break},
        {MERVANE_HERE, "", "t." + std::string(254, 'f'), CFG_SECTION_C, verdict::too_long},
        {MERVANE_HERE, "", "t." + std::string(253, 'f'), CFG_SECTION_C, verdict::ok},
        {MERVANE_HERE, "C:dev.path.mode\n", "dev.size.mode", CFG_SECTION_C, verdict::field_known},
        {MERVANE_HERE, "C:dev.path.mode\n", "device.mode", CFG_SECTION_C, verdict::field_known},
        {MERVANE_HERE, "C:dev.path.mode\n", "device.name", CFG_SECTION_C, verdict::ok},
        {MERVANE_HERE, "C:dev.path.mode\n", "dev.mode", CFG_SECTION_P, verdict::ok},
        {MERVANE_HERE, declarations('C', 80), "u.v", CFG_SECTION_C, verdict::section_full},
        {MERVANE_HERE, declarations('C', 80), "u.v", CFG_SECTION_P, verdict::ok},
        {MERVANE_HERE, declarations('C', 79) + "C:" + std::string(300, 'n') + "\n", "u.v",
         CFG_SECTION_C, verdict::ok}, // a line the reader passes over takes no entry
        {MERVANE_HERE, "C:a.b\n\nC:c.d\n", "x.y", CFG_SECTION_P, verdict::after_end},
        {MERVANE_HERE, "C:a.b", "c.d", CFG_SECTION_C, verdict::ok}, // the open line is ended first
    };
    for (const auto &c : cases) {
        cfg_handle *h = store_with(c.parser);
        // The declaration is first judged by itself. Only if that finds nothing is it judged
        // against the parser text, so a fault of its own is reported ahead of a full section or a
        // known field.
        rules::finding f = rules::judge_spec(c.spec);
        if (!f)
            f = rules::schema(c.parser).judge_addition(c.spec, c.section);
        mervane_test::mismatches m;
        // The library is called for refused declarations as well, and has to answer -1 to them.
        m.eq("verdict", f.what, c.expected)
            .eq("cfg_update_parser_config", cfg_update_parser_config(h, c.spec.c_str(), c.section),
                c.expected == verdict::ok ? 1 : -1)
            .context("the rules' reason: " + f.reason);
        if (c.expected == verdict::ok) {
            // ... and the rules read the new text as the library does.
            const std::string text(h->image + CFG_IMG_PARSER,
                                   static_cast<size_t>(h->header->parser_len));
            // Parsed from the bytes the update left in the image, as long as the header now says,
            // and not from c.parser with the declaration appended here. Any newline the library
            // put in before the addition is therefore read too.
            const rules::schema after(text);
            if (after.lines().empty()) {
                m.add("the rules read no line of the new text");
            } else {
                // The addition goes at the end of the text, so the last line is the one to look
                // at. back() needs the check for an empty list above.
                if (after.lines().back().problem)
                    m.add("the added line has a problem: " + after.lines().back().problem.reason);
                m.eq("C table after", table_text(after.table(CFG_SECTION_C)),
                     table_text(cfg_schema().chead))
                    .eq("P table after", table_text(after.table(CFG_SECTION_P)),
                        table_text(cfg_schema().phead));
            }
        }
        // The parser text is cut to 40 characters because some cases hold 80 declarations.
        mervane_test::expect_at(c.at, c.parser.substr(0, 40) + " + " + c.spec, m.result());
        cfg_close(h);
    }
}

TEST(Rules, EntryLinesFitTheirDeclarations) {
    const rules::schema read("C:dev.path.mode\nC:flag\nC:vol.a\nC:vol.b.c\n");
    const cfg_tag_entry *table = read.table(CFG_SECTION_C);
    // nullopt means the line fits. Words are counted by runs of spaces, so "dev:  a   b  " has
    // two. Unlike the lookup of known fields, the tag has to match in full: neither devx nor de
    // finds dev. The last line has the right two words and fails on length alone, 7 + 1020 = 1027
    // characters.
    const struct {
        std::string line;
        std::optional<std::string> problem;
    } cases[] = {
        {"dev: a b", std::nullopt},
        {"dev:  a   b  ", std::nullopt},
        {"flag:", std::nullopt},
        {"flag: ", std::nullopt},
        {"dev: a", "tag dev declares 2 fields, the line has 1 words"},
        {"dev: a b c", "tag dev declares 2 fields, the line has 3 words"},
        {"flag: x", "tag flag declares 0 fields, the line has 1 words"},
        {"dev:a b",
         "no space after the tag's \":\" (its first word would be read as part of the tag)"},
        {"devx: a b", "tag devx is not declared"},
        {"de: a b", "tag de is not declared"},
        {"vol: a b", "tag vol declares 1 fields, the line has 2 words"}, // the first vol counts
        {": a b", "no tag (no text before a \":\")"},
        {"dev a b", "no tag (no text before a \":\")"},
        {"dev: a " + std::string(1020, 'b'), "longer than 1023 characters"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Compares the full wording, so a changed message fails here as well as a changed
        // judgement.
        EXPECT_EQ(rules::entry_problem(c.line, table), c.problem);
    }
}

TEST(Rules, OperandsHoldNoControlCharactersAndANodeIsOneWord) {
    // An int counter, since an unsigned char could never reach 256. The expectation is worked out
    // from the int too: bytes from 0x80 up may be negative as a char, yet must not be taken for
    // control characters.
    for (int c = 0; c < 256; ++c) {
        // Built with a count, so that byte 0 stays inside the string instead of ending it.
        const std::string text = "a" + std::string(1, static_cast<char>(c)) + "b";
        const bool control = c < 0x20 || c == 0x7f;
        EXPECT_EQ(rules::control_character_problem("value", text).has_value(), control) << c;
        // The space is the one byte on which the two rules differ: a value may hold it, a node
        // name may not.
        EXPECT_EQ(rules::node_name_problem(text).has_value(), control || c == ' ') << c;
    }
    EXPECT_EQ(rules::node_name_problem(""), "--node \"\": a node name is one word of printable "
                                            "characters (it is empty)");
    // The newline is the 51st character, past the 40 that the message quotes, so it must be found
    // in the whole text and is named in escaped form.
    EXPECT_EQ(rules::control_character_problem("key", std::string(50, 'k') + "\n"),
              "key \"" + std::string(40, 'k') + "...\" holds a control character (\\n)");
}

} // namespace
