// End-to-end tests of mervane's command line and of the subcommands that
// read and change entries: help, usage errors, location, get, set, add,
// delete, list, schema, options, holder.
#include "cmd_support.h"

#include <sys/prctl.h>
#include <unistd.h>

namespace cmd_test {
namespace {

using mervane_test::file_exists;

// ---------------------------------------------------------------------------
// Help and usage
// ---------------------------------------------------------------------------

TEST_F(CmdTest, HelpListsEverySubcommandAndExitsZero) {
    // The options print to standard output with status 0, as ok() checks; without any argument the
    // same kind of text goes to standard error with status 2.
    const std::string text = ok({"--help"});
    // The newline and two blanks before the name and the blank after it tie each match to the
    // start of a help line, so that "schema add" cannot stand in for "add".
    for (const char *sub : {"location", "get", "set", "add", "delete", "list", "schema add",
                            "options add", "holder", "info", "dump", "load", "check", "help"})
        EXPECT_NE(text.find(std::string("\n  ") + sub + " "), std::string::npos) << sub;
    // The location file named is the one the build uses (below the root).
    EXPECT_NE(text.find(root.location_file()), std::string::npos);
}

TEST_F(CmdTest, HelpOfASubcommandShowsItsUsage) {
    // rfind with position 0 tries only the start of the text, so a result of 0 means that the
    // output begins with this usage line; what follows it is left open.
    EXPECT_EQ(ok({"help", "get"})
                  .rfind("usage: mervane get KEY [--store PATH] [--node NAME] "
                         "[--wait SECONDS|--no-wait] [-P] [--json]\n",
                         0),
              0u);
    EXPECT_EQ(ok({"help", "help"}).rfind("usage: mervane help [SUBCOMMAND]\n", 0), 0u);
    // --keys once, in the short usage as in the full one.
    EXPECT_EQ(ok({"help", "list"})
                  .rfind("usage: mervane list [--keys] [TAG] [--store PATH] [--node NAME] "
                         "[--wait SECONDS|--no-wait] [-P] [--json]\n",
                         0),
              0u);
    // The full help shows the operands of list too, and its text on -P names the subcommands that
    // take the option.
    const std::string overview = ok({"--help"});
    EXPECT_NE(overview.find("\n  list [--keys] [TAG]  "), std::string::npos) << overview;
    EXPECT_NE(overview.find("P section (get, set, add, delete, list, options, watch)\n"),
              std::string::npos)
        << overview;
    EXPECT_EQ(ok({"help", "schema", "add"}).rfind("usage: mervane schema add C|P SPEC", 0), 0u);
    // The two ways to ask for a subcommand's help must give the same bytes.
    EXPECT_EQ(ok({"set", "--help"}), ok({"help", "set"}));
    expect_failure(mervane({"help", "frob"}), 2,
                   "mervane: help: frob: unknown subcommand (see mervane --help)");
}

TEST_F(CmdTest, NoSubcommandPrintsTheOverviewOnStandardError) {
    // With no subcommand there is none to name, so this error is the usage text itself, not a line
    // beginning with "mervane: ".
    const run_result r = mervane({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("usage: mervane ", 0), 0u) << r;
}

// One row of a table of refused commands. MERVANE_HERE records the row's own line in at, so a
// failure points to the row and not to the loop; line is the expected message without its newline.
// The status is not part of the row: the loops pass 2.
struct usage_case {
    mervane_test::source_site at;
    std::vector<std::string> args;
    std::string line;
};

TEST_F(CmdTest, UsageErrorsExitTwoWithOneLineAndChangeNothing) {
    declare_schema();
    // Taken after the declarations, so that the comparison at the end covers the refused commands
    // alone.
    const std::string before = store_bytes();
    // Some rows put the option before the subcommand and some after it. The message names the
    // subcommand either way, and ends with that subcommand's short usage except where the
    // subcommand itself is unknown.
    const usage_case cases[] = {
        {MERVANE_HERE, {"frob"}, "mervane: frob: unknown subcommand (see mervane --help)"},
        // A subcommand named with control characters is shown escaped.
        {MERVANE_HERE,
         {"li\x1b[2Jst"},
         "mervane: li\\x1B[2Jst: unknown subcommand (see mervane --help)"},
        {MERVANE_HERE,
         {"help", "get\r"},
         "mervane: help: get\\x0D: unknown subcommand (see mervane --help)"},
        {MERVANE_HERE, {"get"}, "mervane: get: missing KEY (usage: mervane get KEY)"},
        {MERVANE_HERE,
         {"get", "a.set1", "b"},
         "mervane: get: too many operands (usage: mervane get KEY)"},
        {MERVANE_HERE,
         {"set", "dev.set1"},
         "mervane: set: missing VALUE (usage: mervane set KEY VALUE...)"},
        {MERVANE_HERE,
         {"set", "dev", "x"},
         "mervane: set: dev: the key names no set or field (a new entry is made with add) "
         "(usage: mervane set KEY VALUE...)"},
        {MERVANE_HERE,
         {"-P", "set", "lim.set", "x"},
         "mervane: set: lim.set: a P entry is changed one field at a time (TAG.FIELD) "
         "(usage: mervane set KEY VALUE...)"},
        {MERVANE_HERE, {"add"}, "mervane: add: missing TAG (usage: mervane add TAG [VALUE...])"},
        {MERVANE_HERE,
         {"add", "dev.set1", "x"},
         "mervane: add: TAG must not hold '.', ':', spaces or control characters "
         "(usage: mervane add TAG [VALUE...])"},
        {MERVANE_HERE,
         {"delete", "dev"},
         "mervane: delete: dev: KEY must name a set (TAG.setN) (usage: mervane delete KEY)"},
        {MERVANE_HERE, {"-P", "info"}, "mervane: info: -P does not apply (usage: mervane info)"},
        {MERVANE_HERE,
         {"--force", "get", "x.set1"},
         "mervane: get: --force does not apply (usage: mervane get KEY)"},
        {MERVANE_HERE,
         {"--store", "/x", "location"},
         "mervane: location: --store and --wait do not apply (usage: mervane location [PATH])"},
        {MERVANE_HERE,
         {"--wait", "soon", "list"},
         "mervane: list: --wait soon: needs a decimal number of seconds, such as 5 or 0.5 "
         "(at most 1000000) (usage: mervane list [--keys] [TAG])"},
        {MERVANE_HERE,
         {"list", "--store"},
         "mervane: list: --store needs a PATH (usage: mervane list [--keys] [TAG])"},
        {MERVANE_HERE,
         {"--bogus", "list"},
         "mervane: list: unknown option --bogus (a value that begins with '-' goes after --) "
         "(usage: mervane list [--keys] [TAG])"},
        {MERVANE_HERE,
         {"-x", "list"},
         "mervane: list: unknown option -x (a value that begins with '-' goes after --) "
         "(usage: mervane list [--keys] [TAG])"},
        {MERVANE_HERE,
         {"get", "--bogus", "dev.set1"},
         "mervane: get: unknown option --bogus (a value that begins with '-' goes after --) "
         "(usage: mervane get KEY)"},
        {MERVANE_HERE,
         {"get", "dev.set1", "--node"},
         "mervane: get: --node needs a NAME (usage: mervane get KEY)"},
        {MERVANE_HERE,
         {"schema", "add", "X", "t.a"},
         "mervane: schema add: X: the section is C or P (usage: mervane schema add C|P SPEC)"},
        {MERVANE_HERE,
         {"schema", "extra"},
         "mervane: schema: too many operands (to declare: schema add C|P SPEC) (usage: mervane schema)"},
        {MERVANE_HERE,
         {"options", "add", "k", "n"},
         "mervane: options add: needs KEY NAME VALUE (usage: mervane options add KEY NAME VALUE)"},
        {MERVANE_HERE,
         {"load"},
         "mervane: load: missing FILE (or - for standard input) (usage: mervane load FILE)"},
        {MERVANE_HERE,
         {"location", "a", "b"},
         "mervane: location: too many operands (usage: mervane location [PATH])"},
    };
    for (const auto &c : cases)
        expect_failure(mervane(c.args), 2, c.line, c.at);
    // Compared once after all rows: a mismatch says that some row wrote to the store, not which
    // one.
    expect_store_unchanged(before);
}

// --wait takes digits with at most one '.', as the manual says; the other
// forms strtod reads (exponents, hex, inf, nan, signs, blanks) are refused.
TEST_F(CmdTest, WaitTakesOnlyADecimalNumberOfSeconds) {
    declare_schema();
    // One entry is enough: each accepted form of --wait must lead to the same listing of it, with
    // "-" for the two fields left empty.
    ok({"add", "dev", "a"});
    // 1000000 is the largest value taken; the refused list below holds 1000000.5 and 1000001, just
    // above it.
    for (const char *seconds : {"0", "2", "0.5", ".5", "5.", "007", "1000000"}) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(ok({"--wait", seconds, "list"}), "dev.set1: a - -\n");
    }
    // clang-format off
    for (const char *seconds : {"1e3", "1E3", "1.5e2", "0x10", "0X1p3", "inf", "INFINITY", "nan",
                                "+5", "-1", "-0", " 5", "5 ", "\t5", "5s", "1.2.3", ".", "", "1,5",
                                "1000000.5", "1000001", "99999999999999999999"}) {
        // clang-format on
        SCOPED_TRACE(seconds);
        // The text is repeated in the message as it was given, so the empty string and the forms
        // with blanks or a tab appear there unchanged.
        expect_failure(mervane({"--wait", seconds, "list"}), 2,
                       std::string("mervane: list: --wait ") + seconds +
                           ": needs a decimal number of seconds, such as 5 or 0.5 (at most "
                           "1000000) (usage: mervane list [--keys] [TAG])");
    }
}

TEST_F(CmdTest, DoubleDashLetsAValueBeginWithADash) {
    declare_schema();
    ok({"add", "disk", "d1", "1"});
    // Without the "--" the -5 would be read as an option and refused, as the rows for unknown
    // options show.
    ok({"set", "disk.set1.size", "--", "-5"});
    EXPECT_EQ(ok({"get", "disk.set1.size"}), "-5\n");
}

// ---------------------------------------------------------------------------
// location
// ---------------------------------------------------------------------------

TEST_F(CmdTest, LocationPrintsAndSetsTheStorePath) {
    // The fixture has already named its store in the location file, so there is a path to print
    // before one is set.
    EXPECT_EQ(ok({"location"}), store + "\n");
    const std::string other = root.dir() + "/other";
    EXPECT_EQ(ok({"location", other}), other + "\n");
    // The path is printed with a newline but stored without one: the file must equal the bare
    // path.
    EXPECT_EQ(mervane_test::read_file(root.location_file()), other);
    EXPECT_EQ(ok({"location"}), other + "\n");
}

TEST_F(CmdTest, LocationMakesARelativePathAbsolute) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The child inherits the working directory, so the test process itself has to move to give
    // "rel.store" a base.
    ASSERT_EQ(::chdir(root.dir().c_str()), 0);
    const run_result r = mervane({"location", "rel.store"});
    // The directory is restored before the result is looked at; an assertion that left the test
    // earlier would leave the later tests of this process in the wrong place.
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(mervane_test::read_file(root.location_file()), root.dir() + "/rel.store");
}

TEST_F(CmdTest, LocationRefusesAPathOverEightyCharactersAndKeepsTheOldOne) {
    // The slash and 80 letters make 81 characters, one more than is allowed.
    const std::string long_path = "/" + std::string(80, 'x');
    expect_failure(mervane({"location", long_path}), 2,
                   "mervane: location: " + long_path + ": longer than 80 characters");
    EXPECT_EQ(mervane_test::read_file(root.location_file()), store);
}

// The location file's path ends at its first newline: a path holding one
// would point at another store.
TEST_F(CmdTest, LocationRefusesAPathWithAControlCharacterAndKeepsTheOldOne) {
    const std::string dir = root.dir();
    // path is what the command gets, shown the whole path as the message must escape it, and
    // character the one escape named in parentheses. A newline is shown as \n, the others as \x
    // and two upper-case hex digits.
    const struct {
        mervane_test::source_site at;
        std::string path, shown, character;
    } cases[] = {
        {MERVANE_HERE, dir + "/a\nb", dir + "/a\\nb", "\\n"},
        {MERVANE_HERE, dir + "/a\tb", dir + "/a\\x09b", "\\x09"},
        {MERVANE_HERE, dir + "/\x1b[2J", dir + "/\\x1B[2J", "\\x1B"},
    };
    for (const auto &c : cases) {
        expect_failure(mervane({"location", c.path}), 2,
                       "mervane: location: path \"" + c.shown + "\" holds a control character (" +
                           c.character + ") (usage: mervane location [PATH])",
                       c.at);
        // Checked within the loop, so that a path wrongly taken is found at its own row.
        EXPECT_EQ(mervane_test::read_file(root.location_file()), store);
    }
}

// What a host without a location file is told to run first.
constexpr const char *FIRST_STEPS = " (on a new host: mervane location PATH, then mervane init)";

TEST_F(CmdTest, MissingLocationFileIsReportedWithErrno) {
    // Asserted, since with the file still there the commands below would not meet the case at all.
    ASSERT_EQ(::unlink(root.location_file().c_str()), 0);
    expect_failure(mervane({"location"}), 3,
                   "mervane: location: " + root.location_file() + ": No such file or directory" +
                       std::string(FIRST_STEPS));
    // A subcommand that needs the store fails in the same way as location itself, with status 3
    // and the same advice.
    expect_failure(mervane({"get", "dev.set1"}), 3,
                   "mervane: get: " + root.location_file() + ": No such file or directory" +
                       std::string(FIRST_STEPS));
}

TEST_F(CmdTest, AnEmptyLocationFileIsReportedAsNamingNoStore) {
    // An empty file differs from a missing one: it can be read but yields no path, so the message
    // carries no errno text and other advice.
    mervane_test::write_file(root.location_file(), "");
    for (const auto &args : std::vector<std::vector<std::string>>{{"list"}, {"add", "dev", "x"}})
        expect_failure(mervane(args), 3,
                       "mervane: " + args[0] + ": " + root.location_file() +
                           ": names no store (set it with mervane location PATH)");
    // Neither the reading nor the writing subcommand may put a path into the file on its own.
    EXPECT_EQ(mervane_test::read_file(root.location_file()), "");
}

// clang-format off
TEST_F(CmdTest, ReadingSubcommandsNeverCreateAMissingStore) {
    // The fixture only names the store, and no test step has made it yet, so each of these
    // commands meets a path without a file.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"get", "dev.set1"}, {"list"}, {"schema"}, {"info"}, {"dump"}, {"check"},
             {"holder"}, {"options", "dev.set1.mode"}}) {
        SCOPED_TRACE(args[0]);
        expect_failure(mervane(args), 3,
                       "mervane: " + args[0] + ": store " + store +
                           ": No such file or directory (make it with mervane init)");
        // Looked at after each command: a file made by one of them would let the next ones find a
        // store.
        EXPECT_FALSE(file_exists(store));
    }
}
// clang-format on

