// End-to-end tests of what a new user and a script meet: exit statuses as
// the README gives them, the first steps on a fresh host, the help and
// version texts, and the JSON of every subcommand.
#include "cmd_support.h"

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cmd_test {
namespace {

using mervane_test::write_file;

// One command line and everything it should give.
struct expected_run {
    mervane_test::source_site at;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::string input = "";
};

::testing::AssertionResult gave(const run_result &r, const expected_run &e) {
    mervane_test::mismatches m;
    m.eq("status", r.status, e.status)
        .eq("standard output", r.out, e.out)
        .eq("standard error", r.err, e.err)
        .context(::testing::PrintToString(r));
    return m.result();
}

// Runs each in turn; a run that gives anything else fails once, at its row.
void expect_runs(const std::vector<expected_run> &runs) {
    for (const auto &e : runs) {
        const run_result r = run_mervane(e.args, e.input);
        mervane_test::expect_at(e.at, r.command, gave(r, e));
    }
}

const std::string NO_LEADING_DASH = " (a value that begins with '-' goes after --)";

// clang-format off
TEST_F(CmdTest, ExitStatusesAreTheOnesTheReadmeGives) {
    declare_schema();
    ok({"add", "dev", "/dev/sda", "rw"});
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
         "mervane: list: unknown option --jsn" + NO_LEADING_DASH + " (usage: mervane list [TAG])\n"},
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
    expect_store_unchanged(before);
}
// clang-format on

TEST_F(CmdTest, AFreshHostIsToldTheFirstTwoSteps) {
    ASSERT_EQ(::unlink(root.location_file().c_str()), 0);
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
    if (at == std::string::npos)
        return columns;
    at += heading.size() + 1;
    while (at < help.size() && help.compare(at, 2, "  ") == 0) {
        const size_t end = help.find('\n', at);
        const std::string line = help.substr(at, end - at);
        const size_t gap = line.find("  ", 2);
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
        ASSERT_GT(columns.size(), 5u) << help;
        for (const size_t c : columns)
            EXPECT_EQ(c, columns.front()) << help;
    }
    EXPECT_NE(help.find("\n  lease init|join|leave|status  the cluster lease"), std::string::npos)
        << help;
}

TEST_F(CmdTest, JsonVersionAndHelpAreObjects) {
    const std::string text = ok({"--version"});
    ASSERT_TRUE(text.starts_with("mervane ")) << text;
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
    EXPECT_EQ(overview, ok({"--json", "help"}));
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
    const std::string dump_file = root.dir() + "/store.dump";
    write_file(dump_file, ok({"dump"}));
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
    expect_runs({
        {MERVANE_HERE, {"--json", "check"}, 1,
         "{\"store\":\"" + store + "\",\"empty\":false,\"problems\":[{\"place\":\"header\","
         "\"problem\":\"the store holds 10 bytes, fewer than the 76 of a header\"}]}\n", ""},
    });
    ASSERT_EQ(::truncate(store.c_str(), 0), 0);
    expect_runs({
        {MERVANE_HERE, {"--json", "check"}, 0,
         "{\"store\":\"" + store + "\",\"empty\":true,\"problems\":[]}\n", ""},
        {MERVANE_HERE, {"--json", "schema"}, 0, "{\"declarations\":[]}\n", ""},
    });
}
// clang-format on

// Runs the test build of tarvold with args; its status and what it wrote.
run_result run_tarvold(const std::vector<std::string> &args, const std::string &dir) {
    run_result r;
    r.command = "tarvold";
    std::string line = TARVOLD_CMD;
    for (const auto &a : args) {
        line += " '" + a + "'";
        r.command += " " + a;
    }
    line += " >" + dir + "/tarvold.out 2>" + dir + "/tarvold.err </dev/null";
    const int status = std::system(line.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = mervane_test::read_file(dir + "/tarvold.out");
    r.err = mervane_test::read_file(dir + "/tarvold.err");
    return r;
}

TEST_F(CmdTest, TarvoldTellsItsVersionAndUsage) {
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

} // namespace
} // namespace cmd_test
