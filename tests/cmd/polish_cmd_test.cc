// End-to-end tests of what a new user and a script meet: exit statuses as
// the README gives them, the first steps on a fresh host, the help and
// version texts, and the JSON of every subcommand.
#include "cmd_support.h"
#include "lock_holder.h"
#include "lock_identity.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cmd_test {
namespace {

using mervane_test::write_file;

// One command line and everything it should give.
struct expected_run {
    // Each row records its own place through MERVANE_HERE, and expect_runs hands it to expect_at,
    // so a mismatch is reported at the row in the table and not at the loop that all tables share.
    mervane_test::source_site at;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    // Standard input for the command. The default lets rows leave it out; just the rows that read
    // "-" as a file, such as load - and diff - B, give it.
    std::string input = "";
};

::testing::AssertionResult gave(const run_result &r, const expected_run &e) {
    // The three comparisons are chained before the result is taken, so a wrong status does not
    // hide what the command wrote: one failure carries status, both streams and the whole printed
    // run.
    mervane_test::mismatches m;
    m.eq("status", r.status, e.status)
        .eq("standard output", r.out, e.out)
        .eq("standard error", r.err, e.err)
        .context(::testing::PrintToString(r));
    return m.result();
}

// Runs each in turn; a run that gives anything else fails once, at its row.
void expect_runs(const std::vector<expected_run> &runs) {
    // The rows of a table run against the same store, one after another, so their order is part of
    // the test. A row may depend on what an earlier one changed, as list after init does, or the
    // second delete of a set that is already gone.
    for (const auto &e : runs) {
        const run_result r = run_mervane(e.args, e.input);
        mervane_test::expect_at(e.at, r.command, gave(r, e));
    }
}

// Whether the system lets --store give a process its own view.
bool store_option_works(const std::string &store) {
    // A probe for rows and tests that need --store. Just this one message counts as "no"; the exit
    // status is not looked at, so a run that fails for another reason, such as a store that does
    // not exist yet, still answers true.
    const run_result r = run_mervane({"--store", store, "info"});
    return r.err.find("cannot give this process its own view") == std::string::npos;
}

// Runs a command that must exit with `status` and write nothing on
// standard error; its standard output.
std::string ok_status(const std::vector<std::string> &args, int status,
                      mervane_test::source_site at = mervane_test::source_site::caller()) {
    // The default argument for `at` is evaluated where ok_status is called, so a failure points at
    // the test's line. The output is returned even after a mismatch, and the caller's own
    // comparison then runs as well. Tests use this where success is not status 0, as for a diff
    // that finds differences and exits with 1.
    const run_result r = run_mervane(args);
    mervane_test::mismatches m;
    m.eq("status", r.status, status)
        .eq("standard error", r.err, "")
        .context(::testing::PrintToString(r));
    mervane_test::expect_at(at, r.command, m.result());
    return r.out;
}

// The tail of the unknown option messages, kept in one place because two rows expect it: once
// before the newline, once before the usage text of a known subcommand.
const std::string NO_LEADING_DASH = " (a value that begins with '-' goes after --)";

// clang-format off
TEST_F(CmdTest, ExitStatusesAreTheOnesTheReadmeGives) {
    // The texts expected below rest on the declarations this makes: dev.path.mode.cnode and
    // disk.name.size in the C section, lim.low.high.cnode in the P section. The rows that repeat a
    // declaration must match these word for word.
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw"});
    // Taken once the set-up is done. The rows include successes, but those are repeated
    // declarations and lookups, so the store must still hold these same bytes at the end.
    const std::string before = store_bytes();
    expect_runs({
        // A malformed dump is the input's fault: 2, and nothing changes.
        {MERVANE_HERE, {"load", "-"}, 2, "",
         "mervane: load: <stdin>:2: expected a record \"schema TEXT\", \"C LINE\" or \"P LINE\"; "
         "nothing was changed\n", "mervane-dump 1\nfoo\n"},
        // The same declaration again, word for word, is success.
        {MERVANE_HERE, {"schema", "add", "C", "dev.path.mode.cnode"}, 0, "", ""},
        {MERVANE_HERE, {"schema", "add", "P", "lim.low.high.cnode"}, 0, "", ""},
        {MERVANE_HERE, {"schema", "add", "p", "lim.low.high.cnode"}, 0, "", ""},
        // ... but not one that differs, nor the same one in the other section.
        {MERVANE_HERE, {"schema", "add", "C", "dev.path.mode"}, 3, "",
         "mervane: schema add: dev.path.mode: field path is already declared for tag dev\n"},
        // A mistyped option before the subcommand is named as the fault.
        {MERVANE_HERE, {"--noed", "n1", "list"}, 2, "",
         "mervane: unknown option --noed" + NO_LEADING_DASH + "\n"},
        {MERVANE_HERE, {"--jsn", "list"}, 2, "",
         "mervane: list: unknown option --jsn" + NO_LEADING_DASH + " (usage: mervane list [--keys] [TAG])\n"},
        // Keys that name nothing are usage errors, not lookups.
        {MERVANE_HERE, {"get", ""}, 2, "",
         "mervane: get: '': KEY names no tag (TAG.setN or TAG.setN.FIELD) (usage: mervane get KEY)\n"},
        {MERVANE_HERE, {"get", "."}, 2, "",
         "mervane: get: '.': KEY names no tag (TAG.setN or TAG.setN.FIELD) (usage: mervane get KEY)\n"},
        {MERVANE_HERE, {"get", "dev.set1.mode.extra"}, 2, "",
         "mervane: get: dev.set1.mode.extra: KEY has more than three components (TAG.setN.FIELD) "
         "(usage: mervane get KEY)\n"},
        {MERVANE_HERE, {"-P", "get", "lim.set1.low.x"}, 2, "",
         "mervane: get: lim.set1.low.x: KEY has more than three components (TAG.setN.FIELD) "
         "(usage: mervane get KEY)\n"},
        // What is well formed still looks up as before.
        {MERVANE_HERE, {"get", "dev.set1.mode"}, 0, "rw\n", ""},
        {MERVANE_HERE, {"get", "dev.set2.mode"}, 1, "", "mervane: get: dev.set2.mode: no such entry\n"},
    });
    // Exit statuses alone would not show a refused load that had already written something, or a
    // repeated declaration that rewrote the store. The byte comparison does.
    expect_store_unchanged(before);
}
// clang-format on

TEST_F(CmdTest, AFreshHostIsToldTheFirstTwoSteps) {
    // Without the location file the root looks like a host on which no step has been taken. The
    // test cannot mean anything if the file stays, hence the fatal assertion.
    ASSERT_EQ(::unlink(root.location_file().c_str()), 0);
    // The same hint is expected from list, location and add, which shows that it does not depend
    // on whether the command reads or writes. Once the location is set, the message changes and
    // names the store and the one step that is left.
    const std::string hint = root.location_file() +
                             ": No such file or directory (on a new host: mervane location PATH, "
                             "then mervane init)\n";
    // clang-format off
    expect_runs({
        {MERVANE_HERE, {"list"}, 3, "", "mervane: list: " + hint},
        {MERVANE_HERE, {"location"}, 3, "", "mervane: location: " + hint},
        {MERVANE_HERE, {"add", "dev", "x"}, 3, "", "mervane: add: " + hint},
        // The two steps, then the store works.
        {MERVANE_HERE, {"location", store}, 0, store + "\n", ""},
        {MERVANE_HERE, {"list"}, 3, "",
         "mervane: list: store " + store + ": No such file or directory (make it with mervane init)\n"},
        {MERVANE_HERE, {"init"}, 0, "initialised " + store + "\n", ""},
        {MERVANE_HERE, {"list"}, 0, "", ""},
    });
    // clang-format on
}

// The column at which the text of each row of a help section starts: the
// first non-blank after two blanks following the row's left part.
std::vector<size_t> text_columns(const std::string &help, const std::string &heading) {
    std::vector<size_t> columns;
    size_t at = help.find(heading + "\n");
    // A heading that is not found gives an empty list. The caller's check on the number of columns
    // turns that into a failure, so a renamed heading cannot pass unnoticed.
    if (at == std::string::npos)
        return columns;
    at += heading.size() + 1;
    // A section ends at the first line that does not start with two blanks, such as an empty line
    // or the next heading.
    while (at < help.size() && help.compare(at, 2, "  ") == 0) {
        const size_t end = help.find('\n', at);
        const std::string line = help.substr(at, end - at);
        // The search starts at 2 to step over the indentation, which is itself two blanks. For "
        // lease init|join|leave|status  the cluster lease" the left part ends at column 30, where
        // the gap begins, and the first non-blank after it is at 32, which is the column recorded.
        // Single blanks inside the left part do not count as a gap.
        const size_t gap = line.find("  ", 2);
        // Continuation lines are indented deeper, so their first non-blank is not at 2 and they
        // are left out. A row that has no gap is recorded as column 0, which cannot equal the
        // column of a row with text, so it shows up as misaligned.
        if (line.find_first_not_of(' ') == 2) // a row, not a continuation line
            columns.push_back(gap == std::string::npos ? 0 : line.find_first_not_of(' ', gap));
        at = end + 1;
    }
    return columns;
}

TEST_F(CmdTest, HelpColumnsAreAligned) {
    const std::string help = ok({"--help"});
    for (const char *heading : {"Subcommands:", "Options (before or after the subcommand):"}) {
        SCOPED_TRACE(heading);
        const auto columns = text_columns(help, heading);
        // More than five rows are required before comparing. This keeps front() off an empty
        // vector and stops the loop from passing because it had nothing to compare.
        ASSERT_GT(columns.size(), 5u) << help;
        for (const size_t c : columns)
            EXPECT_EQ(c, columns.front()) << help;
    }
    // This row has just two blanks before its text, the smallest gap that text_columns can tell
    // from the blanks between words.
    EXPECT_NE(help.find("\n  lease init|join|leave|status  the cluster lease"), std::string::npos)
        << help;
    // Within a terminal's width, as the texts of help SUBCOMMAND are.
    for (size_t at = 0; at < help.size(); at = help.find('\n', at) + 1)
        EXPECT_LE(help.find('\n', at) - at, 90u) << help.substr(at, help.find('\n', at) - at);
}

TEST_F(CmdTest, JsonVersionAndHelpAreObjects) {
    const std::string text = ok({"--version"});
    ASSERT_TRUE(text.starts_with("mervane ")) << text;
    // Cuts out the bare version: 8 characters of "mervane " go from the front and the newline from
    // the end, 9 in all. "mervane 1.2\n" has 12 characters, so 3 are kept: "1.2". The assertion
    // above must come first, since substr throws when the text is shorter than 8.
    const std::string version = text.substr(8, text.size() - 9);
    // clang-format off
    expect_runs({
        {MERVANE_HERE, {"--json", "--version"}, 0,
         "{\"name\":\"mervane\",\"version\":\"" + version + "\"}\n", ""},
        {MERVANE_HERE, {"--version", "--json"}, 0,
         "{\"name\":\"mervane\",\"version\":\"" + version + "\"}\n", ""},
        {MERVANE_HERE, {"--json", "help", "delete"}, 0,
         "{\"name\":\"delete\",\"usage\":\"mervane delete KEY [--store PATH] [--node NAME] "
         "[--wait SECONDS|--no-wait] [-P] [--json]\",\"summary\":\"delete a set\","
         "\"description\":\"Deletes the set TAG.setN and commits; the later sets of the tag move "
         "up by\\none.  Exit status 1 when the set does not exist.\\n\"}\n", ""},
        {MERVANE_HERE, {"--json", "help", "frob"}, 2, "",
         "{\"error\":\"help: frob: unknown subcommand (see mervane --help)\",\"status\":2}\n"},
    });
    // clang-format on
    const std::string overview = ok({"--json", "--help"});
    // Option and subcommand must give the same bytes, so the checks that follow need to look at
    // one of them.
    EXPECT_EQ(overview, ok({"--json", "help"}));
    // The object is pinned at its start, at one subcommand, at one option and at its end. A
    // subcommand added in between does not break the test, while a change in the shape of the
    // entries does.
    EXPECT_TRUE(overview.starts_with("{\"usage\":\"mervane [OPTIONS] SUBCOMMAND [ARGS...]\","))
        << overview;
    EXPECT_NE(overview.find("{\"name\":\"get\",\"usage\":\"mervane get KEY\",\"summary\":"
                            "\"print a value\"}"),
              std::string::npos)
        << overview;
    EXPECT_NE(overview.find("{\"option\":\"--no-wait\",\"meaning\":\"fail at once when the lock "
                            "is held\"}"),
              std::string::npos)
        << overview;
    EXPECT_TRUE(overview.ends_with("]}\n")) << overview;
}

// clang-format off
TEST_F(CmdTest, JsonOfEverySubcommandIsAnObjectOfItsOwn) {
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw"});
    ok({"-P", "add", "lim", "1", "9"});
    // The dump is taken before the table runs. The load row near its end therefore puts the store
    // back to one dev set and one lim set, without the options and the host declaration that the
    // earlier rows added, and the delete rows start from there.
    const std::string dump_file = root.dir() + "/store.dump";
    write_file(dump_file, ok({"dump"}));
    // Nothing creates this file before the last row. The check just before it must fail with 3,
    // and init then has to succeed on the same path.
    const std::string fresh = root.dir() + "/fresh.store";
    expect_runs({
        {MERVANE_HERE, {"--json", "schema", "add", "C", "disk.name.size"}, 0,
         "{\"declared\":\"C:disk.name.size\",\"changed\":false}\n", ""},
        {MERVANE_HERE, {"--json", "schema", "add", "c", "host.name"}, 0,
         "{\"declared\":\"C:host.name\",\"changed\":true}\n", ""},
        {MERVANE_HERE, {"--json", "options", "add", "dev.set1.path", "a", "1"}, 3, "",
         "{\"error\":\"options add: dev.set1.path: the field holds the value '/dev/sda', not an "
         "option list (--force appends all the same)\",\"status\":3}\n"},
        {MERVANE_HERE, {"--json", "options", "dev.set1.cnode"}, 0,
         "{\"key\":\"dev.set1.cnode\",\"options\":[]}\n", ""},
        {MERVANE_HERE, {"--json", "options", "add", "dev.set1.cnode", "x", "1"}, 0,
         "{\"key\":\"dev.set1.cnode\",\"name\":\"x\",\"value\":\"1\"}\n", ""},
        {MERVANE_HERE, {"--json", "options", "add", "dev.set1.cnode", "y", "\xff"}, 0,
         "{\"key\":\"dev.set1.cnode\",\"name\":\"y\",\"value\":\"\\udcff\"}\n", ""},
        {MERVANE_HERE, {"--json", "options", "dev.set1.cnode"}, 0,
         "{\"key\":\"dev.set1.cnode\",\"options\":[{\"name\":\"x\",\"value\":\"1\"},"
         "{\"name\":\"y\",\"value\":\"\\udcff\"}]}\n", ""},
        {MERVANE_HERE, {"--json", "dump"}, 0,
         "{\"format\":1,\"parser\":\"C:dev.path.mode.cnode\\nC:disk.name.size\\nP:lim.low.high.cnode\\n"
         "C:host.name\\n\",\"c\":[\"dev: /dev/sda rw x=1;y=\\udcff; \"],\"p\":[\"lim: 1 9  - \"]}\n", ""},
        {MERVANE_HERE, {"--json", "check"}, 0,
         "{\"store\":\"" + store + "\",\"empty\":false,\"problems\":[]}\n", ""},
        {MERVANE_HERE, {"--json", "load", dump_file}, 0,
         "{\"loaded\":\"" + dump_file + "\",\"c_lines\":1,\"p_lines\":1}\n", ""},
        {MERVANE_HERE, {"--json", "delete", "dev.set1"}, 0, "{\"deleted\":\"dev.set1\"}\n", ""},
        {MERVANE_HERE, {"--json", "-P", "delete", "lim.set1"}, 0, "{\"deleted\":\"lim.set1\"}\n", ""},
        {MERVANE_HERE, {"--json", "delete", "dev.set1"}, 1, "",
         "{\"error\":\"delete: dev.set1: no such entry\",\"status\":1}\n"},
        {MERVANE_HERE, {"--json", "--store", fresh, "check"}, 3, "",
         "{\"error\":\"check: store " + fresh + ": No such file or directory\",\"status\":3}\n"},
        {MERVANE_HERE, {"--json", "--store", fresh, "init"}, 0,
         "{\"initialised\":\"" + fresh + "\"}\n", ""},
    });
    // A store cut short: check's problems, each with its place.
    ASSERT_EQ(::truncate(store.c_str(), 10), 0);
    // A damaged store is a finding of check, not a failure to run: the problem goes to standard
    // output inside the normal object and the status is 1. Compare the store that does not exist
    // above, which is an error object on standard error with status 3.
    expect_runs({
        {MERVANE_HERE, {"--json", "check"}, 1,
         "{\"store\":\"" + store + "\",\"empty\":false,\"problems\":[{\"place\":\"header\","
         "\"problem\":\"the store holds 10 bytes, fewer than the 76 of a header\"}]}\n", ""},
    });
    // Length 0 is a special case, not just a shorter damaged store. It counts as an empty store:
    // check reports no problems with status 0, and schema gives an empty list although
    // declarations were made earlier in the test.
    ASSERT_EQ(::truncate(store.c_str(), 0), 0);
    expect_runs({
        {MERVANE_HERE, {"--json", "check"}, 0,
         "{\"store\":\"" + store + "\",\"empty\":true,\"problems\":[]}\n", ""},
        {MERVANE_HERE, {"--json", "schema"}, 0, "{\"declarations\":[]}\n", ""},
    });
}
// clang-format on

// ---------------------------------------------------------------------------
// list --keys and completion from the store
// ---------------------------------------------------------------------------

// clang-format off
TEST_F(CmdTest, ListKeysGivesTheKeysThatGetAccepts) {
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw"});
    ok({"add", "disk", "d1", "5"});
    ok({"--node", "n2", "add", "dev", "/dev/sdb", "ro"});
    ok({"-P", "add", "lim", "1", "9"});
    // Set numbers are counted within what was asked for, not stored with the record. The prefix d
    // matches dev, disk and dev in store order and numbers them d.set1 to d.set3. The set added
    // with --node n2 is dev.set2 in the plain listing but dev.set1 in the view of n2, where the
    // other dev set is not shown. A key is therefore valid just with the same node and section
    // options.
    expect_runs({
        {MERVANE_HERE, {"list", "--keys"}, 0, "dev.set1\ndisk.set1\ndev.set2\n", ""},
        {MERVANE_HERE, {"list", "--keys", "d"}, 0, "d.set1\nd.set2\nd.set3\n", ""},
        {MERVANE_HERE, {"list", "--keys", "dev"}, 0, "dev.set1\ndev.set2\n", ""},
        {MERVANE_HERE, {"--node", "n1", "list", "--keys"}, 0, "disk.set1\n", ""},
        {MERVANE_HERE, {"--node", "n2", "list", "--keys"}, 0, "disk.set1\ndev.set1\n", ""},
        {MERVANE_HERE, {"-P", "list", "--keys"}, 0, "lim.set1\n", ""},
        {MERVANE_HERE, {"--json", "list", "--keys", "dev"}, 0, "[\"dev.set1\",\"dev.set2\"]\n", ""},
        {MERVANE_HERE, {"list", "--keys", "nothing"}, 0, "", ""},
        {MERVANE_HERE, {"get", "--keys", "dev.set1"}, 2, "",
         "mervane: get: --keys does not apply (usage: mervane get KEY)\n"},
    });
    // Every key listed is one that get finds, with the value list shows.
    const std::string keys = ok({"list", "--keys"});
    const std::string listed = ok({"list"});
    // Walks the output line by line. The text ends in a newline, so after the last line find + 1
    // lands on size() and the loop stops; the other loops over output in these tests work the same
    // way.
    for (size_t at = 0; at < keys.size(); at = keys.find('\n', at) + 1) {
        const std::string key = keys.substr(at, keys.find('\n', at) - at);
        // Just the first three characters of the value are compared, enough to tie a key to its
        // own record: for dev.set1 the text looked for in the listing is "dev.set1: /de".
        EXPECT_NE(listed.find(key + ": " + ok({"get", key}).substr(0, 3)), std::string::npos) << key;
    }
}
// clang-format on

TEST_F(CmdTest, CompletionOffersTheStoresTagsKeysAndFields) {
    if (::access("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "no bash here";
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw"});
    ok({"add", "dev", "/dev/sdb", "ro"});
    ok({"add", "disk", "d1", "5"});
    ok({"-P", "add", "lim", "1", "9"});
    const std::string other = root.dir() + "/other.store";
    // Asked once and used twice, for filling the second store and for adding its row. Where
    // --store does not work, the other rows still run.
    const bool store_option = store_option_works(store);
    if (store_option) {
        ok({"--store", other, "schema", "add", "C", "vol.name"});
        ok({"--store", other, "add", "vol", "v"});
    }
    const std::string m = MERVANE_CMD;
    struct completion {
        mervane_test::source_site at;
        // A blank at the end is significant. "get " asks for what can follow get, while "get dev"
        // asks to complete the word dev.
        std::string words; // the command line so far, after the command
        std::string offered;
    };
    // clang-format off
    std::vector<completion> rows{
        {MERVANE_HERE, "get ", "dev.set1 dev.set2 disk.set1"},
        {MERVANE_HERE, "get dev", "dev.set1 dev.set2"},
        {MERVANE_HERE, "get dev.set2.", "dev.set2.path dev.set2.mode dev.set2.cnode"},
        {MERVANE_HERE, "get dev.set2.m", "dev.set2.mode"},
        {MERVANE_HERE, "set disk.set1.", "disk.set1.name disk.set1.size"},
        {MERVANE_HERE, "set dev.set1.mode ", ""}, // a value, not a key
        {MERVANE_HERE, "delete di", "disk.set1"},
        {MERVANE_HERE, "-P get ", "lim.set1"},
        {MERVANE_HERE, "get -P lim.set1.h", "lim.set1.high"},
        {MERVANE_HERE, "add ", "dev disk"},
        {MERVANE_HERE, "-P list ", "lim"},
        {MERVANE_HERE, "list d", "dev disk"},
        {MERVANE_HERE, "options add dev.set1.", "dev.set1.path dev.set1.mode dev.set1.cnode"},
        {MERVANE_HERE, "options a", "add"},
        {MERVANE_HERE, "options d", "dev.set1 dev.set2 disk.set1"},
        {MERVANE_HERE, "watch dev", "dev.set1 dev.set2"},
        {MERVANE_HERE, "--node n1 get d", "disk.set1"},
        {MERVANE_HERE, "sch", "schema"},
        {MERVANE_HERE, "list --k", "--keys"},
    };
    // clang-format on
    if (store_option)
        rows.push_back({MERVANE_HERE, "--store " + other + " get ", "vol.set1"});
    const std::string script = MERVANE_COMPLETION_SCRIPT;
    for (const completion &c : rows) {
        // The script and its output file are overwritten for each row; the result is read before
        // the next row starts, so nothing carries over.
        const std::string test_script = root.dir() + "/complete.sh";
        const std::string out_file = root.dir() + "/completion";
        // Sets the variables bash gives a completion function, then calls it directly. read -ra
        // drops a trailing blank, so an empty last word is added by hand when the line ends in
        // one. "get " becomes the words command, get and '', so COMP_CWORD is 2; "get dev" also
        // has index 2, but there the word is dev. Without the added word the first case would ask
        // to complete get itself.
        write_file(test_script, "source '" + script + "'\n" + "COMP_LINE='" + m + " " + c.words +
                                    "'\n"
                                    "read -ra COMP_WORDS <<< \"$COMP_LINE\"\n"
                                    "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
                                    "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                                    "_mervane\n"
                                    "echo \"${COMPREPLY[*]}\"\n");
        const int status =
            std::system(("/bin/bash '" + test_script + "' > '" + out_file + "' 2>&1").c_str());
        mervane_test::mismatches mm;
        // Standard error goes to the same file, so a complaint from the shell or the script
        // appears as a wrong offer. echo always ends its line, hence the newline; a row with
        // nothing to offer expects a line that is empty.
        mm.eq("bash status", status, 0)
            .eq("offered", mervane_test::read_file(out_file), c.offered + "\n");
        mervane_test::expect_at(c.at, c.words, mm.result());
    }
    // Asking changed nothing and left no lock behind.
    EXPECT_EQ(ok({"holder"}), "not locked\n");
}

// ---------------------------------------------------------------------------
// diff
// ---------------------------------------------------------------------------

// The body of a diff's output: its lines after "--- A" and "+++ B".
std::string diff_body(const std::string &out) {
    // Finds the second newline. For "--- a\n+++ b\n-C x\n" the newlines are at 5 and 11, so the
    // body starts at 12. Equal inputs give no output at all: the inner find returns npos, npos + 1
    // wraps to 0, the outer find fails too and the empty text is returned as it is.
    const size_t second = out.find('\n', out.find('\n') + 1);
    return second == std::string::npos ? out : out.substr(second + 1);
}

TEST_F(CmdTest, DiffShowsTheRecordsOnlyOneSideHolds) {
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw"});
    ok({"add", "dev", "/dev/sdb", "ro"});
    ok({"-P", "add", "lim", "1", "9"});
    // Two states of one store, each kept both as a dump and as a backup. Comparing them in
    // different pairs must give the same body, whichever form a side has.
    const std::string a = root.dir() + "/a.dump", b = root.dir() + "/b.dump";
    const std::string sa = root.dir() + "/a.store", sb = root.dir() + "/b.store";
    write_file(a, ok({"dump"}));
    ok({"backup", sa});
    ok({"set", "dev.set1.mode", "ro"});
    ok({"add", "dev", "/dev/sdc", "rw\\x"});
    ok({"schema", "add", "C", "vol.name"});
    ok({"-P", "delete", "lim.set1"});
    write_file(b, ok({"dump"}));
    ok({"backup", sb});
    // Records appear in the order schema, C, P, and a changed record is its old line followed by
    // its new one. /dev/sdb is in both states and so is missing here. The mode of /dev/sdc was
    // given with one backslash; a dump writes it doubled, and diff shows it in that form.
    const std::string body = "+schema C:vol.name\n"
                             "-C dev: /dev/sda rw  - \n"
                             "+C dev: /dev/sda ro  - \n"
                             "+C dev: /dev/sdc rw\\\\x  - \n"
                             "-P lim: 1 9  - \n";
    // The file written next has 12 bytes, counting its newline, which is the number the refusal
    // must quote. The start of the message is shared with the row that adds it.
    const std::string refused =
        "mervane: diff: " + root.dir() + "/bad: neither a dump nor a whole store ";
    write_file(root.dir() + "/bad", "not a store\n");
    // clang-format off
    expect_runs({
        {MERVANE_HERE, {"diff", a, a}, 0, "", ""},
        {MERVANE_HERE, {"diff", b}, 0, "", ""}, // against the store itself
    });
    // clang-format on
    const std::string dumps = ok_status({"diff", a, b}, 1);
    EXPECT_EQ(dumps, "--- " + a + "\n+++ " + b + "\n" + body);
    {
        // A dump through a pipe (diff <(mervane dump) b): read once, whole.
        int p[2];
        // A plain pipe has no close-on-exec flag, so the child inherits the read end and can open
        // it as /dev/fd/N. The whole dump is written before any reader exists, which works because
        // it fits into the pipe's buffer, and closing the write end gives the reader its end of
        // file.
        ASSERT_EQ(::pipe(p), 0);
        const std::string text = mervane_test::read_file(a);
        ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(p[1]);
        const std::string piped = "/dev/fd/" + std::to_string(p[0]);
        EXPECT_EQ(ok_status({"diff", piped, b}, 1), "--- " + piped + "\n+++ " + b + "\n" + body);
        ::close(p[0]);
    }
    // A store and a dump of the same contents compare alike.
    EXPECT_EQ(diff_body(ok_status({"diff", sa, sb}, 1)), diff_body(dumps));
    EXPECT_EQ(diff_body(ok_status({"diff", sa, b}, 1)), diff_body(dumps));
    EXPECT_EQ(diff_body(ok_status({"diff", a}, 1)), diff_body(dumps)); // B: the store
    // The empty result shows that a dump and a backup of the same state have no records that
    // differ, so the header lines are left out as well.
    EXPECT_EQ(ok_status({"diff", b, sb}, 0), "");
    // clang-format off
    expect_runs({
        {MERVANE_HERE, {"diff", "-", b}, 1, "--- <stdin>\n+++ " + b + "\n" + body, "",
         mervane_test::read_file(a)},
        {MERVANE_HERE, {"--json", "diff", b, a}, 1,
         "{\"a\":\"" + b + "\",\"b\":\"" + a + "\",\"changes\":["
         "{\"op\":\"-\",\"record\":\"schema C:vol.name\"},"
         "{\"op\":\"-\",\"record\":\"C dev: /dev/sda ro  - \"},"
         "{\"op\":\"+\",\"record\":\"C dev: /dev/sda rw  - \"},"
         "{\"op\":\"-\",\"record\":\"C dev: /dev/sdc rw\\\\x  - \"},"
         "{\"op\":\"+\",\"record\":\"P lim: 1 9  - \"}]}\n", ""},
        {MERVANE_HERE, {"diff", root.dir() + "/bad", a}, 2, "", refused + "(12 bytes, fewer than a header)\n"},
        {MERVANE_HERE, {"diff", root.dir() + "/missing", a}, 3, "",
         "mervane: diff: " + root.dir() + "/missing: No such file or directory\n"},
        {MERVANE_HERE, {"diff", "-", "-"}, 2, "",
         "mervane: diff: only one of A and B can be standard input (usage: mervane diff A [B])\n"},
        {MERVANE_HERE, {"diff"}, 2, "",
         "mervane: diff: missing A (a store or a dump) (usage: mervane diff A [B])\n"},
        {MERVANE_HERE, {"diff", a, b, a}, 2, "",
         "mervane: diff: too many operands (usage: mervane diff A [B])\n"},
    });
    // clang-format on
}

// The length of the longest common subsequence of a and b.
size_t common_length(const std::vector<std::string> &a, const std::vector<std::string> &b) {
    // l[i][j] is the answer for the tails of a from i and of b from j. The extra row and column
    // stay 0 and stand for an empty tail, so the formula needs no special case at the ends.
    std::vector<std::vector<size_t>> l(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
    // Filled from the ends, since an entry needs the ones after it. For a = {x, y} and b = {y}:
    // l[1][0] is 1 because y matches, and l[0][0] = max(l[1][0], l[0][1]) = max(1, 0) = 1. The
    // decrement inside the condition lets the unsigned index reach 0 without wrapping in the body.
    for (size_t i = a.size(); i-- > 0;)
        for (size_t j = b.size(); j-- > 0;)
            l[i][j] = a[i] == b[j] ? l[i + 1][j + 1] + 1 : std::max(l[i + 1][j], l[i][j + 1]);
    return l[0][0];
}

// Whether `part` is a subsequence of `whole`.
bool subsequence(const std::vector<std::string> &part, const std::vector<std::string> &whole) {
    // Takes the earliest match for each element, which is enough: an earlier match leaves more of
    // `whole` for the rest. {b, a} is found in {a, b, a} but not in {a, b}, where a comes before
    // b. An empty `part` is always a subsequence, as needed for stores that do not differ.
    size_t at = 0;
    for (const auto &w : whole)
        if (at < part.size() && part[at] == w)
            ++at;
    return at == part.size();
}

// Random pairs of stores: the lines diff removes are in order lines of the
// first, those it adds lines of the second, and there are as few as a
// longest common subsequence allows.
TEST_F(CmdTest, DiffGivesAShortestDifferenceOfRandomStores) {
    // The fixed seed makes the 25 pairs the same on every run, so a failing round can be repeated.
    // The values are reduced with % and not through a distribution, whose results may differ
    // between standard libraries.
    std::mt19937 random(20270104);
    const std::string a = root.dir() + "/a.dump", b = root.dir() + "/b.dump";
    for (int round = 0; round < 25; ++round) {
        std::vector<std::string> lines[2];
        std::string text[2];
        for (int side = 0; side < 2; ++side) {
            text[side] = "mervane-dump 1\nschema C:t.v\n";
            // From 0 to 13 records a side, each one of the five letters a to e. So few letters
            // give many repeated lines, where a careless match is easily longer than needed, and
            // empty stores occur as a case too.
            const int n = static_cast<int>(random() % 14);
            for (int i = 0; i < n; ++i) {
                // Just the records are kept in `lines`. The format and schema lines are equal on
                // both sides and never show up in a diff, so they must not count in the lengths
                // below.
                lines[side].push_back("C t: " +
                                      std::string(1, static_cast<char>('a' + random() % 5)));
                text[side] += lines[side].back() + "\n";
            }
        }
        write_file(a, text[0]);
        write_file(b, text[1]);
        const run_result r = run_mervane({"diff", a, b});
        std::vector<std::string> removed, added;
        const std::string body = diff_body(r.out);
        for (size_t at = 0; at < body.size(); at = body.find('\n', at) + 1) {
            // The first character is the sign and the rest is the record exactly as the dump has
            // it, which lets the lists be compared with `lines` directly.
            const std::string line = body.substr(at, body.find('\n', at) - at);
            (line[0] == '-' ? removed : added).push_back(line.substr(1));
        }
        SCOPED_TRACE(text[0] + "---\n" + text[1]);
        // A shortest difference keeps a longest common subsequence and lists everything else. With
        // 5 and 4 records of which 3 are common, 2 must be removed and 1 added. Several shortest
        // answers may exist, so the test checks their number and order and not the exact lines.
        // Status 0 is right just when the common length equals both sizes.
        const size_t common = common_length(lines[0], lines[1]);
        mervane_test::mismatches m;
        m.eq("status", r.status, common == lines[0].size() && common == lines[1].size() ? 0 : 1)
            .eq("removed", removed.size(), lines[0].size() - common)
            .eq("added", added.size(), lines[1].size() - common)
            .eq("removed in order", subsequence(removed, lines[0]), true)
            .eq("added in order", subsequence(added, lines[1]), true)
            .context(::testing::PrintToString(r));
        EXPECT_TRUE(m.result());
    }
}

// Two stores with thousands of different lines between a common start and
// end: every line between is shown, the common ones are not.
TEST_F(CmdTest, DiffOfLargeStoresShowsEveryDifferingLine) {
    // With no equal line among the 1500 on each side, the shortest difference is all 3000 of them.
    // This is the case in which a method that is cheap for small differences has the most to do.
    std::string text[2], expected;
    for (int side = 0; side < 2; ++side) {
        text[side] = "mervane-dump 1\nschema C:t.v\nC t: first\n";
        for (int i = 0; i < 1500; ++i)
            text[side] +=
                "C t: " + std::string(side == 0 ? "old" : "new") + std::to_string(i) + "\n";
        text[side] += "C t: last\n";
    }
    // All removed lines come before all added ones, since no common line separates them. first and
    // last are not part of the expected text.
    for (int side = 0; side < 2; ++side)
        for (int i = 0; i < 1500; ++i)
            expected +=
                std::string(side == 0 ? "-C t: old" : "+C t: new") + std::to_string(i) + "\n";
    const std::string a = root.dir() + "/a.dump", b = root.dir() + "/b.dump";
    write_file(a, text[0]);
    write_file(b, text[1]);
    EXPECT_EQ(diff_body(ok_status({"diff", a, b}, 1)), expected);
}

// ---------------------------------------------------------------------------
// backup and restore
// ---------------------------------------------------------------------------

// The files of a directory whose names begin with `prefix`.
std::vector<std::string> files_beginning(const std::string &dir, const std::string &prefix) {
    // The order of a directory listing is unspecified and the result is not sorted. That does no
    // harm here, because callers compare it with an empty list.
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix))
            names.push_back(e.path().filename().string());
    return names;
}

// The same changes, made to whatever store the location names.
void change_the_store(const std::function<std::string(const std::vector<std::string> &)> &ok) {
    // The store must already hold dev.set1 and disk.set1. dev is added before dev.set1 is deleted,
    // so the tag never runs empty and the later sets move up. The caller passes in how to run a
    // command, because ok belongs to the fixture and this is a free function.
    ok({"add", "dev", "/dev/sdz", "ro"});
    ok({"delete", "dev.set1"});
    ok({"set", "disk.set1.size", "99"});
    ok({"-P", "add", "lim", "5", "6"});
    ok({"schema", "add", "C", "late.a"});
}

TEST_F(CmdTest, RestoreOfABackupGivesWhatLoadOfTheSameDumpGives) {
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw"});
    ok({"add", "dev", "/dev/sdb", "-"});
    ok({"add", "disk", "d1", "5"});
    ok({"-P", "add", "lim", "1", "9"});
    ok({"options", "add", "dev.set2.mode", "retries", "3"});
    const std::string backup = root.dir() + "/store.backup", dump_file = root.dir() + "/store.dump";
    const std::string dumped = ok({"dump"});
    write_file(dump_file, dumped);
    EXPECT_EQ(ok({"backup", backup}), "");
    // A name with a leading dot next to the target would be a leftover of the writing; none may
    // remain after success.
    EXPECT_EQ(files_beginning(root.dir(), ".store.backup"), std::vector<std::string>{});
    if (store_option_works(store)) {
        EXPECT_EQ(ok({"--store", backup, "dump"}), dumped); // a store of its own
    }
    const auto run_ok = [this](const std::vector<std::string> &args) { return ok(args); };

    change_the_store(run_ok);
    const std::string changed = ok({"dump"});
    // If the changes had no effect, the restore below would have nothing to undo and would prove
    // nothing.
    ASSERT_NE(changed, dumped);
    EXPECT_EQ(ok({"restore", backup}), "");
    const std::string restored = ok({"dump"});
    EXPECT_EQ(ok({"check"}), "no problems found\n");

    // The same changes on the restored store must lead to the same dump as the first time, so the
    // restored store is not just equal to read but also behaves alike when written. They also give
    // the load that follows something to undo.
    change_the_store(run_ok);
    EXPECT_EQ(ok({"dump"}), changed);
    ok({"load", dump_file});
    EXPECT_EQ(ok({"dump"}), restored);
    EXPECT_EQ(restored, dumped);
    // A backup of a store that restore wrote restores the same again.
    ok({"backup", backup});
    // The backup just taken went over the file from the start of the test, so an existing target
    // is replaced. Changing the store again makes sure that the last restore has work to do.
    change_the_store(run_ok);
    ok({"--json", "restore", backup});
    EXPECT_EQ(ok({"dump"}), dumped);
}

TEST_F(CmdTest, RestoreRefusesWhatIsNotAWholeStoreAndBackupRefusesBadTargets) {
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw"});
    const std::string good = root.dir() + "/good.backup";
    ok({"backup", good});
    const std::string image = mervane_test::read_file(good);
    // Everything below cuts or alters this image. The size check guarantees that byte 20 exists
    // and that the copy shortened by 3 bytes still has a full header, so it is refused for its
    // length and not for lacking one.
    ASSERT_GT(image.size(), 200u);
    std::string bad_magic = image;
    // XOR with a value that is not 0 changes the byte whatever it was, so the start can no longer
    // match.
    bad_magic[0] ^= 0x55;
    std::string bad_count = image;
    bad_count[20] = '\x7f'; // parser_len, a big-endian word: far past its area
    const std::string text = root.dir() + "/text", empty = root.dir() + "/empty",
                      cut = root.dir() + "/cut", magic = root.dir() + "/magic",
                      count = root.dir() + "/count";
    // A dump is text for load, not something restore takes. Its two lines are 15 and 11 bytes
    // long, which gives the 26 in the expected message.
    write_file(text, "mervane-dump 1\nC dev: x -\n");
    write_file(empty, "");
    write_file(cut, image.substr(0, image.size() - 3));
    write_file(magic, bad_magic);
    write_file(count, bad_count);
    const std::string fifo = root.dir() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Makes the store differ from the backup that the damaged copies come from. If one of them
    // were restored in part or in whole, the comparison with `before` would show it.
    ok({"add", "dev", "/dev/sdb", "ro"});
    const std::string before = store_bytes();
    const std::string no_change = "; nothing was changed\n";
    const std::string usage = " (usage: mervane backup FILE)\n";
    // clang-format off
    expect_runs({
        {MERVANE_HERE, {"restore", text}, 2, "",
         "mervane: restore: " + text + ": not a whole store (26 bytes, fewer than a header)" + no_change},
        {MERVANE_HERE, {"restore", empty}, 2, "",
         "mervane: restore: " + empty + ": not a whole store (0 bytes, fewer than a header)" + no_change},
        {MERVANE_HERE, {"restore", cut}, 2, "",
         "mervane: restore: " + cut + ": not a whole store (cut short: " +
         std::to_string(image.size() - 3) + " bytes, its header counts " +
         std::to_string(image.size()) + ")" + no_change},
        {MERVANE_HERE, {"restore", magic}, 2, "",
         "mervane: restore: " + magic + ": not a whole store (no store header (bad magic))" + no_change},
        {MERVANE_HERE, {"restore", count}, 2, "",
         "mervane: restore: " + count + ": not a whole store (a damaged header (parser_len out of "
         "range))" + no_change},
        {MERVANE_HERE, {"restore", root.dir()}, 2, "",
         "mervane: restore: " + root.dir() + ": not a whole store (not a regular file)" + no_change},
        // A FIFO with no writer is refused, not waited on.
        {MERVANE_HERE, {"restore", fifo}, 2, "",
         "mervane: restore: " + fifo + ": not a whole store (not a regular file)" + no_change},
        {MERVANE_HERE, {"restore", root.dir() + "/missing"}, 3, "",
         "mervane: restore: " + root.dir() + "/missing: No such file or directory\n"},
        {MERVANE_HERE, {"restore"}, 2, "",
         "mervane: restore: missing FILE (usage: mervane restore FILE)\n"},
        {MERVANE_HERE, {"backup", store}, 2, "",
         "mervane: backup: " + store + ": is the store itself" + usage},
        {MERVANE_HERE, {"backup", root.dir()}, 2, "",
         "mervane: backup: " + root.dir() + ": names a directory" + usage},
        {MERVANE_HERE, {"backup", "-"}, 2, "",
         "mervane: backup: FILE names a file to write the backup to" + usage},
        {MERVANE_HERE, {"backup", root.dir() + "/no/such"}, 3, "",
         "mervane: backup: " + root.dir() + "/no/such: No such file or directory\n"},
    });
    // clang-format on
    expect_store_unchanged(before);
    EXPECT_EQ(mervane_test::read_file(good), image); // refused targets leave files alone
    // An empty store has nothing that could be copied. The target is the existing good backup on
    // purpose: the refusal must not replace it and must leave no partial file beside it, as the
    // two checks at the end confirm.
    ASSERT_EQ(::truncate(store.c_str(), 0), 0);
    expect_runs({{MERVANE_HERE,
                  {"backup", good},
                  3,
                  "",
                  "mervane: backup: the store is empty: there is nothing to back up\n"}});
    EXPECT_EQ(mervane_test::read_file(good), image);
    EXPECT_EQ(files_beginning(root.dir(), ".good.backup"), std::vector<std::string>{});
}

// A loop device over a file of the test root, for a store on a block
// device (root and a free loop device needed, else none).
class loop_device {
  public:
    // A constructor cannot report a skip to the test, so each way of failing leaves path_ empty
    // and the test asks for that.
    explicit loop_device(const std::string &backing) {
        if (::geteuid() != 0)
            return;
        write_file(backing, "");
        // 5 << 20 is 5242880 bytes, enough for the device image of 0x42404C, or 4341836, bytes.
        // truncate just sets the length, so the file takes up little real space.
        if (::truncate(backing.c_str(), 5 << 20) != 0)
            return;
        const std::string command = "losetup -f --show '" + backing + "' 2>/dev/null";
        // losetup picks a free device and prints its name on one line, which is cut at the
        // newline. The status is known after pclose, so a name that was read is dropped again when
        // the command failed.
        if (FILE *p = ::popen(command.c_str(), "r")) {
            char buf[256] = {};
            if (std::fgets(buf, sizeof buf, p) != nullptr)
                path_ = std::string(buf, std::strcspn(buf, "\n"));
            if (::pclose(p) != 0)
                path_.clear();
        }
    }
    // The device is a local of the test body, so it is detached before the fixture and the test
    // root with the backing file go away.
    ~loop_device() {
        if (!path_.empty())
            std::system(("losetup -d '" + path_ + "' 2>/dev/null").c_str());
    }
    // A copy would detach the same device a second time, when its number may already belong to
    // someone else.
    loop_device(const loop_device &) = delete;
    loop_device &operator=(const loop_device &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// A backup of a device store restores into a file store and back, and
// each step gives what a load of the same dump gives.
TEST_F(CmdTest, BackupAndRestoreMoveAStoreBetweenADeviceAndAFile) {
    const loop_device loop(root.dir() + "/disk.img");
    if (loop.path().empty())
        GTEST_SKIP() << "no loop device (needs root and losetup)";
    // From here the commands without --store work on whatever the location names. The test
    // switches it between device and file, so the line that last set it decides which store a
    // command changes.
    root.set_location(loop.path());
    ok({"init"});
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw"});
    ok({"-P", "add", "lim", "1", "9"});
    const std::string dumped = ok({"dump"});
    const std::string from_device = root.dir() + "/device.backup";
    ok({"backup", from_device});
    struct stat st {};
    ASSERT_EQ(::stat(from_device.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x42404C); // the device's whole image
    // A backup holds all that the store holds, so it must be readable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ok_status({"diff", from_device}, 0), "");

    // Into the file store, then changed there and backed up.
    root.set_location(store);
    ok({"restore", from_device});
    EXPECT_EQ(ok({"dump"}), dumped);
    ok({"add", "disk", "d1", "5"});
    const std::string changed = ok({"dump"});
    const std::string from_file = root.dir() + "/file.backup";
    ok({"backup", from_file});

    // Back onto the device, after a foreign change there.
    root.set_location(loop.path());
    // The device still holds the state from before the file store was changed. Altering one more
    // value there shows that the restore replaces what it finds and does not merge.
    ok({"set", "dev.set1.mode", "ro"});
    ok({"restore", from_file});
    EXPECT_EQ(ok({"dump"}), changed);
    EXPECT_EQ(ok({"check"}), "no problems found\n");
    // The same as a load of the dump gives on the device.
    const std::string dump_file = root.dir() + "/changed.dump";
    write_file(dump_file, changed);
    // Makes the device differ from the dump again; otherwise the load would meet a store that
    // already has the expected contents.
    ok({"set", "dev.set1.mode", "ro"});
    ok({"load", dump_file});
    EXPECT_EQ(ok({"dump"}), changed);
    EXPECT_EQ(ok_status({"diff", from_file}, 0), "");
}

// Backups taken while another process commits one entry after another:
// each is a whole store that holds the first k entries, for some k.
TEST_F(CmdTest, BackupsTakenWhileAnotherProcessCommitsAreEachConsistent) {
    if (!store_option_works(store))
        GTEST_SKIP() << "needs --store (a mount namespace) to read the backups";
    ok({"schema", "add", "C", "seq.n.pad"});
    // Made before the fork, so that the parent and the writer share it.
    mervane_test::Signal first_commit;
    const pid_t writer = ::fork();
    if (writer == 0) {
        // The writer uses the library directly and not the command, which makes its commits follow
        // each other quickly. It leaves through _exit on all paths, so the child never runs the
        // test framework's or the fixture's clean-up. Statuses 1, 2 and 3 tell a failed lock, a
        // failed put or commit and a failed open apart.
        cfg_handle *h = cfg_open(nullptr);
        // 900 bytes of padding make the final store about 360000 bytes for 400 entries, so that a
        // copy of it takes noticeable work and a torn one would be visible.
        const std::string pad(900, 'p');
        for (int i = 1; h != nullptr && i <= 400; ++i) {
            // The lock is taken and given back for each entry. Holding it across the loop would
            // keep the backups out until the writer had finished.
            if (cfg_lock(h, CFG_LOCK_WRITE) != 1)
                ::_exit(1);
            const std::string value = "v" + std::to_string(i) + " " + pad;
            if (cfg_put_cstring(h, "seq", value.c_str(), -1) != 1 || cfg_commit(h) != 1)
                ::_exit(2);
            cfg_unlock(h);
            if (i == 1)
                first_commit.post();
        }
        ::_exit(h != nullptr ? 0 : 3);
    }
    ASSERT_GT(writer, 0);
    // Starts the backups once the first entry is committed, so that they overlap the writer's run
    // and not its start-up.
    ASSERT_EQ(first_commit.wait(60000), '!');
    std::vector<std::string> backups;
    for (int i = 0; i < 8; ++i) {
        backups.push_back(root.dir() + "/b" + std::to_string(i));
        // (A wait of over a second for the writer's lock is told on stderr.)
        const run_result r = run_mervane({"backup", backups.back()});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_TRUE(r.err.empty() ||
                    r.err.starts_with("mervane: backup: waiting for the write lock"))
            << r;
    }
    // Status 0 means that all 400 entries were committed while the backups were being taken. The
    // files are examined after that, so checking them does not slow the writer down.
    EXPECT_EQ(mervane_test::wait_child(writer, 120), 0);
    int distinct = 0;
    size_t last = 0;
    for (const auto &b : backups) {
        SCOPED_TRACE(b);
        EXPECT_EQ(ok({"--store", b, "check"}), "no problems found\n");
        // The entries are v1..vk in order, nothing torn or missing (k is 0
        // for a backup taken before the first commit).
        size_t k = 0;
        std::string expected;
        const std::string all = ok({"--store", b, "list"});
        for (size_t at = 0; at < all.size(); at = all.find('\n', at) + 1) {
            ++k;
            // The number is derived from the line's position, so a gap, a repeat or a swap breaks
            // the match. The third line must start with "seq.set3: v3 ".
            expected = "seq.set" + std::to_string(k) + ": v" + std::to_string(k) + " ";
            EXPECT_EQ(all.compare(at, expected.size(), expected), 0) << all.substr(at, 40);
        }
        // The backups were taken one after another and the writer just adds, so a later one cannot
        // hold fewer entries. Equal numbers are allowed, since the writer may not have committed
        // in between.
        EXPECT_GE(k, last);
        if (k != last)
            ++distinct;
        last = k;
        if (k > 0) {
            EXPECT_EQ(ok({"--store", b, "get", "seq.set1.n"}), "v1\n");
        }
    }
    // The final state restores as well.
    ok({"restore", backups.back()});
    EXPECT_EQ(ok({"check"}), "no problems found\n");
    // Printed and not asserted: how many different states the backups catch depends on how the
    // system schedules the two processes.
    std::cout << "backups with distinct contents: " << distinct << " of " << backups.size() << "\n";
}

// ---------------------------------------------------------------------------
// holder on overlayfs
// ---------------------------------------------------------------------------

// clang-format off
TEST(LockIdentityTest, MountinfoAndOverlayOptionsAreReadAsTheKernelWritesThem) {
    // Field 4 is the root inside the file system, field 5 the mount point; a "-" ends a variable
    // number of optional fields, and type, source and super options follow it. The kernel writes a
    // blank in a path as the octal \040, which must be decoded before the path can be used.
    const std::string mountinfo =
        "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
        "96 22 0:52 / /var/lib/c\\040one/merged rw,relatime - overlay overlay "
        "rw,lowerdir=/l1:/l\\\\:2,upperdir=/u\\,p,workdir=/w\n"
        "97 22 0:53 /sub /mnt rw shared:5 master:2 - overlay none rw,upperdir=/up,lowerdir=/lo\n"
        "98 22 0:54 / /short rw - tmpfs\n";
    const auto root = mervane::cmd::find_mount(mountinfo, 22);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->mount_point, "/");
    EXPECT_EQ(root->fstype, "ext4");
    const auto merged = mervane::cmd::find_mount(mountinfo, 96);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->mount_point, "/var/lib/c one/merged");
    EXPECT_EQ(merged->fstype, "overlay");
    EXPECT_EQ(merged->root, "/");
    const auto sub = mervane::cmd::find_mount(mountinfo, 97); // optional fields before "-"
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->root, "/sub");
    EXPECT_EQ(sub->super_options, "rw,upperdir=/up,lowerdir=/lo");
    EXPECT_FALSE(mervane::cmd::find_mount(mountinfo, 98)); // cut short
    EXPECT_FALSE(mervane::cmd::find_mount(mountinfo, 9));
    EXPECT_FALSE(mervane::cmd::find_mount(mountinfo, 2)); // "2" is no prefix match of "22"

    struct layers_case {
        mervane_test::source_site at;
        std::string options;
        std::vector<std::string> layers;
    };
    // The expected order is the upper layer first and then the lower ones as listed, wherever
    // upperdir stands in the options. A colon separates lower layers unless it is escaped: /l1:/l2
    // gives two, while /l\:2 is the single layer "/l:2". Options that name no layers give an empty
    // list.
    const layers_case cases[] = {
        {MERVANE_HERE, "rw,lowerdir=/l1:/l2,upperdir=/u,workdir=/w", {"/u", "/l1", "/l2"}},
        {MERVANE_HERE, "rw,upperdir=/u,lowerdir=/l", {"/u", "/l"}},
        {MERVANE_HERE, "ro,lowerdir=/a:/b", {"/a", "/b"}},                  // no upper layer
        {MERVANE_HERE, "rw,lowerdir=/l\\:2,upperdir=/u\\,p", {"/u,p", "/l:2"}}, // escapes
        {MERVANE_HERE, "rw,xino=off", {}},
        {MERVANE_HERE, "", {}},
    };
    for (const auto &c : cases)
        mervane_test::expect_at(c.at, c.options,
                                ::testing::AssertionResult(mervane::cmd::overlay_layers(c.options) ==
                                                           c.layers)
                                    << ::testing::PrintToString(mervane::cmd::overlay_layers(c.options)));
}
// clang-format on

// A store on an overlay mount of the test's own (in a mount namespace of
// the test process, which its children share).
class OverlayStoreTest : public CmdTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to mount an overlay";
        // A new namespace starts with the old one's mount propagation. Making everything private,
        // recursively, before mounting keeps the overlay from appearing on the host.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "needs a mount namespace";
        for (const char *dir : {"/lower", "/upper", "/work", "/merged"})
            ASSERT_EQ(::mkdir((root.dir() + dir).c_str(), 0755), 0) << dir;
        // The work directory has to be on the same file system as the upper one, which both being
        // under the test root provides.
        const std::string options = "lowerdir=" + root.dir() + "/lower,upperdir=" + root.dir() +
                                    "/upper,workdir=" + root.dir() + "/work";
        if (::mount("overlay", (root.dir() + "/merged").c_str(), "overlay", 0, options.c_str()) !=
            0)
            GTEST_SKIP() << "cannot mount an overlay here: " << std::strerror(errno);
        // The store starts in the lower layer, as a container's image holds it.
        store = root.dir() + "/merged/store";
        ok({"--store", root.dir() + "/lower/store", "init"});
        root.set_location(store);
        mounted_ = true;
    }
    void TearDown() override {
        // TearDown also runs when SetUp has skipped, hence the flag. The detaching unmount takes
        // the overlay out of the tree even if something still has a file open in it.
        if (mounted_)
            ::umount2((root.dir() + "/merged").c_str(), MNT_DETACH);
    }

