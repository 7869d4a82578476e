// End-to-end tests of the subcommands that read or replace the whole image:
// info, dump, load, check.
#include "cmd_support.h"
#include "codec/cfg_format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <regex>
#include <unistd.h>

namespace cmd_test {
namespace {

using namespace core_test;
using mervane_test::read_file;
using mervane_test::write_file;

// The output of info with the commit time (which changes with every run)
// replaced by <time>, after checking its form.
std::string normalised_info(std::string text) {
    // The pattern covers the whole line up to and including its newline, so a change in the date
    // layout, the label or the zone makes the search fail here and not only in the comparison that
    // follows.
    static const std::regex commit("last commit  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\n");
    // The match holds iterators into text, so position and length are read as arguments before
    // replace changes the string, and m is not used after that. When nothing matched, the failed
    // expectation is recorded and the text goes back as it came, which makes the caller's
    // comparison fail too and show the whole output.
    std::smatch m;
    EXPECT_TRUE(std::regex_search(text, m, commit)) << text;
    if (!m.empty())
        text.replace(static_cast<size_t>(m.position(0)), static_cast<size_t>(m.length(0)),
                     "last commit  <time>\n");
    return text;
}

// ---------------------------------------------------------------------------
// info
// ---------------------------------------------------------------------------

TEST_F(CmdTest, InfoShowsHeaderCopiesAndSpaceUsed) {
    // Three declarations take three of the commits and their texts make up the 60 parser bytes: 22
    // + 17 + 21 with their newlines. The add is the fourth commit.
    declare_schema();
    // The stored line is "dev: /dev/sda rw  - ", 20 characters, and its terminating NUL makes the
    // 21 bytes expected for the C section. A share that rounds to 0.0% still gets one # in the
    // bar, while an area with nothing in it gets none.
    ok({"add", "dev", "/dev/sda", "rw"});
    // Four commits, each by a new process: copy B, A, B, A.
    // clang-format off
    EXPECT_EQ(normalised_info(ok({"info"})),
              "store        " + store + "\n"
              "magic        0x51454C4D (QELM)\n"
              "sequence     A 5, B 4\n"
              "current      copy A\n"
              "parser text  [#...................]       60 / 16384 bytes   0.4%\n"
              "C section    [#...................]       21 / 2097152 bytes   0.0%\n"
              "P section    [....................]        0 / 65536 bytes   0.0%\n"
              "lines        C 1, P 0\n"
              "last commit  <time>\n");
    // clang-format on
}

TEST_F(CmdTest, InfoJsonCarriesTheSameFacts) {
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw"});
    // The header is read straight from the store file, so the expected commit_time is the exact
    // stored value and no placeholder is needed. The word is converted to a signed 32-bit number
    // before printing, to match the form the command gives it.
    const auto words = read_header_words(store);
    EXPECT_EQ(ok({"info", "--json"}),
              "{\"store\":\"" + store +
                  "\",\"size\":" + std::to_string(mervane_test::file_size(store)) +
                  ",\"valid\":true,\"magic\":\"QELM\",\"magic_value\":\"0x51454C4D\","
                  "\"seq_a\":5,\"seq_b\":4,\"current\":\"A\","
                  "\"parser\":{\"used\":60,\"size\":16384},"
                  "\"c\":{\"used\":21,\"size\":2097152,\"lines\":1},"
                  "\"p\":{\"used\":0,\"size\":65536,\"lines\":0},"
                  "\"commit_time\":" +
                  std::to_string(static_cast<int32_t>(words[W_TIME])) + "}\n");
}

TEST_F(CmdTest, InfoBarFillsWithTheArea) {
    ok({"schema", "add", "P", "big.v"});
    // The value has no space, so it is one word for the one declared field. Each line is "big: "
    // (5) + 1000 + the NUL = 1006 bytes.
    const std::string value(1000, 'v');
    for (int i = 0; i < 33; ++i) // 33 lines of 1006 bytes: about half of 64 KiB
        ok({"-P", "add", "big", value});
    // 33 * 1006 = 33198 bytes, or 50.66% of 65536, printed as 50.7%. On a bar of 20 cells that is
    // 10.13 cells, and the 11 marks expected show that a cell begun counts as filled.
    const std::string text = ok({"info"});
    EXPECT_NE(text.find("P section    [###########.........]    33198 / 65536 bytes  50.7%\n"),
              std::string::npos)
        << text;
}

TEST_F(CmdTest, InfoOfAStoreWithoutImage) {
    write_file(store, "");
    EXPECT_EQ(ok({"info"}), "store        " + store + "\nimage        none (empty store)\n");
    // A header that is not all zero bytes but not valid either is damage,
    // not an empty store.
    write_file(store, std::string(200, 'z'));
    // 200 bytes are more than a header's 76, so the magic is what gets reported and not a short
    // file. The byte 'z' is 0x7A, hence the four repeated bytes in the message.
    expect_failure(mervane({"info"}), 3,
                   "mervane: info: the store header is damaged (bad magic 0x7A7A7A7A); see mervane "
                   "check");
    // With --json the failure itself is JSON too: the same text without the program name, and the
    // exit status repeated as a field.
    expect_failure(mervane({"info", "--json"}), 3,
                   "{\"error\":\"info: the store header is damaged (bad magic 0x7A7A7A7A); see "
                   "mervane check\",\"status\":3}");
}

// ---------------------------------------------------------------------------
// dump
// ---------------------------------------------------------------------------

TEST_F(CmdTest, DumpWritesDeclarationsThenCThenPLinesExactly) {
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw"});
    // A line break in a value, as the library stores it (the command takes
    // none).
    cfg_handle *h = cfg_open(nullptr);
    // An ASSERT leaves the test at once, which matters here because each later call uses h.
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    // In memory the value is a\b c, a line break, then d. It must come out of dump as a\\b c\nd,
    // with the backslash doubled and the break written as two characters, so that one entry stays
    // on one line of the dump.
    ASSERT_EQ(cfg_put_cstring(h, "disk", "a\\b c\nd", -1), 1);
    ASSERT_EQ(cfg_commit(h), 1);
    cfg_close(h);
    ok({"-P", "add", "lim", "5"});
    // The spaces at the ends of the dev and lim lines belong to the stored entries. A dump that
    // trimmed them could not be loaded back to the same bytes.
    EXPECT_EQ(ok({"dump"}), "mervane-dump 1\n"
                            "schema C:dev.path.mode.cnode\n"
                            "schema C:disk.name.size\n"
                            "schema P:lim.low.high.cnode\n"
                            "C dev: /dev/sda rw  - \n"
                            "C disk: a\\\\b c\\nd\n"
                            "P lim: 5 -  - \n");
}

TEST_F(CmdTest, DumpOfAnEmptyStoreAndOfAnUnreadableOne) {
    // An empty store still dumps the first line, which is also the smallest text that load
    // accepts. Only a store with contents but no valid header is an error.
    write_file(store, "");
    EXPECT_EQ(ok({"dump"}), "mervane-dump 1\n");
    write_file(store, std::string(200, 'z'));
    expect_failure(mervane({"dump"}), 3,
                   "mervane: dump: the store holds no valid image (see mervane check)");
}

// ---------------------------------------------------------------------------
// load and the round trip
// ---------------------------------------------------------------------------

// Fills the store through the library with a random sequence of changes of
// every kind, with values that need escaping and lines with trailing spaces.
void fill_randomly(unsigned seed) {
    // The standard fixes the numbers mt19937 yields for a seed, so a failing seed builds the same
    // store again in the same test binary.
    std::mt19937 rng(seed);
    // Returns 0 to n - 1. n must be greater than zero, as it is the divisor.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // The pieces mix plain text with the characters that dump has to escape (backslash, tab,
    // newline, control bytes), the separators of the store's own syntax and a two-byte UTF-8
    // character. None holds a space, so the only spaces in a value are those that value() puts
    // between words.
    const std::string alphabet[] = {"a", "b",        "z9",   "\\",   "\t", ":",     "=",  ";",
                                    "-", "\xc3\xa9", "\x7f", "\x01", "\n", "/dev/", "x.y"};
    auto word = [&] {
        std::string w;
        // One to four pieces, so a word is never empty and cannot leave two spaces in a row.
        for (int i = 0, n = 1 + pick(4); i < n; ++i)
            w += alphabet[pick(static_cast<int>(std::size(alphabet)))];
        return w;
    };
    auto value = [&](int max_words) {
        std::string v;
        // Zero to max_words words, so the empty string comes up as well. With max_words 3 a value
        // never has more words than the three fields each C tag declares, which the later check of
        // the store depends on.
        for (int i = 0, n = pick(max_words + 1); i < n; ++i)
            v += (i ? " " : "") + word();
        return v;
    };
    // "dev" is the beginning of "device" on purpose: it exercises the look-up that takes the first
    // declaration whose name begins the tag.
    const char *c_tags[] = {"dev", "device", "disk"};
    const char *nodes[] = {nullptr, "n1", "n2"};

    cfg_handle *h = cfg_open(nullptr);
    ASSERT_NE(h, nullptr);
    // A failed ASSERT returns from this function only, not from the test that called it. The
    // caller therefore checks for itself that the store got enough lines.
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    // device's look-ups go through dev's fields (the first declaration whose
    // name begins the tag), so its node is stamped in dev's third field:
    // it declares three fields too, and every line keeps its word count.
    for (const char *spec :
         {"dev.path.mode.cnode", "device.name.flags.node", "disk.name.size.opts"})
        ASSERT_EQ(cfg_update_parser_config(h, spec, CFG_SECTION_C), 1);
    for (const char *spec : {"lim.low.high.cnode", "tun.name.opts"})
        ASSERT_EQ(cfg_update_parser_config(h, spec, CFG_SECTION_P), 1);
    // The schema is committed by itself before any entry is written, so the batches below start
    // from declarations that are already in the store.
    ASSERT_EQ(cfg_commit(h), 1);
    cfg_unlock(h);

    for (int batch = 0; batch < 40; ++batch) {
        // The node changes between batches and not within one, so every entry of a commit is
        // written under the same node, or under none for the null pointer.
        cfg_resource(h, nodes[pick(3)]);
        ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
        for (int op = 0, n = 1 + pick(6); op < n; ++op) {
            // Tag, set name and value are drawn for every operation, even when the case chosen
            // below does not use them.
            const std::string tag = c_tags[pick(3)];
            const std::string set = tag + ".set" + std::to_string(1 + pick(4));
            const std::string v = value(3);
            // Eight equally likely numbers, two of which add a C line, so additions outweigh the
            // other single cases and the store grows. The results of the puts are not asserted: a
            // set such as dev.set4 may not exist at that moment, and only the commit has to
            // succeed.
            switch (pick(8)) {
            case 0:
            case 1:
                cfg_put_cstring(h, tag.c_str(), v.c_str(), -1);
                break;
            // Changes a single field: the second one for dev, the first one for device and disk.
            // word() is used since a field takes one word, while case 3 replaces the whole line
            // with a value of up to three.
            case 2:
                cfg_put_cstring(h, (set + (tag == "dev" ? ".mode" : ".name")).c_str(),
                                word().c_str(), -1);
                break;
            case 3:
                cfg_put_cstring(h, set.c_str(), v.c_str(), -1);
                break;
            case 4:
                cfg_put_cstring(h, set.c_str(), nullptr, 0);
                break;
            case 5:
                cfg_put_pstring(h, pick(2) ? "lim" : "tun", value(1).c_str(), -1);
                break;
            case 6:
                cfg_put_pstring(h, pick(2) ? "lim.high" : "tun.name", word().c_str(), -1);
                break;
            case 7:
                // Only disk declares a field called opts among the C tags, so the set name is
                // fixed here.
                cfg_put_options(h, CFG_SECTION_C, "disk.set1.opts", "k", word().c_str());
                break;
            }
        }
        // Each batch is one commit, so the finished store has been through more than 40 commits
        // and both copies of the image have been in use.
        ASSERT_EQ(cfg_commit(h), 1);
        cfg_unlock(h);
    }
    cfg_close(h);
}

// What two stores are compared by. The defaulted comparison goes through the parser text and both
// lists in order, so the same lines in another order count as different. Sequence numbers and
// commit time are left out, as they may differ between stores with equal contents.
struct store_text {
    std::string parser;
    std::vector<std::string> c, p;
    bool operator==(const store_text &) const = default;
};

// The parser text in use and the lines of both sections, as the library
// reads the store.
store_text read_store_text() {
    store_text t;
    // The function returns a value, and the ASSERT macros work only in functions that return void,
    // so the checks here are EXPECT ones.
    cfg_handle *h = cfg_open(nullptr);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    // The length comes from the header and not from a search for a NUL or a newline, so a text
    // without a final newline is seen exactly as stored.
    t.parser.assign(h->image + CFG_IMG_PARSER, static_cast<size_t>(h->header->parser_len));
    t.c = cf_lines(h);
    t.p = pf_lines(h);
    // By now everything has been copied into t, which therefore stays valid after the handle and
    // its image are gone.
    cfg_close(h);
    return t;
}

// CmdTest is already a test fixture, so only the parameter interface is added. Deriving from
// ::testing::TestWithParam as well would bring in a second ::testing::Test base.
class RoundTripTest : public CmdTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(RoundTripTest, DumpLoadDumpIsByteForByteOnARandomStore) {
    fill_randomly(GetParam());
    const store_text original = read_store_text();
    // Guards against a round trip that proves nothing: a store with few or no lines, for instance
    // after fill_randomly gave up early, would pass all the comparisons below.
    ASSERT_GT(original.c.size(), 5u);
    const std::string dumped = ok({"dump"});
    // What the library writes fits the declarations: check finds nothing,
    // and load takes the dump back.
    EXPECT_EQ(ok({"check"}), "no problems found\n");
    const std::string file = root.dir() + "/store.dump";
    write_file(file, dumped);

