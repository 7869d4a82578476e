// End-to-end tests of what the command refuses from a hostile caller: dumps
// whose declarations or entries the store could not use (load refuses them
// and check reports the same in a store that holds them), control
// characters and odd node names in operands; and of output that shows what
// a store already holds without a raw control character.
#include "cmd_support.h"
#include "dump_format.h"
#include "codec/cfg_format.h"

#include <algorithm>

namespace cmd_test {
namespace {

using namespace core_test;
using mervane::cmd::dump::contents;
using mervane::cmd::dump::encode;
using mervane_test::write_file;

// The declarations most cases start from: C:dev has 3 fields, C:disk 2,
// P:lim 3.  Their records are dump lines 2 to 4; entries start at line 5.
const std::string SCHEMA = "C:dev.path.mode.cnode\nC:disk.name.size\nP:lim.low.high.cnode\n";

std::string many_declarations(char section, int n, const std::string &fields = ".v") {
    std::string text;
    for (int i = 0; i < n; ++i) // "t1x" begins no other tag
        text += std::string(1, section) + ":t" + std::to_string(i) + "x" + fields + "\n";
    return text;
}

// A line as check quotes it: cut after 40 characters.
std::string quoted(const std::string &line) {
    return "\"" + (line.size() > 40 ? line.substr(0, 40) + "..." : line) + "\"";
}

// A store image holding `c` as it stands, copy A current.
std::string raw_image(const contents &c) {
    image_spec s;
    s.words[W_MAGIC] = CFG_MAGIC;
    s.words[W_SEQ_A] = 2;
    s.words[W_SEQ_B] = 1;
    s.parser = c.parser;
    s.words[W_PARSER_LEN] = s.words[W_PARSER_SIZE] = static_cast<uint32_t>(c.parser.size());
    s.cf_a = area(c.c_lines);
    s.pf_a = area(c.p_lines);
    s.words[W_CF_USED] = static_cast<uint32_t>(s.cf_a.size());
    s.words[W_PF_USED] = static_cast<uint32_t>(s.pf_a.size());
    return s.parser.size() <= CFG_PARSER_SIZE ? build_image(s) : std::string();
}

struct hostile_dump {
    mervane_test::source_site at;
    std::string name;
    contents store;
    size_t line;        // of the dump that load names
    std::string reason; // load's
    std::string check;  // the problem check reports of a store holding the same
};

std::vector<hostile_dump> hostile_dumps() {
    const std::string long_name(256, 'n');
    const std::string long_decl = "C:t" + [] {
        std::string f;
        for (int i = 0; i < 64; ++i)
            f += ".fff"; // names of 3: only the whole is too long
        return f;
    }();
    std::string long_line = "C:t";
    for (int i = 0; i < 260; ++i)
        long_line += ".abc";
    const std::string names_no_tag = "the declaration names no tag (it ends the declarations)";
    const std::string bad_name =
        "a tag or field name must not hold spaces, ':' or control characters";
    const std::string not_c_or_p = "a declaration begins with \"C:\" or \"P:\"";
    const std::string c1 = "C line 1 (offset 0x404C): ";
    // clang-format off
    return {
        // Declarations the schema reader would not take: what follows them
        // would be stored but unreachable.
        {MERVANE_HERE, "81 declarations of a section",
         {many_declarations('C', 81), {"t80x: 1"}, {}}, 82,
         "the C section holds 80 declarations already",
         "schema line 81: \"C:t80x.v\" is ignored: its section holds 80 declarations already"},
        {MERVANE_HERE, "a field name over 255 characters", {"C:t." + long_name + "\n", {}, {}}, 2,
         "a name is longer than 255 characters",
         "schema line 1: " + quoted("C:t." + long_name) +
             " declares nothing: a name is longer than 255 characters"},
        {MERVANE_HERE, "a tag name over 255 characters",
         {SCHEMA + "C:" + long_name + ".a\n", {}, {}}, 5,
         "a name is longer than 255 characters",
         "schema line 4: " + quoted("C:" + long_name) +
             " declares nothing: a name is longer than 255 characters"},
        {MERVANE_HERE, "a schema line over 1023 characters",
         {long_line + "\n" + SCHEMA, {"dev: a b c"}, {}}, 2,
         "schema line longer than 1023 characters",
         "schema line 1: longer than 1023 characters: it declares nothing"},
        {MERVANE_HERE, "a declaration that names no tag", {"C:a.b\nP:...\nC:c.d\n", {}, {}}, 3,
         "declaration without a tag (it would end the declarations)",
         "schema line 2: \"P:...\" ends the schema; the 1 lines after it are ignored"},
        // Declarations the reader takes but schema add and the library refuse.
        {MERVANE_HERE, "a declaration over 255 characters", {long_decl + "\n", {}, {}}, 2,
         "declaration longer than 255 characters",
         "schema line 1: " + quoted(long_decl) + ": declaration longer than 255 characters"},
        {MERVANE_HERE, "a field its tag has", {"C:dev.a\nC:dev.b.a\n", {}, {}}, 3,
         "field a is already declared for tag dev",
         "schema line 2: \"C:dev.b.a\": field a is already declared for tag dev"},
        {MERVANE_HERE, "a field of the tag that begins it", {SCHEMA + "C:device.x.mode\n", {}, {}},
         5,
         "field mode is already declared for tag dev",
         "schema line 4: \"C:device.x.mode\": field mode is already declared for tag dev"},
        {MERVANE_HERE, "an unknown section letter", {SCHEMA + "X:vol.name\n", {}, {}}, 5,
         not_c_or_p,
         "schema line 4: \"X:vol.name\": " + not_c_or_p},
        {MERVANE_HERE, "a lower-case section letter", {"c:vol.name\n", {}, {}}, 2, not_c_or_p,
         "schema line 1: \"c:vol.name\": " + not_c_or_p},
        {MERVANE_HERE, "colons before the section", {"::C:vol.name\n", {}, {}}, 2, not_c_or_p,
         "schema line 1: \"::C:vol.name\": " + not_c_or_p},
        {MERVANE_HERE, "a space in a name", {"C:vol.my name\n", {}, {}}, 2, bad_name,
         "schema line 1: \"C:vol.my name\": " + bad_name},
        {MERVANE_HERE, "a colon in a name", {"P:vol.a:b\n", {}, {}}, 2, bad_name,
         "schema line 1: \"P:vol.a:b\": " + bad_name},
        {MERVANE_HERE, "a control character in a name", {"C:vol.a\x01" "b\n", {}, {}}, 2, bad_name,
         "schema line 1: \"C:vol.a\\x01b\": " + bad_name},
        {MERVANE_HERE, "a tab in a name", {"C:vol\tx.a\n", {}, {}}, 2, bad_name,
         "schema line 1: \"C:vol\tx.a\": " + bad_name},
        // Entries that do not fit the declarations they are loaded with.
        {MERVANE_HERE, "an undeclared tag", {SCHEMA, {"foo: x"}, {}}, 5, "tag foo is not declared",
         c1 + "tag foo is not declared"},
        {MERVANE_HERE, "a tag the other section declares",
         {SCHEMA, {"disk: d 1", "lim: 1 2 -"}, {}}, 6,
         "tag lim is not declared", "C line 2 (offset 0x4056): tag lim is not declared"},
        {MERVANE_HERE, "a tag that a declared tag begins", {SCHEMA, {"devx: a b c"}, {}}, 5,
         "tag devx is not declared", c1 + "tag devx is not declared"},
        {MERVANE_HERE, "too few words", {SCHEMA, {"dev: a b c", "dev: a"}, {}}, 6,
         "tag dev declares 3 fields, the line has 1 words",
         "C line 2 (offset 0x4057): tag dev declares 3 fields, the line has 1 words"},
        {MERVANE_HERE, "too many words", {SCHEMA, {"disk: a b c"}, {}}, 5,
         "tag disk declares 2 fields, the line has 3 words",
         c1 + "tag disk declares 2 fields, the line has 3 words"},
        {MERVANE_HERE, "a P entry", {SCHEMA, {"disk: d 1"}, {"lim: 1"}}, 6,
         "tag lim declares 3 fields, the line has 1 words",
         "P line 1 (offset 0x40404C): tag lim declares 3 fields, the line has 1 words"},
        {MERVANE_HERE, "no space after the tag", {SCHEMA, {"disk:d 1"}, {}}, 5,
         "no space after the tag's \":\" (its first word would be read as part of the tag)",
         c1 + "no space after the tag's \":\" (its first word would be read as part of the tag)"},
        {MERVANE_HERE, "a tag declared twice", {"C:vol.a\nC:vol.b\n", {"vol: x y"}, {}}, 4,
         "tag vol declares 1 fields, the line has 2 words",
         c1 + "tag vol declares 1 fields, the line has 2 words"},
    };
    // clang-format on
}

TEST_F(CmdTest, LoadRefusesWhatTheStoreCouldNotUseAndCheckReportsTheSame) {
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw"});
    const std::string file = root.dir() + "/hostile.dump";
    const std::string held = root.dir() + "/held";
    for (const hostile_dump &c : hostile_dumps()) {
        mervane_test::mismatches m;
        root.set_location(store);
        const std::string before = store_bytes();
        write_file(file, encode(c.store));
        m.also("load FILE", failed_with(mervane({"load", file}), 2,
                                        "mervane: load: " + file + ":" + std::to_string(c.line) +
                                            ": " + c.reason + "; nothing was changed"));
        m.also("load -", failed_with(mervane({"load", "-"}, encode(c.store)), 2,
                                     "mervane: load: <stdin>:" + std::to_string(c.line) + ": " +
                                         c.reason + "; nothing was changed"));
        m.also("load", store_unchanged(before));

        // A store that holds the same (written before the rules held, or
        // by hand) is reported by check, and dump gives back what it holds.
        write_file(held, raw_image(c.store));
        root.set_location(held);
        const run_result r = mervane({"check"});
        m.eq("check status", r.status, 1);
        if (r.out.find(c.check + "\n") == std::string::npos)
            m.add("check does not report " + ::testing::PrintToString(c.check) + ":\n" + r.out);
        const run_result dump = mervane({"dump"});
        m.also("dump", succeeded(dump)).eq("dump", dump.out, encode(c.store));
        // schema shows each line of the declarations on one line.
        const run_result schema = mervane({"schema"});
        const std::string &declared = schema.out;
        m.also("schema", succeeded(schema))
            .eq("schema lines", std::count(declared.begin(), declared.end(), '\n'),
                std::count(c.store.parser.begin(), c.store.parser.end(), '\n'));
        if (!std::none_of(declared.begin(), declared.end(), [](char ch) {
                return (static_cast<unsigned char>(ch) < 0x20 && ch != '\n') || ch == 0x7f;
            }))
            m.add("schema shows a control character: " + ::testing::PrintToString(declared));
        mervane_test::expect_at(c.at, c.name, m.result());
    }
}

TEST_F(CmdTest, LoadRefusesOnlyAtTheFirstFaultAndNeverCreatesAStore) {
    // Two faults: the earlier one is named.
    const contents two{SCHEMA + "C:dev.x.path\n", {"foo: x"}, {}};
    root.set_location(root.dir() + "/new");
    expect_failure(mervane({"load", "-"}, encode(two)), 2,
                   "mervane: load: <stdin>:5: field path is already declared for tag dev; "
                   "nothing was changed");
    EXPECT_FALSE(mervane_test::file_exists(root.dir() + "/new"));
    // A line break inside a declaration record would make two lines of one.
    expect_failure(mervane({"load", "-"}, "mervane-dump 1\nschema C:a.b\\nC:c.d\n"), 2,
                   "mervane: load: <stdin>:2: line break inside a declaration (one record per "
                   "line); nothing was changed");
    EXPECT_FALSE(mervane_test::file_exists(root.dir() + "/new"));
}

// The edges the rules let through: every declaration and entry is then
// reachable.
TEST_F(CmdTest, LoadTakesDumpsAtTheLimitsAndEverythingIsReachable) {
    // 80 declarations in each section, one of them exactly 255 characters
    // long (a field name of 253).
    const std::string name253(253, 'f');
    const contents c{many_declarations('C', 79) + "C:w." + name253 + "\n" +
                         many_declarations('P', 80, ".a.b"),
                     {"t0x: a", "t78x: b", "w: z"},
                     {"t79x: c d"}};
    ok({"load", "-"}, encode(c));
    EXPECT_EQ(ok({"dump"}), encode(c));
    EXPECT_EQ(ok({"check"}), "no problems found\n");
    EXPECT_EQ(ok({"get", "t0x.set1.v"}), "a\n");
    EXPECT_EQ(ok({"get", "t78x.set1.v"}), "b\n");
    EXPECT_EQ(ok({"get", "w.set1"}), "z\n");
    EXPECT_EQ(ok({"-P", "get", "t79x.b"}), "d\n");
}

// What the library would refuse of a declaration is refused, with its
// reason, before the library is asked.
TEST_F(CmdTest, SchemaAddExplainsWhatTheReaderWouldNeverTake) {
    ok({"load", "-"}, encode(contents{many_declarations('C', 80), {}, {}}));
    std::string before = store_bytes();
    expect_failure(mervane({"schema", "add", "C", "u.v"}), 3,
                   "mervane: schema add: u.v: the C section holds 80 declarations already");
    expect_store_unchanged(before);
    ok({"schema", "add", "P", "u.v"}); // the P section has room

    // A store whose declarations end early (written by hand).
    write_file(store, raw_image(contents{"C:a.b\n\nC:c.d\n", {}, {}}));
    before = store_bytes();
    expect_failure(mervane({"schema", "add", "P", "x.y"}), 3,
                   "mervane: schema add: x.y: the declarations end at schema line 2 (it names no "
                   "tag): no later one is read");
    expect_store_unchanged(before);
}

// ---------------------------------------------------------------------------
// Operands
// ---------------------------------------------------------------------------

struct hostile_argument {
    mervane_test::source_site at;
    std::vector<std::string> args;
    std::string line; // on standard error
};

TEST_F(CmdTest, ControlCharactersAndOddNodeNamesAreUsageErrors) {
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw"});
    ok({"schema", "add", "C", "tun.name.opts"});
    ok({"add", "tun", "t1"});
    const std::string before = store_bytes();
    const std::string add = " (usage: mervane add TAG [VALUE...])";
    const std::string set = " (usage: mervane set KEY VALUE...)";
    const std::string opt = " (usage: mervane options add KEY NAME VALUE)";
    const std::string node = ": a node name is one word of printable characters (";
    const hostile_argument cases[] = {
        {MERVANE_HERE,
         {"add", "dev", "a\nb"},
         "mervane: add: value \"a\\nb\" holds a control character (\\n)" + add},
        {MERVANE_HERE,
         {"add", "dev", "x", "a\tb"},
         "mervane: add: value \"a\\x09b\" holds a control character (\\x09)" + add},
        {MERVANE_HERE,
         {"-P", "add", "lim", "1\r"},
         "mervane: add: value \"1\\x0D\" holds a control character (\\x0D)" + add},
        {MERVANE_HERE,
         {"add", "dev\n", "x"},
         "mervane: add: TAG must not hold '.', ':', spaces or control characters" + add},
        {MERVANE_HERE,
         {"set", "dev.set1.mode", "r\x7fw"},
         "mervane: set: value \"r\\x7Fw\" holds a control character (\\x7F)" + set},
        {MERVANE_HERE,
         {"set", "dev.set1", "a", "b\x1b[2J"},
         "mervane: set: value \"b\\x1B[2J\" holds a control character (\\x1B)" + set},
        {MERVANE_HERE,
         {"set", "dev.set1\n.mode", "x"},
         "mervane: set: key \"dev.set1\\n.mode\" holds a control character (\\n)" + set},
        {MERVANE_HERE,
         {"get", "dev.set1\n"},
         "mervane: get: key \"dev.set1\\n\" holds a control character (\\n) (usage: mervane get KEY)"},
        {MERVANE_HERE,
         {"delete", "dev.set1\x01"},
         "mervane: delete: key \"dev.set1\\x01\" holds a control character (\\x01) "
         "(usage: mervane delete KEY)"},
        {MERVANE_HERE,
         {"list", "de\nv"},
         "mervane: list: TAG must not hold '.', ':', spaces or control characters "
         "(usage: mervane list [--keys] [TAG])"},
        {MERVANE_HERE,
         {"options", "tun.set1.opts\t"},
         "mervane: options: key \"tun.set1.opts\\x09\" holds a control character (\\x09) "
         "(usage: mervane options KEY)"},
        {MERVANE_HERE,
         {"options", "add", "tun.set1.opts", "n\n", "v"},
         "mervane: options add: option name \"n\\n\" holds a control character (\\n)" + opt},
        {MERVANE_HERE,
         {"options", "add", "tun.set1.opts", "n", "v\x02"},
         "mervane: options add: option value \"v\\x02\" holds a control character (\\x02)" + opt},
        {MERVANE_HERE,
         {"options", "add", "tun.set1.opts\n", "n", "v"},
         "mervane: options add: key \"tun.set1.opts\\n\" holds a control character (\\n)" + opt},
        {MERVANE_HERE,
         {"--node", "a b", "add", "dev", "x"},
         "mervane: add: --node \"a b\"" + node + "it holds a space)" + add},
        {MERVANE_HERE,
         {"--node", "n1\n", "add", "dev", "x"},
         "mervane: add: --node \"n1\\n\"" + node + "it holds a control character, \\n)" + add},
        {MERVANE_HERE,
         {"--node=n\t1", "list"},
         "mervane: list: --node \"n\\x091\"" + node +
             "it holds a control character, \\x09) (usage: mervane list [--keys] [TAG])"},
        {MERVANE_HERE,
         {"--node", "\x7f", "-P", "get", "lim.low"},
         "mervane: get: --node \"\\x7F\"" + node +
             "it holds a control character, \\x7F) (usage: mervane get KEY)"},
        {MERVANE_HERE,
         {"--node", " n1", "set", "dev.set1.mode", "ro"},
         "mervane: set: --node \" n1\"" + node + "it holds a space)" + set},
    };
    for (const auto &c : cases) {
        const run_result r = mervane(c.args);
        mervane_test::mismatches m;
        m.also("run", failed_with(r, 2, c.line)).also("run", store_unchanged(before));
        mervane_test::expect_at(c.at, r.command, m.result());
    }
    // Printable text that is not ASCII, and node names with dots and
    // dashes, are taken.
    EXPECT_EQ(ok({"--node", "node-1.example", "add", "dev", "/dev/\xc3\xa9t\xc3\xa9"}),
              "dev.set1\n");
    EXPECT_EQ(ok({"--node", "node-1.example", "get", "dev.set1.path"}), "/dev/\xc3\xa9t\xc3\xa9\n");
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

TEST_F(CmdTest, GetListAndOptionsEscapeWhatTheStoreHolds) {
    // A value holding a line break that forges an entry, a tab, an escape
    // sequence and a backslash: the store takes them from a dump.
    const contents held{
        "C:disk.name.size\nC:tun.name.opts\n",
        {"disk: a\ndisk.set9:forged 1", "disk: t\tb \\x\x1b[0m", "tun: t1 k\n=v\x7f;"},
        {}};
    ok({"load", "-"}, encode(held));
    EXPECT_EQ(ok({"dump"}), encode(held)); // kept as it is
    EXPECT_EQ(ok({"list"}), "disk.set1: a\\ndisk.set9:forged 1\n"
                            "disk.set2: t\\x09b \\\\x\\x1B[0m\n"
                            "tun.set1: t1 k\\n=v\\x7F;\n");
    EXPECT_EQ(ok({"list", "disk"}), "disk.set1: a\\ndisk.set9:forged 1\n"
                                    "disk.set2: t\\x09b \\\\x\\x1B[0m\n");
    EXPECT_EQ(ok({"get", "disk.set1"}), "a\\ndisk.set9:forged 1\n");
    EXPECT_EQ(ok({"get", "disk.set2.name"}), "t\\x09b\n");
    EXPECT_EQ(ok({"get", "disk.set2.size"}), "\\\\x\\x1B[0m\n");
    EXPECT_EQ(ok({"options", "tun.set1.opts"}), "k\\n=v\\x7F\n");
    // JSON output quotes them by its own rules.
    EXPECT_EQ(ok({"get", "--json", "disk.set2.name"}),
              "{\"key\":\"disk.set2.name\",\"value\":\"t\\tb\"}\n");
}

} // namespace
} // namespace cmd_test