  private:
    bool mounted_ = false;
};

TEST_F(OverlayStoreTest, HolderListsTheHolderAndTheWaitersOfAStoreInAnOverlay) {
    declare_schema();
    struct stat st {};
    // The declarations were the first writes through the overlay, so the store must now have a
    // copy in the upper layer. The test is about that state and stops if it was not reached.
    ASSERT_EQ(::stat((root.dir() + "/upper/store").c_str(), &st), 0) << "not copied up";
    // Both modes are tried because a read lock also keeps the writer below waiting, and holder
    // must name the mode correctly.
    for (const int mode : {CFG_LOCK_WRITE, CFG_LOCK_READ}) {
        SCOPED_TRACE(mode == CFG_LOCK_WRITE ? "write" : "read");
        mervane_test::lock_holder holder(mode);
        ASSERT_TRUE(holder.locked());
        run_result waiting;
        // The waiting command runs beside the polling. `waiting` is written by the thread and read
        // after the join.
        std::thread writer([&] { waiting = run_mervane({"--wait", "3", "add", "dev", "x"}); });
        std::string shown;
        // The waiter shows once it has asked the kernel for the lock.
        for (int i = 0; i < 50 && shown.find(" waits for ") == std::string::npos; ++i) {
            // At most 50 sleeps of 50 ms, 2.5 s in all, which is less than the 3 s the waiter
            // stays in the queue. The loop ends as soon as it is listed, and the JSON is asked for
            // before the join, while it should still be waiting.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            shown = ok({"holder"});
        }
        const run_result json = mervane({"--json", "holder"});
        writer.join();
        // Status 4 shows that the command gave up for want of the lock, so it really was waiting
        // while holder was asked.
        EXPECT_EQ(waiting.status, 4) << waiting;
        const std::string held = std::string(mode == CFG_LOCK_WRITE ? "write" : "read") +
                                 " lock held by process " + std::to_string(holder.pid()) +
                                 " (dumper)\n";
        EXPECT_TRUE(shown.starts_with(held)) << shown;
        // The waiter's process number is not known here, so the search begins at the bracket after
        // its name.
        EXPECT_NE(shown.find(") waits for the write lock\n"), std::string::npos) << shown;
        EXPECT_NE(json.out.find("\"waiters\":[{\"pid\":"), std::string::npos) << json;
    }
}