TEST_F(CmdTest, AStoreThatIsNotAFileIsRefusedWithTheLibrarysMessage) {
    // A FIFO has no contents to serve as a store, and opening one can block until the other end is
    // opened. Should the command hang there, run_mervane's 60 seconds would end it with status -1
    // in place of 3.
    ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
    expect_failure(mervane({"add", "dev"}), 3,
                   "mervane: add: store " + store + ": cfg_open: unknown file type");
}

// ---------------------------------------------------------------------------
// get, set, add, delete, list
// ---------------------------------------------------------------------------

TEST_F(CmdTest, AddPrintsTheKeyOfTheNewSet) {
    declare_schema();
    // Sets are numbered from 1 within a tag, which is why the first disk after two dev entries is
    // disk.set1.
    EXPECT_EQ(ok({"add", "dev", "/dev/sda", "rw"}), "dev.set1\n");
    EXPECT_EQ(ok({"add", "dev", "/dev/sdb"}), "dev.set2\n");
    EXPECT_EQ(ok({"add", "disk", "d1", "10"}), "disk.set1\n");
    EXPECT_EQ(ok({"--node", "n1", "add", "dev", "/dev/sdc"}), "dev.set1\n"); // n1's first
    // Without --node the entry of n1 counts as well: sda, sdb and sdc come before, so this one is
    // set4. It also shows that an entry may be added with no values.
    EXPECT_EQ(ok({"add", "dev"}), "dev.set4\n");
}

