// End-to-end tests of `mervane watch` against a second process that
// commits faster than a watcher looks: every line says how many commits it
// covers, and together the lines account for every commit.
#include "cmd_support.h"
#include "store_medium.h"

#include <algorithm>
#include <atomic>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace cmd_test {
namespace {

// The number of the store's last commit, as info reports the two copies'.
long last_commit_number() {
    const std::string info = run_mervane({"--json", "info"}).out;
    std::smatch m;
    if (!std::regex_search(info, m, std::regex("\"seq_a\":(\\d+),\"seq_b\":(\\d+)")))
        return -1;
    return std::max(std::stol(m[1]), std::stol(m[2]));
}

// A child that makes `commits` commits in a row, each changing one field.
int commit_fast(int commits) {
    return mervane_test::run_in_child([commits] {
        cfg_handle *h = cfg_open(nullptr);
        if (h == nullptr)
            return 1;
        for (int i = 0; i < commits; ++i) {
            if (cfg_lock(h, CFG_LOCK_WRITE) != 1 ||
                cfg_put_cstring(h, "dev.set1.mode", i % 2 != 0 ? "ro" : "rw", -1) != 1 ||
                cfg_commit(h) != 1)
                return 2;
            cfg_unlock(h);
        }
        cfg_close(h);
        return 0;
    });
}

// One line of a watch: the number of the last commit it shows and how many
// commits it covers.
struct watch_line {
    long seq;
    long commits;
};

// Checks that the lines follow each other without a gap and account for
// every commit from the watcher's first look (at `first` or, when it
// started late, after it) up to `last`.
::testing::AssertionResult cover_every_commit(const std::vector<watch_line> &lines, long first,
                                              long last, const std::string &output) {
    mervane_test::mismatches m;
    if (lines.empty())
        return ::testing::AssertionFailure() << "no line: " << output;
    const long start = lines.front().seq - lines.front().commits;
    m.that("the watcher's first look before the commits it reports", start >= first);
    long seq = start;
    long sum = 0;
    for (const watch_line &l : lines) {
        m.eq("line's first commit", l.seq - l.commits + 1, seq + 1);
        m.that("a line covers at least one commit", l.commits >= 1);
        seq = l.seq;
        sum += l.commits;
    }
    m.eq("last commit shown", seq, last).eq("commits covered", sum, last - start).context(output);
    return m.result();
}

std::vector<watch_line> lines_matching(const std::string &output, const std::regex &line) {
    std::vector<watch_line> lines;
    std::istringstream in(output);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line))
            lines.push_back({std::stol(m[1]), std::stol(m[2])});
        else
            lines.push_back({-1, -1}); // a line of another form: fails the checks
    }
    return lines;
}

// Three watchers (text, JSON, a key) while a child commits 200 times; they
// run until `grace_ms` after the last commit (a device is looked at once a
// second), however long the commits take.
void expect_watch_lines_to_count_every_commit(int grace_ms) {
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"init", "--force"},
                                               {"schema", "add", "C", "dev.path.mode.cnode"},
                                               {"add", "dev", "a", "rw"}}) {
        const run_result r = run_mervane(args);
        ASSERT_EQ(r.status, 0) << r;
    }
    const long first = last_commit_number();
    ASSERT_GT(first, 0);
    constexpr int commits = 200;
    // Each watch runs until the test's bound ends it (status -1).
    run_result text, json, key;
    std::atomic<bool> committed{false};
    const auto watch = [&](const std::vector<std::string> &args) {
        return run_mervane_until(&committed, grace_ms, 0, 0, args, "", 120);
    };
    std::thread t1([&] { text = watch({"watch"}); });
    std::thread t2([&] { json = watch({"--json", "watch"}); });
    std::thread t3([&] { key = watch({"--json", "watch", "dev.set1.mode"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(commit_fast(commits), 0);
    committed = true;
    t1.join();
    t2.join();
    t3.join();
    ASSERT_EQ(last_commit_number(), first + commits);

    const std::regex text_line(
        R"re(commit \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(seq (\d+), (\d+) commits?\))re");
    const std::regex json_line(R"re(\{"commit":"[^"]+","seq":(\d+),"commits":(\d+)\})re");
    const long last = first + commits;
    EXPECT_TRUE(cover_every_commit(lines_matching(text.out, text_line), first, last, text.out));
    EXPECT_TRUE(cover_every_commit(lines_matching(json.out, json_line), first, last, json.out));
    // The field alternates rw, ro, ...: the last commit (199) leaves ro,
    // which the last line shows; a key's line counts the commits since the
    // look before it, and the lines' numbers only grow.
    const std::regex key_line(
        R"re(\{"key":"dev\.set1\.mode","value":"(?:rw|ro)","seq":(\d+),"commits":(\d+)\})re");
    const auto key_lines = lines_matching(key.out, key_line);
    ASSERT_FALSE(key_lines.empty()) << key;
    EXPECT_TRUE(
        key.out.ends_with("\"value\":\"ro\",\"seq\":" + std::to_string(key_lines.back().seq) +
                          ",\"commits\":" + std::to_string(key_lines.back().commits) + "}\n"))
        << key;
    long seq = first;
    for (const watch_line &l : key_lines) {
        EXPECT_GE(l.commits, 1) << key;
        EXPECT_GE(l.seq - l.commits, seq) << key;
        EXPECT_LE(l.seq, last) << key;
        seq = l.seq;
    }
    // A watcher's look may wait more than a second for the writer's lock on
    // a loaded machine; it says so, and nothing else goes to stderr.
    const std::regex waiting_notice(R"re(mervane: watch: waiting for [^\n]*\n)re");
    EXPECT_EQ(std::regex_replace(text.err + json.err + key.err, waiting_notice, ""), "");
}

TEST_F(CmdTest, WatchLinesCountTheCommitsTheyCoverWhenAWriterCommitsFast) {
    expect_watch_lines_to_count_every_commit(1500);
}

TEST_F(CmdTest, WatchLinesOfADeviceCountTheCommitsTheyCover) {
    const store_medium medium(root, store, true);
    if (!medium.usable())
        GTEST_SKIP() << "no loop device (needs root and losetup)";
    expect_watch_lines_to_count_every_commit(2500);
}

// A store initialised again starts its numbers again: the count is unknown
// then, and the line says so instead of a count.
TEST_F(CmdTest, WatchSaysWhenTheCommitNumbersStartAgain) {
    declare_schema();
    for (int i = 0; i < 5; ++i)
        ok({"add", "dev", "a", "rw"});
    run_result text, json;
    std::thread t1([&] { text = run_mervane({"watch"}, "", 3); });
    std::thread t2([&] { json = run_mervane({"--json", "watch"}, "", 3); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ok({"init", "--force"});
    t1.join();
    t2.join();
    EXPECT_TRUE(std::regex_match(
        text.out, std::regex(R"re(commit [^(]+ UTC \(seq \d+, the numbers started again\)\n)re")))
        << text;
    EXPECT_TRUE(std::regex_match(
        json.out, std::regex(R"re(\{"commit":"[^"]+","seq":\d+,"commits":null\}\n)re")))
        << json;
}

} // namespace
} // namespace cmd_test