mervane::cmd::file_identity identity_of(const struct stat &st, bool any_device = false) {
    return {::major(st.st_dev), ::minor(st.st_dev), static_cast<unsigned long long>(st.st_ino),
            any_device};
}

// Where the kernel names the layers' files (before 4.19), the store is
// named under its upper file once copied up, and under the lower file
// before; its own identity comes first either way.
TEST_F(OverlayStoreTest, AnOverlayFileIsNamedUnderItsLayersWhereTheKernelNamesThem) {
    const std::string lower = root.dir() + "/lower/store", upper = root.dir() + "/upper/store";
    struct stat merged_st {
    }, lower_st{}, upper_st{};
    {
        // Opening for reading leaves the file in the lower layer. SetUp made the store there and
        // this test has written nothing, so the upper layer has no copy yet and just two
        // identities are expected.
        const int fd = ::open(store.c_str(), O_RDONLY | O_CLOEXEC); // not copied up
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fstat(fd, &merged_st), 0);
        ASSERT_EQ(::stat(lower.c_str(), &lower_st), 0);
        using V = std::vector<mervane::cmd::file_identity>;
        EXPECT_EQ(mervane::cmd::lock_identities(fd, true),
                  (V{identity_of(merged_st), identity_of(lower_st)}));
        // With false the layers are left out and the file has its own identity alone.
        EXPECT_EQ(mervane::cmd::lock_identities(fd, false), V{identity_of(merged_st)});
        ::close(fd);
    }
    // The open for writing alone causes the copy, even though nothing is written. The lower file
    // stays as it was, so lower_st from above can still be used.
    const int fd = ::open(store.c_str(), O_RDWR | O_CLOEXEC); // copies it up
    ASSERT_GE(fd, 0);
    // Read again, because what the merged file reports may differ once it has been copied up.
    ASSERT_EQ(::fstat(fd, &merged_st), 0);
    ASSERT_EQ(::stat(upper.c_str(), &upper_st), 0);
    using V = std::vector<mervane::cmd::file_identity>;
    EXPECT_EQ(mervane::cmd::lock_identities(fd, true),
              (V{identity_of(merged_st), identity_of(upper_st), identity_of(lower_st)}));
    ::close(fd);
    // A file elsewhere is named under its own identity only.
    const int plain = ::open(root.location_file().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(plain, 0);
    struct stat plain_st {};
    ASSERT_EQ(::fstat(plain, &plain_st), 0);
    EXPECT_EQ(mervane::cmd::lock_identities(plain, true), V{identity_of(plain_st)});
    ::close(plain);
}