TEST_F(CmdTest, ListShowsEveryEntryAsKeyAndValuesExactly) {
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw"});
    ok({"add", "disk", "d1", "10"});
    ok({"add", "dev", "/dev/sdb"});
    ok({"--node", "n1", "add", "dev", "/dev/sdc"});
    // Without --node, dev.set2 is the second dev entry of the store, /dev/sdb, though a disk entry
    // lies between the two.
    ok({"set", "dev.set2.mode", "ro"});
    // Entries come in the order they were added, not grouped by tag, while the numbers count
    // within each tag.
    EXPECT_EQ(ok({"list"}), "dev.set1: /dev/sda rw -\n"
                            "disk.set1: d1 10\n"
                            "dev.set2: /dev/sdb ro -\n"
                            "dev.set3: /dev/sdc - n1\n");
    EXPECT_EQ(ok({"list", "disk"}), "disk.set1: d1 10\n");
    // The filter drops the dev entries that do not carry n1 and numbers the remaining one anew as
    // dev.set1. The disk entry stays, as its tag declares no cnode field to compare.
    EXPECT_EQ(ok({"--node", "n1", "list"}), "disk.set1: d1 10\ndev.set1: /dev/sdc - n1\n");
    // A tag without entries is an empty answer with status 0, unlike get, which exits 1 for a
    // missing entry.
    EXPECT_EQ(ok({"list", "nothing"}), "");
}