    // Into a new store, from a file.
    root.set_location(root.dir() + "/second");
    // The commands and cfg_open(nullptr) now both work on the new location, so read_store_text
    // below reads the loaded store and not the original. A successful load prints nothing.
    EXPECT_EQ(ok({"load", file}), "");
    EXPECT_EQ(ok({"dump"}), dumped);
    EXPECT_EQ(read_store_text(), original);

    // Into a third one, from standard input.
    root.set_location(root.dir() + "/third");
    ok({"load", "-"}, dumped);
    EXPECT_EQ(ok({"dump"}), dumped);

    // Over the original store itself.
    root.set_location(store);
    // The store already holds these very lines, so a load that appended instead of replacing would
    // show up as a dump with every line twice.
    ok({"load", file});
    EXPECT_EQ(ok({"dump"}), dumped);
    EXPECT_EQ(read_store_text(), original);
    EXPECT_EQ(ok({"check"}), "no problems found\n");
}

// The number in a test's name is the index and not the seed: the run with seed 1 ends in /0, the
// one with seed 4 in /3.
INSTANTIATE_TEST_SUITE_P(Seeds, RoundTripTest, ::testing::Values(1u, 2u, 3u, 4u));

TEST_F(CmdTest, LoadReplacesTheWholeContents) {
    // The old store has a schema, a C line and a P line, none of which the new dump mentions, so
    // anything left over from them shows in the listings below.
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw"});
    ok({"-P", "add", "lim", "5"});
    const std::string file = root.dir() + "/new.dump";
    write_file(file, "mervane-dump 1\nschema C:vol.name\nC vol: v1\nC vol: v2 \n");
    ok({"load", file});
    EXPECT_EQ(ok({"schema"}), "C:vol.name\n");
    // list leaves out the trailing space of the second entry. The space is accepted by load, and
    // dump is the command that shows entries to the byte.
    EXPECT_EQ(ok({"list"}), "vol.set1: v1\nvol.set2: v2\n");
    // The dump has no P record, which empties the section; it does not mean that the section is
    // kept.
    EXPECT_EQ(ok({"-P", "list"}), "");
    EXPECT_EQ(ok({"get", "vol.set2.name"}), "v2\n"); // the loaded schema is in force
    EXPECT_EQ(ok({"check"}), "no problems found\n");
}

TEST_F(CmdTest, LoadKeepsAParserTextWithoutFinalNewline) {
    const std::string file = root.dir() + "/x.dump";
    // \c at the end of a schema record means that no newline follows that declaration in the
    // store. It can stand only on the last declaration, because the next one would otherwise run
    // into the same line.
    const std::string text = "mervane-dump 1\nschema C:a.b\nschema C:c.d\\c\nC a: 1\n";
    write_file(file, text);
    ok({"load", file});
    EXPECT_EQ(read_store_text().parser, "C:a.b\nC:c.d");
    // dump must write the \c again. Without it a second load would add a newline and the stored
    // text would grow by one byte.
    EXPECT_EQ(ok({"dump"}), text);
}

// One bad dump and the message it must give. The site is that of the table row, so a failure
// points at the row and not at the shared loop.
struct malformed_case {
    mervane_test::source_site at;
    std::string text;
    std::string where_and_why; // "LINE: reason"
};

TEST_F(CmdTest, LoadRefusesMalformedDumpsWithTheLineAndChangesNothing) {
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw"});
    // Taken after the last valid change and compared after every refused load, so even a partly
    // written store or a raised sequence number would be noticed.
    const std::string before = store_bytes();
    const std::string head = "mervane-dump 1\n";
    std::string many_declarations = head;
    for (int i = 0; i < 70; ++i)
        many_declarations += "schema C:t" + std::string(247, 'f') + "\n"; // 251 bytes each
    std::string big_p = head;
    for (int i = 0; i < 70; ++i)
        big_p += "P lim: " + std::string(994, 'v') + "\n"; // 1000 bytes each

    const std::string no_tag = "declaration without a tag (it would end the declarations)";
    const malformed_case cases[] = {
        {MERVANE_HERE, "", "1: empty file, not a mervane dump"},
        {MERVANE_HERE, "hello\n",
         "1: not a mervane dump (the first line must be \"mervane-dump 1\")"},
        {MERVANE_HERE, head + "X foo\n",
         "2: expected a record \"schema TEXT\", \"C LINE\" or \"P LINE\""},
        {MERVANE_HERE, head + "C\n",
         "2: expected a record \"schema TEXT\", \"C LINE\" or \"P LINE\""},
        {MERVANE_HERE, head + "C dev: a\\q\n", "2: unknown escape \\q"},
        {MERVANE_HERE, head + "C dev: \\x4\n", "2: \\x needs two hexadecimal digits"},
        {MERVANE_HERE, head + "C dev: a\\", "2: backslash at the end of the line"},
        {MERVANE_HERE, head + "C dev: a\r\n", "2: raw control character (write it as \\xHH)"},
        {MERVANE_HERE, head + "C dev: a\nschema C:x.y\n",
         "3: schema record out of order (declarations, then C, then P)"},
        {MERVANE_HERE, head + "P lim: 1\nC dev: a\n",
         "3: C record out of order (declarations, then C, then P)"},
        {MERVANE_HERE, head + "C novalue\n", "2: entry without a tag (no text before its \":\")"},
        {MERVANE_HERE, head + "C :x\n", "2: entry without a tag (no text before its \":\")"},
        {MERVANE_HERE, head + "C dev: a\\x00b\n", "2: NUL byte in an entry"},
        {MERVANE_HERE, head + "C dev: a\\c\n", "2: unknown escape \\c"},
        {MERVANE_HERE, head + "schema C:a.b\\c\nschema C:x.y\n",
         "3: declaration after the one that ends with \\c"},
        // The schema reader stops at a line without a section or a tag.
        {MERVANE_HERE, head + "schema C:\nschema C:x.y\n", "2: " + no_tag},
        {MERVANE_HERE, head + "schema C:a.b\nschema \nschema C:x.y\n", "3: " + no_tag},
        {MERVANE_HERE, head + "schema P:...\n", "2: " + no_tag},
        {MERVANE_HERE, head + "schema dev.a\n", "2: " + no_tag},
        {MERVANE_HERE, head + "schema C:a.b\\x00\n",
         "2: " + no_tag}, // a later declaration lands after the NUL
        {MERVANE_HERE, head + "C dev: " + std::string(1020, 'x') + "\n",
         "2: entry longer than 1023 characters"},
        {MERVANE_HERE, many_declarations, "67: the declarations exceed 16384 bytes"},
        {MERVANE_HERE, big_p, "67: the P entries exceed 65536 bytes"},
    };
    const std::string file = root.dir() + "/bad.dump";
    for (const auto &c : cases) {
        write_file(file, c.text);
        // Both outcomes are gathered before reporting: the refusal with status 2, and the store
        // left as it was. A row that fails on one still shows the other, and the remaining rows
        // still run.
        mervane_test::mismatches m;
        m.also("load", failed_with(mervane({"load", file}), 2,
                                   "mervane: load: " + file + ":" + c.where_and_why +
                                       "; nothing was changed"))
            .also("load", store_unchanged(before));
        mervane_test::expect_at(c.at, c.where_and_why, m.result());
    }
    // Standard input has no path, so the message uses <stdin> in its place; line number and status
    // are those of a file.
    expect_failure(mervane({"load", "-"}, head + "C x\n"), 2,
                   "mervane: load: <stdin>:2: entry without a tag (no text before its \":\"); "
                   "nothing was changed");
    // A dump that cannot be read gives status 3, where one that is read but malformed gives 2.
    expect_failure(mervane({"load", root.dir() + "/missing"}), 3,
                   "mervane: load: " + root.dir() + "/missing: No such file or directory");
    // A file that opens but cannot be read is reported with its name and errno.
    expect_failure(mervane({"load", root.dir()}), 3,
                   "mervane: load: " + root.dir() + ": Is a directory");
    // One comparison covers the runs after the loop, none of which may have touched the store.
    expect_store_unchanged(before);
}

TEST_F(CmdTest, LoadRefusesAFullCSection) {
    declare_schema();
    const std::string before = store_bytes();
    std::string text = "mervane-dump 1\n";
    const std::string line = "C dev: " + std::string(995, 'v') + "\n"; // 1001 bytes in the store
    for (int i = 0; i < 2100; ++i)
        text += line;
    const std::string file = root.dir() + "/big.dump";
    write_file(file, text);
    expect_failure(mervane({"load", file}), 2,
                   "mervane: load: " + file +
                       ":2097: the C entries exceed 2097152 bytes; "
                       "nothing was changed");
    expect_store_unchanged(before);
}

// ---------------------------------------------------------------------------
// check
// ---------------------------------------------------------------------------

// A store image built byte by byte, copy A current unless said otherwise.
struct raw_store {
    std::string parser = "C:dev.path.mode\nP:lim.low.high\n";
    std::vector<std::string> c = {"dev: /dev/sda rw", "dev: /dev/sdb ro"};
    std::vector<std::string> p = {"lim: 1 2"};
    bool copy_b = false;