// Runs the test build of tarvold with args; its status and what it wrote.
run_result run_tarvold(const std::vector<std::string> &args, const std::string &dir) {
    run_result r;
    r.command = "tarvold";
    std::string line = TARVOLD_CMD;
    for (const auto &a : args) {
        // The single quotes hand blanks, newlines and control bytes to the program unchanged,
        // which the test of stray arguments needs. An argument must not contain a single quote
        // itself.
        line += " '" + a + "'";
        r.command += " " + a;
    }
    line += " >" + dir + "/tarvold.out 2>" + dir + "/tarvold.err </dev/null";
    const int status = std::system(line.c_str());
    // An end other than a normal exit gives -1, a status that no caller expects.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The two files have fixed names, so runs in the same directory must not overlap; they are
    // read here before a next run can overwrite them.
    r.out = mervane_test::read_file(dir + "/tarvold.out");
    r.err = mervane_test::read_file(dir + "/tarvold.err");
    return r;
}

TEST_F(CmdTest, TarvoldTellsItsVersionAndUsage) {
    // The newline is kept this time, so "mervane 1.2\n" gives "1.2\n" and the comparison below
    // requires both programs to report the same version.
    const std::string version = ok({"--version"}).substr(8);
    const run_result v = run_tarvold({"--version"}, root.dir());
    mervane_test::mismatches m;
    m.eq("status", v.status, 0)
        .eq("standard output", v.out, "tarvold " + version)
        .eq("standard error", v.err, "");
    EXPECT_TRUE(m.result()) << v;
    const run_result h = run_tarvold({"--help"}, root.dir());
    EXPECT_EQ(h.status, 0) << h;
    EXPECT_TRUE(h.out.starts_with("Usage: tarvold [-f] | --help | --version\n")) << h;
    EXPECT_NE(h.out.find("\n  --version  show the version and exit\n"), std::string::npos) << h;
    const run_result bad = run_tarvold({"--verison"}, root.dir());
    EXPECT_EQ(bad.status, 2) << bad;
    EXPECT_TRUE(bad.err.starts_with("tarvold: unknown option --verison\n")) << bad;
    EXPECT_EQ(bad.out, "") << bad;
}