TEST_F(CmdTest, ListNamesEachEntryByTheKeyThatGetFinds) {
    // dev is a prefix of device: the sets of dev count the device lines too.
    ok({"schema", "add", "C", "dev.path"});
    ok({"schema", "add", "C", "device.name"});
    ok({"add", "dev", "a"});
    ok({"add", "device", "b"});
    ok({"add", "dev", "c"});
    // The entry c is the second one tagged dev but the third line that begins with dev, so its key
    // is dev.set3, whereas the device entry is named by its own tag.
    const std::string all = ok({"list"});
    EXPECT_EQ(all, "dev.set1: a\ndevice.set1: b\ndev.set3: c\n");
    // Asked for by the shorter tag, the device entry b appears too, under the key dev.set2 by
    // which that tag counts it.
    EXPECT_EQ(ok({"list", "dev"}), "dev.set1: a\ndev.set2: b\ndev.set3: c\n");
    // Feeds every listed key back to get, in both listings, since the same entry b has a different
    // key in each.
    for (const std::string &listing : {all, ok({"list", "dev"})}) {
        size_t pos = 0;
        while (pos < listing.size()) {
            const size_t nl = listing.find('\n', pos);
            const std::string line = listing.substr(pos, nl - pos);
            pos = nl + 1;
            const size_t colon = line.find(':');
            // The value starts two characters after the colon, past the blank. For "dev.set3: c"
            // the colon is at 8, so the key is "dev.set3" and the value, from 10 on, is "c".
            EXPECT_EQ(ok({"get", line.substr(0, colon)}), line.substr(colon + 2) + "\n") << line;
        }
    }
}

TEST_F(CmdTest, GetPrintsAWholeSetOrAField) {
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw", "n1"});
    ok({"add", "dev", "/dev/sdb"});
    // The third value fills cnode, which makes this the entry that --node n1 finds below.
    EXPECT_EQ(ok({"get", "dev.set1"}), "/dev/sda rw n1\n");
    EXPECT_EQ(ok({"get", "dev.set1.mode"}), "rw\n");
    EXPECT_EQ(ok({"get", "dev.set2.mode"}), ""); // empty field: nothing
    EXPECT_EQ(ok({"--node", "n1", "get", "dev.set1.path"}), "/dev/sda\n");
    // A single field gives its key and value alone; a whole set adds the array "values", where an
    // empty field is "-" as in the plain text.
    EXPECT_EQ(ok({"get", "--json", "dev.set1.mode"}),
              "{\"key\":\"dev.set1.mode\",\"value\":\"rw\"}\n");
    EXPECT_EQ(
        ok({"get", "--json", "dev.set2"}),
        "{\"key\":\"dev.set2\",\"value\":\"/dev/sdb - -\",\"values\":[\"/dev/sdb\",\"-\",\"-\"]}\n");
}

TEST_F(CmdTest, GetOfAMissingEntryExitsOne) {
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw", "n1"});
    expect_failure(mervane({"get", "dev.set2"}), 1, "mervane: get: dev.set2: no such entry");
    // Reading an undeclared field is a missing entry with status 1; setting one is refused as an
    // input error with status 2.
    expect_failure(mervane({"get", "dev.set1.size"}), 1,
                   "mervane: get: dev.set1.size: no such entry");
    // The only entry carries n1, so n2 has no first set although the store has one.
    expect_failure(mervane({"--node", "n2", "get", "dev.set1"}), 1,
                   "mervane: get: dev.set1: no such entry");
    // 9 characters and 300 more make 309, over the limit of 255. The message repeats the first 40
    // of them, followed by "...".
    const std::string long_key = "dev.set1." + std::string(300, 'f');
    expect_failure(mervane({"get", long_key}), 2,
                   "mervane: get: " + long_key.substr(0, 40) +
                       "...: key longer than 255 characters");
}

TEST_F(CmdTest, SetChangesAFieldInPlace) {
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw", "n1"});
    ok({"add", "dev", "/dev/sdb", "ro", "n1"});
    // Both entries belong to n1, so dev.set1 is the same one with or without --node; only its mode
    // may change.
    EXPECT_EQ(ok({"--node", "n1", "set", "dev.set1.mode", "wo"}), "");
    EXPECT_EQ(ok({"list"}), "dev.set1: /dev/sda wo n1\ndev.set2: /dev/sdb ro n1\n");
}