    image_spec spec() const {
        image_spec s;
        s.words[W_MAGIC] = CFG_MAGIC;
        // The copy with the higher sequence number is the current one. Below, only that copy gets
        // the lines, so a reader that picked the wrong copy would not find them.
        s.words[W_SEQ_A] = copy_b ? 1 : 2;
        s.words[W_SEQ_B] = copy_b ? 2 : 1;
        s.parser = parser;
        // check demands that both words agree. The default text is 16 + 15 = 31 bytes, the number
        // seen in the expected messages.
        s.words[W_PARSER_LEN] = s.words[W_PARSER_SIZE] = static_cast<uint32_t>(parser.size());
        (copy_b ? s.cf_b : s.cf_a) = area(c);
        (copy_b ? s.pf_b : s.pf_a) = area(p);
        // The used counts include the NUL that ends each line: "dev: /dev/sda rw" counts as 17.
        s.words[W_CF_USED] = static_cast<uint32_t>(area(c).size());
        s.words[W_PF_USED] = static_cast<uint32_t>(area(p).size());
        return s;
    }
};

// corrupt receives the spec of a problem-free store and either alters a word or puts a whole new
// spec in its place. report leaves out the closing count, which the loop works out.
struct check_case {
    mervane_test::source_site at;
    std::string name;
    std::function<void(image_spec &)> corrupt;
    std::string report; // the problem lines
};

TEST_F(CmdTest, CheckOfACleanStore) {
    write_file(store, build_image(raw_store{}.spec()));
    EXPECT_EQ(ok({"check"}), "no problems found\n");
    write_file(store, "");
    EXPECT_EQ(ok({"check"}), "empty store: no image yet\n");
    // Starts from the empty file written above, so this is a store made entirely by the commands,
    // as opposed to the hand-built one at the start.
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw"});
    ok({"-P", "add", "lim", "1"});
    EXPECT_EQ(ok({"check"}), "no problems found\n");
}

TEST_F(CmdTest, CheckFindsEachCorruptionAndChangesNothing) {
    // Builds a spec whose length words match the given C lines, so the only problems are in the
    // lines themselves. The cases capture it by reference, which is fine as they run within this
    // test.
    const auto line_spec = [](std::vector<std::string> c) {
        raw_store r;
        r.c = std::move(c);
        return r.spec();
    };
    // Offsets count from the start of the store. Copy A of the C section begins at 0x4C (the
    // 76-byte header) + 0x4000 (the schema area) = 0x404C. The length words are read as signed, so
    // 0xFFFFFFFF appears as -1. The parser_len case sets both length words, as otherwise a second
    // problem would be reported.
    const check_case cases[] = {
        {MERVANE_HERE, "bad magic", [](image_spec &s) { s.words[W_MAGIC] = 0; },
         "header: bad magic 0x00000000 (expected 0x51454C4D)\n"},
        {MERVANE_HERE, "cf_used past its area",
         [](image_spec &s) { s.words[W_CF_USED] = 0x200001; },
         "header: cf_used 2097153 outside 0..2097152\n"},
        {MERVANE_HERE, "pf_used negative", [](image_spec &s) { s.words[W_PF_USED] = 0xFFFFFFFF; },
         "header: pf_used -1 outside 0..65536\n"},
        {MERVANE_HERE, "parser_len past its area",
         [](image_spec &s) { s.words[W_PARSER_LEN] = s.words[W_PARSER_SIZE] = 0x4001; },
         "header: parser_len 16385 outside 0..16384\n"},
        {MERVANE_HERE, "parser_size", [](image_spec &s) { s.words[W_PARSER_SIZE] = 5; },
         "header: parser_size 5 differs from parser_len 31\n"},
        {MERVANE_HERE, "unterminated line",
         [&](image_spec &s) {
             // "dev: a b" and its NUL take 9 bytes, so the second line starts at 0x404C + 9 =
             // 0x4055.
             s = line_spec({"dev: a b", "dev: c d"});
             s.words[W_CF_USED] -= 1; // the last NUL lies past the used bytes
         },
         "C line 2 (offset 0x4055): not terminated within the used bytes\n"},
        {MERVANE_HERE, "long line",
         [&](image_spec &s) { s = line_spec({"dev: a " + std::string(1100, 'b')}); },
         "C line 1 (offset 0x404C): longer than 1023 characters\n"},
        {MERVANE_HERE, "no tag",
         [&](image_spec &s) {
             // An empty tag and a missing colon are the same problem to check. The second line
             // takes 6 bytes with its NUL, which puts the third at 0x405B.
             s = line_spec({"dev: a b", ": a b", "nocolon"});
         },
         "C line 2 (offset 0x4055): no tag (no text before a \":\")\n"
         "C line 3 (offset 0x405B): no tag (no text before a \":\")\n"},
        {MERVANE_HERE, "undeclared tag", [&](image_spec &s) { s = line_spec({"foo: a b"}); },
         "C line 1 (offset 0x404C): tag foo is not declared\n"},
        {MERVANE_HERE, "field counts",
         [&](image_spec &s) {
             // Too many words and too few are both reported. The third line is correct: several
             // spaces count as one separator and a trailing one adds no word, so it has two words.
             s = line_spec({"dev: a b c", "dev: a", "dev:  a  b "});
         },
         "C line 1 (offset 0x404C): tag dev declares 2 fields, the line has 3 words\n"
         "C line 2 (offset 0x4057): tag dev declares 2 fields, the line has 1 words\n"},
        {MERVANE_HERE, "P line in copy B",
         [](image_spec &s) {
             // Covers the other copy and the other section at once. Copy B of P lies behind both C
             // copies and P's copy A: 0x404C + 2 * 0x200000 + 0x10000 = 0x41404C, and the first
             // line takes 9 bytes more.
             raw_store r;
             r.copy_b = true;
             r.p = {"lim: 1 2", "lim: 1"};
             s = r.spec();
         },
         "P line 2 (offset 0x414055): tag lim declares 2 fields, the line has 1 words\n"},
        {MERVANE_HERE, "schema ends early",
         [](image_spec &s) {
             // The empty second line cuts off the declaration of lim. The P lines are removed as
             // well, since each would otherwise be reported for an undeclared tag.
             raw_store r;
             r.parser = "C:dev.path.mode\n\nP:lim.low.high\n";
             r.p = {};
             s = r.spec();
         },
         "schema line 2: \"\" ends the schema; the 1 lines after it are ignored\n"},
        // Lines the schema reader passes over do not end it: the later
        // declarations are in force.
        {MERVANE_HERE, "schema name too long",
         [](image_spec &s) {
             // The bad line comes first and the normal schema after it. That no C or P line is
             // reported shows that dev and lim are still declared. The message quotes the first 40
             // characters of the line, "C:" and 38 letters.
             raw_store r;
             r.parser = "C:" + std::string(300, 't') + ".a\n" + r.parser;
             s = r.spec();
         },
         "schema line 1: \"C:" + std::string(38, 't') +
             "...\" declares nothing: a name is longer than 255 characters\n"},
        {MERVANE_HERE, "schema line too long",
         [](image_spec &s) {
             // 4 + 1100 characters, past the limit of 1023. Such a line is reported by number
             // only, without a quotation.
             raw_store r;
             r.parser = "C:x." + std::string(1100, 'f') + "\n" + r.parser;
             s = r.spec();
         },
         "schema line 1: longer than 1023 characters: it declares nothing\n"},
        {MERVANE_HERE, "schema past 80 declarations",
         [](image_spec &s) {
             // The 80 declarations fill section C, so dev, the 81st, is dropped and both its lines
             // become undeclared. lim is still accepted, as the limit holds for each section
             // separately. The x after the number keeps t1x from being the beginning of t10x.
             raw_store r;
             std::string many;
             for (int i = 0; i < 80; ++i)
                 many += "C:t" + std::to_string(i) + "x.x\n"; // no tag begins another
             r.parser = many + r.parser;
             s = r.spec();
         },
         "schema line 81: \"C:dev.path.mode\" is ignored: its section holds 80 declarations already\n"
         "C line 1 (offset 0x404C): tag dev is not declared\n"
         "C line 2 (offset 0x405D): tag dev is not declared\n"},
    };
    for (const auto &c : cases) {
        // A new spec for each case, so no corruption carries over into the next.
        image_spec spec = raw_store{}.spec();
        c.corrupt(spec);
        write_file(store, build_image(spec));
        const std::string before = store_bytes();
        const run_result r = mervane({"check"});
        // Each problem takes exactly one line in report, so the number of newlines is the count
        // that check must print, in the singular for one.
        const size_t n = static_cast<size_t>(std::count(c.report.begin(), c.report.end(), '\n'));
        mervane_test::mismatches m;
        // Status 1 means that check ran and found something. The problems go to standard output,
        // and standard error must stay empty.
        m.eq("status", r.status, 1)
            .eq("standard output", r.out,
                c.report + std::to_string(n) + (n == 1 ? " problem found\n" : " problems found\n"))
            .eq("standard error", r.err, "")
            .also("check", store_unchanged(before))
            .context(::testing::PrintToString(r));
        mervane_test::expect_at(c.at, c.name, m.result());
    }
}

TEST_F(CmdTest, CheckOfATruncatedHeader) {
    write_file(store, std::string(40, 'Q'));
    const run_result r = mervane({"check"});
    EXPECT_EQ(r.status, 1) << r;
    // Only the missing length is reported. The magic is wrong too, but a header that is not there
    // in full is not examined further.
    EXPECT_EQ(r.out,
              "header: the store holds 40 bytes, fewer than the 76 of a header\n1 problem found\n");
    // check must not fill the file up to a full header.
    EXPECT_EQ(store_bytes(), std::string(40, 'Q'));
}

TEST_F(CmdTest, CheckReportsEveryProblemOfAStore) {
    // Problems come in the order header, then lines by position. The foo line is reported once,
    // for its tag: without a declaration there is no number of fields to compare with.
    raw_store r;
    r.c = {"dev: a b", "foo: x", "dev: a"};
    image_spec s = r.spec();
    s.words[W_PARSER_SIZE] = 1;
    write_file(store, build_image(s));
    const run_result res = mervane({"check"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "header: parser_size 1 differs from parser_len 31\n"
                       "C line 2 (offset 0x4055): tag foo is not declared\n"
                       "C line 3 (offset 0x405C): tag dev declares 2 fields, the line has 1 words\n"
                       "3 problems found\n");
}

// ---------------------------------------------------------------------------
// A store on a block device: a loop device over a file of the test root
// (root and a free loop device needed, else skipped).  A device's st_size
// is 0, so its emptiness and size must come from the device itself.
// ---------------------------------------------------------------------------

class LoopStore {
  public:
    // The constructor never fails the test: whatever goes wrong leaves device_ empty, and the
    // tests look at device() and skip. The default of 5 MiB is larger than a store.
    explicit LoopStore(const std::string &backing, off_t size = 5 << 20) {
        if (::geteuid() != 0)
            return;
        // The file is created empty and then extended, so all of it reads as zeros, which is what
        // a store without an image looks like.
        write_file(backing, "");
        if (::truncate(backing.c_str(), size) != 0)
            return;
        // -f picks a free device and --show prints its name, which is the only way to learn which
        // one was attached.
        const std::string command = "losetup -f --show '" + backing + "' 2>/dev/null";
        if (FILE *p = ::popen(command.c_str(), "r")) {
            char buf[256] = {};
            if (std::fgets(buf, sizeof buf, p) != nullptr)
                device_ = std::string(buf, std::strcspn(buf, "\n"));
            // The name counts only if losetup also exited with 0; otherwise it is dropped, so that
            // the destructor does not detach a device this object did not attach.
            if (::pclose(p) != 0)
                device_.clear();
        }
    }
    // Runs however the test ends, a skip or a failed ASSERT included, because the object is a
    // local variable of the test.
    ~LoopStore() {
        if (!device_.empty())
            std::system(("losetup -d '" + device_ + "' 2>/dev/null").c_str());
    }
    // A copy would detach the same device a second time, perhaps after it had been given to
    // someone else.
    LoopStore(const LoopStore &) = delete;
    LoopStore &operator=(const LoopStore &) = delete;
    const std::string &device() const { return device_; }
    // Overwrites bytes of the device at offset.
    void write_at(off_t offset, const std::string &bytes) const {
        // Opened without truncation or creation: only the given bytes change, and the rest of the
        // device keeps its contents.
        const int fd = ::open(device_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset),
                  static_cast<ssize_t>(bytes.size()));
        ::fsync(fd);
        ::close(fd);
    }

  private:
    std::string device_;
};

TEST_F(CmdTest, BlockDeviceStoreIsCheckedDumpedAndMeasuredFromTheDevice) {
    LoopStore loop(root.path("/loop.img"));
    if (loop.device().empty())
        GTEST_SKIP() << "no loop device (needs root and losetup)";
    root.set_location(loop.device());

    // A fresh device reads as zeros: no image yet.
    EXPECT_EQ(ok({"check"}), "empty store: no image yet\n");
    EXPECT_EQ(ok({"info"}),
              "store        " + loop.device() + "\nimage        none (empty store)\n");
    EXPECT_EQ(ok({"dump"}), "mervane-dump 1\n");

    // Each field of dev is filled and no line needs escaping, so the text that goes in can be
    // compared directly with what dump gives back.
    const std::string dump = "mervane-dump 1\nschema C:dev.path.mode\nC dev: /dev/sda rw\n";
    ok({"load", "-"}, dump);
    EXPECT_EQ(ok({"check"}), "no problems found\n");
    EXPECT_EQ(ok({"dump"}), dump);
    const std::string info = ok({"info", "--json"});
    EXPECT_NE(info.find(",\"size\":" + std::to_string(5 << 20) + ",\"valid\":true,"),
              std::string::npos)
        << info;

    // A zeroed header in front of data is damage, not an empty store.
    loop.write_at(0, std::string(CFG_HEADER_SIZE, '\0'));
    // Only the header was zeroed; the schema and the line behind it are still there, and that is
    // what sets this store apart from a fresh device.
    const run_result r = mervane({"check"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "header: bad magic 0x00000000 (expected 0x51454C4D)\n1 problem found\n");
    expect_failure(mervane({"dump"}), 3,
                   "mervane: dump: the store holds no valid image (see mervane check)");
    // info succeeds here, with a line that points to check, while a header with a wrong magic that
    // is not zero makes it fail with status 3.
    EXPECT_EQ(ok({"info"}), "store        " + loop.device() +
                                "\nimage        none (no valid header; see check)\n");
}

TEST_F(CmdTest, InitRefusesADeviceSmallerThanAStore) {
    // 4 MiB: room for the header, the schema text and the first copy of C,
    // not for the second copy and the P copies behind it.
    LoopStore loop(root.path("/loop.img"), 4 << 20);
    if (loop.device().empty())
        GTEST_SKIP() << "no loop device (needs root and losetup)";
    root.set_location(loop.device());
    // The size in the message is that of the device, 4194304 bytes, set against the size every
    // store needs.
    const std::string refused = "mervane: init: " + loop.device() + ": a device of " +
                                std::to_string(4 << 20) + " bytes, smaller than a store (" +
                                std::to_string(CFG_STORE_SIZE) + " bytes); nothing was changed";
    // --force must not override this refusal, so both forms have to give the same message and
    // leave the device reading as empty.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"init"}, std::vector<std::string>{"init", "--force"}}) {
        expect_failure(mervane(args), 3, refused);
        EXPECT_EQ(ok({"check"}), "empty store: no image yet\n");
    }
}

// A device smaller than a store reads as a store file cut at its size
// does: the same lines, and check names what the header counts past the
// end.  No commit can be written to it (status 3, the device unchanged),
// where the file grows; check says so.
TEST_F(CmdTest, ADeviceSmallerThanAStoreReadsAsAFileCutShortAndTakesNoCommit) {
    // 1 MiB holds the header, the schema area and the first part of C's copy A. Copy B starts at
    // 76 + 16384 + 2097152 = 2113612, well past the end.
    constexpr size_t size = 1 << 20;
    LoopStore loop(root.path("/loop.img"), size);
    if (loop.device().empty())
        GTEST_SKIP() << "no loop device (needs root and losetup)";
    const std::string cut = root.path("/cut.store");
    const std::string too_small =
        "store: a device of " + std::to_string(size) + " bytes, smaller than a store (" +
        std::to_string(CFG_STORE_SIZE) + " bytes): no commit can be written\n";
    const std::string refused = "mervane: add: commit: cfg_commit: the device is smaller than a "
                                "store\n";
    // Two commits: copy A selected, within the first MiB; a third selects
    // copy B, past it.
    ok({"load", "-"}, "mervane-dump 1\nschema C:dev.path.mode\nC dev: /dev/sda rw\n");
    ok({"add", "dev", "/dev/sdb", "ro"});
    const std::string list = "dev.set1: /dev/sda rw\ndev.set2: /dev/sdb ro\n";
    // The bytes are taken from a full-sized store file and cut here, because no commit could have
    // written them to the small device.
    const std::string copy_a = read_file(store).substr(0, size);
    ok({"add", "dev", "/dev/sdc", "rw"});
    const std::string copy_b = read_file(store).substr(0, size);
    // The header counts three lines of 17 bytes in copy B, such as "dev: /dev/sda rw" with its
    // NUL, which gives the 51. The P section is empty, so nothing further back is counted.
    const std::string past_end = "store: cut short: " + std::to_string(size) +
                                 " bytes, its header counts " +
                                 std::to_string(CFG_HEADER_SIZE + CFG_IMG_CF_B + 51) +
                                 " (the missing bytes read as zeros)\n";
    // bytes refers to copy_a or copy_b, both of which outlive the table, so a row does not copy a
    // megabyte.
    struct row {
        mervane_test::source_site at;
        const std::string &bytes;
        bool device;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // clang-format off
    const row rows[] = {
        {MERVANE_HERE, copy_a, false, {"list"}, 0, list, ""},
        {MERVANE_HERE, copy_a, true, {"list"}, 0, list, ""},
        {MERVANE_HERE, copy_a, false, {"get", "dev.set2.mode"}, 0, "ro\n", ""},
        {MERVANE_HERE, copy_a, true, {"get", "dev.set2.mode"}, 0, "ro\n", ""},
        {MERVANE_HERE, copy_a, false, {"check"}, 0, "no problems found\n", ""},
        {MERVANE_HERE, copy_a, true, {"check"}, 1, too_small + "1 problem found\n", ""},
        {MERVANE_HERE, copy_a, false, {"add", "dev", "x"}, 0, "dev.set3\n", ""},
        {MERVANE_HERE, copy_a, true, {"add", "dev", "x"}, 3, "", refused},
        {MERVANE_HERE, copy_a, true, {"load", "-"}, 3, "",
         "mervane: load: commit: cfg_commit: the device is smaller than a store\n"},
        // The lines of copy B lie past the end: zeros, on either medium.
        {MERVANE_HERE, copy_b, false, {"list"}, 0, "", ""},
        {MERVANE_HERE, copy_b, true, {"list"}, 0, "", ""},
        {MERVANE_HERE, copy_b, true, {"add", "dev", "x"}, 3, "", refused},
    };
    // clang-format on
    for (const row &r : rows) {
        // The medium is written afresh for every row, so a row that adds a line to the file does
        // not affect the next one.
        const std::string path = r.device ? loop.device() : cut;
        if (r.device)
            loop.write_at(0, r.bytes);
        else
            write_file(cut, r.bytes);
        root.set_location(path);
        // Every run gets the same one-line dump on standard input, but only the load row asks for
        // it with "-". That dump is valid, so the row fails at the commit and not while reading.
        const run_result got = mervane(r.args, "mervane-dump 1\n");
        mervane_test::mismatches m;
        m.eq("status", got.status, r.status)
            .eq("standard output", got.out, r.out)
            .eq("standard error", got.err, r.err);
        // Only the device must stay as it was; on the file the add row succeeds and changes it.
        if (r.device)
            m.eq("device unchanged", read_file(path).substr(0, size) == r.bytes, true);
        mervane_test::expect_at(r.at, got.command,
                                m.context(::testing::PrintToString(got)).result());
    }
    // check names the bytes the header counts past the end, on either.
    for (const std::string &path : {cut, loop.device()}) {
        // Names the medium in any failure, as both turns run the same expectations.
        SCOPED_TRACE(path);
        if (path == cut)
            write_file(cut, copy_b);
        else
            loop.write_at(0, copy_b);
        root.set_location(path);
        const run_result got = mervane({"check"});
        EXPECT_EQ(got.status, 1) << got;
        // Only the beginning is compared. On the device the line about its size comes first and
        // the one about the missing bytes second; on the file the latter is first. What check says
        // after that about the zeros is left open.
        EXPECT_TRUE(got.out.starts_with((path == cut ? "" : too_small) + past_end)) << got;
    }
}

} // namespace
} // namespace cmd_test