// --help and --version that cannot write their text fail with 1 and say why,
// as mervane does, instead of a status that tells a script it got the text.
TEST_F(CmdTest, TarvoldFailsWhenItsTextCannotBeWritten) {
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "needs /dev/full";
    for (const char *option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        const std::string err = root.dir() + "/tarvold.err";
        // Does not go through run_tarvold, because standard output must lead to /dev/full, where
        // writes fail with ENOSPC. A program that writes through a buffer may learn of this as
        // late as the flush at its end, so it has to check there too.
        const int status = std::system(
            (std::string(TARVOLD_CMD) + " " + option + " >/dev/full 2>" + err + " </dev/null")
                .c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        // The reason is taken from strerror and not spelled out, since its wording belongs to the
        // C library.
        EXPECT_EQ(mervane_test::read_file(err),
                  std::string("tarvold: standard output: ") + std::strerror(ENOSPC) + "\n");
    }
}

// A stray argument is shown with its control bytes escaped, as mervane shows
// values: none of them reaches the terminal raw.
TEST_F(CmdTest, TarvoldShowsAStrayArgumentEscaped) {
    // Newline has a short form and the other control bytes become \x with two capital hex digits,
    // as 0x1B gives \x1B. A backslash is doubled, so an argument that really contains the four
    // characters \x1B cannot be mistaken for an escaped byte.
    struct row {
        std::string arg, shown;
    };
    // clang-format off
    const std::vector<row> rows{
        {"extra",                 "extra"},
        {"a\x1b[31mb",            "a\\x1B[31mb"},
        {"two\nlines",            "two\\nlines"},
        {"tab\there\x7f",         "tab\\x09here\\x7F"},
        {"back\\slash\r",         "back\\\\slash\\x0D"},
    };
    // clang-format on
    for (const row &r : rows) {
        const run_result bad = run_tarvold({r.arg}, root.dir());
        EXPECT_EQ(bad.status, 2) << bad;
        // The usage must follow directly on the next line. With the argument that contains a
        // newline this also shows that the message stays on one line.
        EXPECT_TRUE(bad.err.starts_with("tarvold: unknown option " + r.shown + "\nUsage: ")) << bad;
        EXPECT_EQ(bad.out, "") << bad;
    }
}

} // namespace
} // namespace cmd_test