TEST_F(CmdTest, SetOfAWholeSetMovesItAndPrintsItsNewKey) {
    declare_schema();
    ok({"add", "dev", "a", "rw", "-"});
    ok({"add", "dev", "b", "ro", "-"});
    // Setting a whole entry takes the old one out and puts the new one last: b moves up to
    // dev.set1 and the new c becomes dev.set2. The caller needs the printed key, as the old one
    // now names another entry.
    EXPECT_EQ(ok({"set", "dev.set1", "c", "wo", "-"}), "dev.set2\n");
    EXPECT_EQ(ok({"list"}), "dev.set1: b ro -\ndev.set2: c wo -\n");
}

TEST_F(CmdTest, DeleteRemovesASetAndRenumbersTheLaterOnes) {
    declare_schema();
    ok({"add", "dev", "a", "rw", "-"});
    ok({"add", "dev", "b", "ro", "-"});
    ok({"add", "dev", "c", "ro", "-"});
    EXPECT_EQ(ok({"delete", "dev.set2"}), "");
    // The gap closes: c, which was dev.set3, answers to dev.set2, so keys noted before a delete
    // may name another entry after it.
    EXPECT_EQ(ok({"list"}), "dev.set1: a rw -\ndev.set2: c ro -\n");
}

// Like usage_case, with the status in the row, because this table mixes missing entries (1) with
// refused input (2).
struct refused_case {
    mervane_test::source_site at;
    std::vector<std::string> args;
    int status;
    std::string line;
};

TEST_F(CmdTest, RefusedChangesExplainWhyAndLeaveTheStoreAsItWas) {
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw", "n1"});
    const std::string before = store_bytes();
    // The long values reach two different limits. One of 1100 characters exceeds 1023 by itself.
    // One of 1016 does not, but "dev:", two blanks and "rw" add 8, and the line is at least 1024
    // long. The value of 1010 joins a line that already holds /dev/sda and n1.
    const refused_case cases[] = {
        {MERVANE_HERE,
         {"set", "dev.set5.mode", "ro"},
         1,
         "mervane: set: dev.set5.mode: no such entry"},
        {MERVANE_HERE, {"set", "dev.set5", "x"}, 1, "mervane: set: dev.set5: no such entry"},
        {MERVANE_HERE, {"delete", "dev.set5"}, 1, "mervane: delete: dev.set5: no such entry"},
        {MERVANE_HERE,
         {"set", "dev.set1.size", "1"},
         2,
         "mervane: set: dev.set1.size: field size is not declared for tag dev in the C section"},
        {MERVANE_HERE,
         {"add", "dev", "a", "b", "c", "d"},
         2,
         "mervane: add: dev: tag dev declares 3 fields, the value has 4 words"},
        {MERVANE_HERE,
         {"set", "dev.set1", "a", "b", "c", "d"},
         2,
         "mervane: set: dev.set1: tag dev declares 3 fields, the value has 4 words"},
        {MERVANE_HERE,
         {"add", "nodecl", "x"},
         2,
         "mervane: add: nodecl: tag nodecl is not declared in the C section"},
        {MERVANE_HERE,
         {"set", "dev.set1.mode", std::string(1100, 'v')},
         2,
         "mervane: set: dev.set1.mode: value longer than 1023 characters"},
        // A line over the limit, with room in the section for any line, is
        // the input's fault.
        {MERVANE_HERE,
         {"set", "dev.set1.mode", std::string(1010, 'v')},
         2,
         "mervane: set: dev.set1.mode: the entry would be longer than 1023 characters"},
        {MERVANE_HERE,
         {"add", "dev", std::string(1016, 'v'), "rw"},
         2,
         "mervane: add: dev: the entry would be longer than 1023 characters"},
        {MERVANE_HERE,
         {"-P", "add", "lim", std::string(1016, 'v'), "1"},
         2,
         "mervane: add: lim: the entry would be longer than 1023 characters"},
        {MERVANE_HERE,
         {"-P", "set", "lim.size", "1"},
         2,
         "mervane: set: lim.size: field size is not declared for tag lim in the P section"},
    };
    for (const auto &c : cases)
        expect_failure(mervane(c.args), c.status, c.line, c.at);
    // Two of the rows name the entry that exists with a fault in another part, so this also shows
    // that no change was written halfway.
    expect_store_unchanged(before);
}

// A section without room for the line is the store's state (status 3), not
// the input's: the P section (64 KiB) filled to 56 bytes of its end.
TEST_F(CmdTest, AChangeRefusedForAFullSectionIsNotAUsageError) {
    declare_schema();
    std::string fill;
    // Each stored line takes 12 bytes besides its long value, so 64 lines of 1012 and one of 712
    // fill 65480 of the 65536 bytes and leave 56.
    for (int i = 0; i < 64; ++i)
        fill += "-P add lim " + std::string(1000, 'f') + " 1\n";
    fill += "-P add lim " + std::string(700, 'f') + " 1\n";
    // One batch run reads all 65 adds from standard input. ok() requires status 0 and no message,
    // so the section is known to have taken them all before the change under test.
    ok({"batch", "-"}, fill);
    const std::string before = store_bytes();
    // This line needs about 112 bytes, far below the limit of 1023 for one entry but more than the
    // 56 left. The message names both causes; the status 3 tells them apart.
    expect_failure(mervane({"-P", "add", "lim", std::string(100, 'v'), "1"}), 3,
                   "mervane: add: lim: the entry would be longer than 1023 characters, or the "
                   "section is full");
    expect_store_unchanged(before);
}

