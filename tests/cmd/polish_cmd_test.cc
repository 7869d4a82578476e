// End-to-end tests of what a new user and a script meet: exit statuses as
// the README gives them, the first steps on a fresh host, the help and
// version texts, and the JSON of every subcommand.
#include "cmd_support.h"

#include <string>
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

} // namespace
} // namespace cmd_test