// Each VALUE is one field: one holding a space would spread over several
// fields, and in a field change push the later fields back and drop the
// last; several VALUEs for one field do the same.  They are refused as
// usage errors with the store unchanged.  An empty VALUE of a whole entry
// is an empty field, so the later values keep their fields.
TEST_F(CmdTest, ValuesAreOneFieldEach) {
    declare_schema();
    // All three fields are filled, so a value spread over two fields would visibly push n1 out of
    // its place.
    ok({"add", "dev", "/dev/sda", "rw", "n1"});
    ok({"-P", "add", "lim", "1", "2"});
    const std::string before = store_bytes();
    const usage_case cases[] = {
        {MERVANE_HERE,
         {"add", "dev", "/dev/sdb ro"},
         "mervane: add: '/dev/sdb ro': a VALUE must not hold spaces (one VALUE per field) "
         "(usage: mervane add TAG [VALUE...])"},
        {MERVANE_HERE,
         {"set", "dev.set1", "a b", "rw"},
         "mervane: set: 'a b': a VALUE must not hold spaces (one VALUE per field) "
         "(usage: mervane set KEY VALUE...)"},
        {MERVANE_HERE,
         {"set", "dev.set1.mode", "a b"},
         "mervane: set: 'a b': a VALUE must not hold spaces (one VALUE per field) "
         "(usage: mervane set KEY VALUE...)"},
        {MERVANE_HERE,
         {"set", "dev.set1.mode", "a", "b"},
         "mervane: set: a field takes one VALUE (a value holds no spaces) "
         "(usage: mervane set KEY VALUE...)"},
        {MERVANE_HERE,
         {"-P", "set", "lim.low", "3", "4"},
         "mervane: set: a field takes one VALUE (a value holds no spaces) "
         "(usage: mervane set KEY VALUE...)"},
    };
    for (const auto &c : cases)
        expect_failure(mervane(c.args), 2, c.line, c.at);
    expect_store_unchanged(before);
    // The listing confirms what the comparison of bytes says, and gives the starting point for the
    // accepted empty values below.
    EXPECT_EQ(ok({"list"}), "dev.set1: /dev/sda rw n1\n");

    // The empty first value leaves path empty and keeps ro in mode and n2 in cnode.
    EXPECT_EQ(ok({"add", "dev", "", "ro", "n2"}), "dev.set2\n");
    // The entry of n1 is written anew at the end, so it becomes dev.set2 and the one of n2 moves
    // up to dev.set1. The empty middle value clears the mode and n1 stays in cnode.
    EXPECT_EQ(ok({"set", "dev.set1", "/dev/sdc", "", "n1"}), "dev.set2\n");
    // An empty value for one field clears it: the ro of n2's entry goes, and the listing below
    // shows "-" there.
    EXPECT_EQ(ok({"--node", "n2", "set", "dev.set1.mode", ""}), "");
    EXPECT_EQ(ok({"list"}), "dev.set1: - - n2\ndev.set2: /dev/sdc - n1\n");
}

TEST_F(CmdTest, NodeStampsTheEntriesItWrites) {
    declare_schema();
    // No cnode value is given: --node supplies it, as the listing shows.
    ok({"--node", "n1", "add", "dev", "a"});
    ok({"--node", "n2", "add", "dev", "b"});
    // For n2, dev.set1 is its own first entry, b, which is the second of the store. The entry of
    // n1 must keep its empty mode.
    ok({"--node", "n2", "set", "dev.set1.mode", "rw"});
    EXPECT_EQ(ok({"list"}), "dev.set1: a - n1\ndev.set2: b rw n2\n");
    // The option is also taken in the form with "=", and the filtered listing numbers from 1
    // again.
    EXPECT_EQ(ok({"--node=n2", "list", "dev"}), "dev.set1: b rw n2\n");
}

TEST_F(CmdTest, PSectionAddsAndChangesFieldsOfTheFirstEntry) {
    declare_schema();
    EXPECT_EQ(ok({"-P", "add", "lim", "5"}), "lim.set1\n");
    // A P key names the tag and the field without a set number, and the change goes to the tag's
    // first entry.
    ok({"-P", "set", "lim.high", "9"});
    EXPECT_EQ(ok({"-P", "get", "lim.high"}), "9\n");
    // Reading by set number works in the P section; it is only set that takes the TAG.FIELD form
    // there.
    EXPECT_EQ(ok({"-P", "get", "lim.set1"}), "5 9 -\n");
    EXPECT_EQ(ok({"-P", "list"}), "lim.set1: 5 9 -\n");
    // The two sections are kept apart: without -P the entry just made is not seen.
    EXPECT_EQ(ok({"list"}), ""); // the C section holds nothing
}

TEST_F(CmdTest, ListJsonNamesTheFields) {
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw"});
    // The same empty field appears in three forms: "text" is the line after the colon with its
    // blanks as stored, "values" shows "-" and "fields" an empty string.
    EXPECT_EQ(ok({"list", "--json"}),
              "[{\"key\":\"dev.set1\",\"tag\":\"dev\",\"text\":\" /dev/sda rw  - \","
              "\"values\":[\"/dev/sda\",\"rw\",\"-\"],"
              "\"fields\":{\"path\":\"/dev/sda\",\"mode\":\"rw\",\"cnode\":\"\"}}]\n");
    // With --json an empty listing is still a value, an empty array, where the plain form prints
    // nothing.
    EXPECT_EQ(ok({"-P", "list", "--json"}), "[]\n");
}

TEST_F(CmdTest, JsonQuotesControlBytesAndInvalidUtf8) {
    // The command takes no control character in a value; the store may hold
    // one all the same (here from a dump).
    ok({"load", "-"}, "mervane-dump 1\nschema C:disk.name.size\n"
                      "C disk: a\"b\\\\c\td\\x01 \xc3\xa9\xff\n");
    EXPECT_EQ(ok({"get", "--json", "disk.set1.name"}),
              "{\"key\":\"disk.set1.name\",\"value\":\"a\\\"b\\\\c\\td\\u0001\"}\n");
    // Valid UTF-8 passes unchanged, while the stray byte 0xFF becomes the lone surrogate U+DCFF,
    // that is 0xDC00 + 0xFF, so the byte can still be told from the output.
    EXPECT_EQ(ok({"get", "--json", "disk.set1.size"}),
              "{\"key\":\"disk.set1.size\",\"value\":\"\xc3\xa9\\udcff\"}\n");
}

// ---------------------------------------------------------------------------
// schema
// ---------------------------------------------------------------------------

TEST_F(CmdTest, SchemaAddDeclaresAndSchemaPrintsTheDeclarations) {
    // An empty file counts as a store without declarations, whereas a missing one would be refused
    // with status 3.
    mervane_test::write_file(store, "");
    EXPECT_EQ(ok({"schema"}), "");
    declare_schema();
    // The declarations are printed in the order they were added, C and P in one list, each with
    // its section letter.
    EXPECT_EQ(ok({"schema"}), "C:dev.path.mode.cnode\nC:disk.name.size\nP:lim.low.high.cnode\n");
    ok({"add", "disk", "d", "1"}); // the declarations are committed and in force
    EXPECT_EQ(ok({"get", "disk.set1.size"}), "1\n");
}

TEST_F(CmdTest, SchemaAddRefusalsSayWhy) {
    declare_schema();
    const std::string before = store_bytes();
    // One clashing field refuses the whole declaration: size would be new for dev, but the store
    // must stay as it was.
    expect_failure(
        mervane({"schema", "add", "C", "dev.size.mode"}), 3,
        "mervane: schema add: dev.size.mode: field mode is already declared for tag dev");
    // The clash reaches across tags, because dev is a prefix of device; the message therefore
    // names dev, where mode is declared.
    expect_failure(mervane({"schema", "add", "C", "device.mode"}), 3,
                   "mervane: schema add: device.mode: field mode is already declared for tag dev");
    // What the declaration's text alone shows is an input error (2); what the
    // store's schema refuses fails the change (3).
    expect_failure(mervane({"schema", "add", "P", "..."}), 2,
                   "mervane: schema add: ...: the declaration names no tag");
    expect_failure(mervane({"schema", "add", "C", "a.b\nc.d"}), 2,
                   "mervane: schema add: a.b\\nc.d: the declaration holds a line break");
    // 302 characters, over the limit of 255; the message is cut after 40, as for a long key.
    const std::string long_spec = "t." + std::string(300, 'f');
    expect_failure(mervane({"schema", "add", "C", long_spec}), 2,
                   "mervane: schema add: " + long_spec.substr(0, 40) +
                       "...: declaration longer than 255 characters");
    expect_store_unchanged(before);
}

// A declaration stays for good: names that no entry line or key could
// carry are refused before the store is touched, in either section.
TEST_F(CmdTest, SchemaAddRefusesNamesWithSpacesColonsOrControlBytes) {
    declare_schema();
    const std::string before = store_bytes();
    const std::string why = ": a tag or field name must not hold spaces, ':' or control "
                            "characters (usage: mervane schema add C|P SPEC)";
    // shown is the spec as the message prints it. A tab stands there as it is, whereas the byte
    // 0x01 is escaped as \x01.
    struct bad_spec {
        mervane_test::source_site at;
        const char *section;
        std::string spec;
        std::string shown;
    };
    for (const bad_spec &c :
         std::vector<bad_spec>{{MERVANE_HERE, "C", "a b.c", "a b.c"},
                               {MERVANE_HERE, "C", "vol.my field", "vol.my field"},
                               {MERVANE_HERE, "P", "x:y.f", "x:y.f"},
                               {MERVANE_HERE, "C", "t.f\tg", "t.f\tg"},
                               {MERVANE_HERE, "P", "t\x01.f", "t\\x01.f"}})
        expect_failure(mervane({"schema", "add", c.section, c.spec}), 2,
                       "mervane: schema add: " + c.shown + why, c.at);
    expect_store_unchanged(before);
    // The listing shows that none of the names got in, not even the part before the bad character.
    EXPECT_EQ(ok({"schema"}), "C:dev.path.mode.cnode\nC:disk.name.size\nP:lim.low.high.cnode\n");
    // Empty pieces are skipped as everywhere else in keys: still accepted.
    ok({"schema", "add", "C", "vol..size"});
    // The declaration with the doubled dot works as tag vol with the field size, so a single value
    // fits.
    EXPECT_EQ(ok({"add", "vol", "7"}), "vol.set1\n");
}

TEST_F(CmdTest, SchemaAddReportsTheLibrarysOverrunMessage) {
    // 66 declarations of 247 or 248 bytes fill 16358 of the parser text's
    // 16384 bytes; one more is refused.  (No tag is a prefix of another.)
    const std::string fields = "." + std::string(240, 'f');
    // The x after the number keeps t1 from being a prefix of t10, since tags that share a
    // beginning would share their fields too. With all fields alike, such a pair would be refused
    // for the clash, not for the lack of room.
    for (int i = 0; i < 66; ++i)
        ok({"schema", "add", "C", "t" + std::to_string(i) + "x" + fields});
    const std::string before = store_bytes();
    // The spec has 242 characters, below the limit of 255 for one declaration, so what refuses it
    // is the room: 26 bytes are left and it needs about 245.
    const run_result r = mervane({"schema", "add", "C", "u" + fields});
    expect_failure(
        r, 3, "mervane: schema add: u" + fields + ": cfg_update_parser_config: header overrun");
    expect_store_unchanged(before);
}

// ---------------------------------------------------------------------------
// options
// ---------------------------------------------------------------------------

TEST_F(CmdTest, OptionsListAndExtendAnOptionList) {
    ok({"schema", "add", "C", "tun.name.opts"});
    ok({"add", "tun", "t1"});
    // An empty field is an empty option list, which prints nothing and is no error.
    EXPECT_EQ(ok({"options", "tun.set1.opts"}), "");
    ok({"options", "add", "tun.set1.opts", "a", "1"});
    ok({"options", "add", "tun.set1.opts", "b", "xy"});
    // The list is one field value: each pair is written as name=value and ended by ";", the last
    // one too. options splits the same text into one pair per line.
    EXPECT_EQ(ok({"get", "tun.set1.opts"}), "a=1;b=xy;\n");
    EXPECT_EQ(ok({"options", "tun.set1.opts"}), "a=1\nb=xy\n");
}

TEST_F(CmdTest, OptionsErrors) {
    ok({"schema", "add", "C", "tun.name.opts"});
    ok({"add", "tun", "t1"});
    const std::string before = store_bytes();
    expect_failure(mervane({"options", "tun.set2.opts"}), 1,
                   "mervane: options: tun.set2.opts: no such entry");
    expect_failure(mervane({"options", "add", "tun.set2.opts", "a", "1"}), 1,
                   "mervane: options add: tun.set2.opts: no such entry");
    // Each pair holds a character that the stored form uses itself. The value "v;x=1" for k would
    // be stored as "k=v;x=1;" and read back as two options, and a blank would end the field.
    for (const auto &[name, value] : std::vector<std::pair<std::string, std::string>>{
             {"a b", "1"}, {"a", "1 2"}, {"k", "v;x=1"}, {"k=x", "v"}, {"k;", "v"}, {"k", "a=b"}})
        expect_failure(mervane({"options", "add", "tun.set1.opts", name, value}), 2,
                       "mervane: options add: tun.set1.opts: an option name or value must not "
                       "hold a space, ';' or '='");
    // Here the characters are fine and the length is not: the value alone exceeds what one field
    // may hold.
    expect_failure(mervane({"options", "add", "tun.set1.opts", "a", std::string(1100, 'v')}), 2,
                   "mervane: options add: tun.set1.opts: the option list would be longer than 1023 "
                   "characters");
    expect_store_unchanged(before);
}

// ---------------------------------------------------------------------------
// holder
// ---------------------------------------------------------------------------

TEST_F(CmdTest, HolderSaysNobodyHoldsTheLock) {
    // The declarations also make the store; without one, holder would fail with status 3 and not
    // say "not locked".
    declare_schema();
    const run_result r = mervane({"holder"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "not locked\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mervane({"holder", "--json"}).out,
              "{\"locked\":false,\"holders\":[],\"waiters\":[],\"slot_table_full\":false}\n");
}

TEST_F(CmdTest, HolderNamesTheProcessAndItsMode) {
    declare_schema();
    // Each round has its own child and its own signals, so nothing posted in the read round can
    // release the write round early.
    for (const int mode : {CFG_LOCK_READ, CFG_LOCK_WRITE}) {
        mervane_test::Signal locked, release;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::prctl(PR_SET_NAME, "dumper");
            // The child opens the store and takes the lock itself, after the fork, so that the
            // lock is held under its own pid and under the name set above.
            cfg_handle *h = cfg_open(nullptr);
            // On failure the child leaves without posting, and the wait for locked in the parent
            // then fails the test. _exit keeps the child from running the test program's own exit
            // steps.
            if (h == nullptr || cfg_lock(h, mode) != 1)
                ::_exit(1);
            // Posted only once the lock is held, so the parent's commands cannot run too early.
            locked.post();
            // The wait is bounded, so a child whose parent stopped at a failed assertion does not
            // stay for good.
            release.wait(30000);
            cfg_close(h);
            ::_exit(0);
        }
        ASSERT_EQ(locked.wait(), '!');
        const std::string mode_name = mode == CFG_LOCK_WRITE ? "write" : "read";
        // Both forms run while the child still holds the lock. The results are only kept here and
        // compared after the release, so that a mismatch cannot leave the child waiting.
        const run_result r = mervane({"holder"});
        const run_result j = mervane({"holder", "--json"});
        release.post();
        // Reaps the child and shows that it closed its handle and ended normally, which frees the
        // store for the next round.
        EXPECT_EQ(mervane_test::wait_child(child), 0);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out,
                  mode_name + " lock held by process " + std::to_string(child) + " (dumper)\n");
        EXPECT_EQ(j.out, "{\"locked\":true,\"holders\":[{\"pid\":" + std::to_string(child) +
                             ",\"command\":\"dumper\",\"mode\":\"" + mode_name +
                             "\"}],\"waiters\":[],\"slot_table_full\":false}\n");
    }
}

} // namespace
} // namespace cmd_test
