// End-to-end tests of `mervane batch`: a batch does exactly what its lines
// do one by one, on a store file and on a block device.
#include "cmd_support.h"
#include "store_medium.h"

#include <cstring>
#include <atomic>
#include <fcntl.h>
#include <sstream>
#include <climits>
#include <csignal>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <elf.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace cmd_test {
namespace {

using mervane_test::read_file;
using mervane_test::write_file;

// The words of a script line, as the batch splits them.
std::vector<std::string> line_words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    return w;
}

// What a run of a script left: the statuses, the output and the dump.
struct outcome {
    int status = 0;
    std::string out, err, dump;
};

// The lines one by one, each its own mervane, up to the first that fails.
outcome one_by_one(const std::string &script, size_t &failed_line, std::string &failed_name) {
    outcome o;
    std::istringstream in(script);
    size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const auto words = line_words(line);
        if (words.empty() || words[0].starts_with("#"))
            continue;
        const run_result r = run_mervane(words);
        o.out += r.out;
        o.err += r.err;
        if (r.status != 0) {
            o.status = r.status;
            failed_line = number;
            failed_name = r.err;
            break;
        }
    }
    o.dump = run_mervane({"dump"}).out;
    return o;
}

outcome as_batch(const std::string &script) {
    const run_result r = run_mervane({"batch", "-"}, script);
    return {r.status, r.out, r.err, run_mervane({"dump"}).out};
}

struct script_case {
    mervane_test::source_site at;
    std::string script;
};

// The store every script starts from: tags of which one is a prefix of
// another, node-bound entries, a tag without a node field, two P entries.
void make_start_store() {
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"init", "--force"},
             {"schema", "add", "C", "vol.name.dg.cnode"},
             {"schema", "add", "C", "volume.size.opts"},
             {"schema", "add", "P", "lim.low.high.cnode"},
             {"schema", "add", "C", "disk.name.size"},
             {"add", "disk", "d1", "1"},
             {"add", "vol", "a", "-"},
             {"add", "vol", "b", "-"},
             {"--node", "n2", "add", "vol", "c", "-"},
             {"add", "volume", "9", "-"},
             {"-P", "add", "lim", "1", "2"},
             {"--node", "n2", "-P", "add", "lim", "3", "4"},
         }) {
        const run_result r = run_mervane(args);
        ASSERT_EQ(r.status, 0) << r;
    }
}

// clang-format off
const std::vector<script_case> scripts = {
    // Each change after which a later line used to continue from where
    // the earlier one left the handle's cursor.
    {MERVANE_HERE, "add vol d -\noptions add vol.set1.dg k v\n"},
    {MERVANE_HERE, "add vol d -\noptions add vol.set4.dg k v\n"},
    {MERVANE_HERE, "--node n1 add vol d -\noptions add vol.set1.dg k v\n"},
    {MERVANE_HERE, "--node n2 add vol d -\n--node n2 options add vol.set1.dg k v\n"},
    {MERVANE_HERE, "-P set lim.low 7\noptions add vol.set1.dg k v\n"},
    {MERVANE_HERE, "-P set lim.set2.low 7\noptions add vol.set1.dg k v\nset vol.set2.dg x\n"},
    {MERVANE_HERE, "-P set lim.set2 5 6\n-P set lim.high 8\n"},
    {MERVANE_HERE, "options add vol.set1.dg k v\noptions add vol.set1.dg k2 v2\n"},
    {MERVANE_HERE, "options add vol.set2.dg k v\noptions add vol.set1.dg k2 v2\n"
                   "options add vol.set3.dg k3 v3\n"},
    {MERVANE_HERE, "-P delete lim.set1\noptions add vol.set2.dg k v\n-P set lim.low 0\n"},
    {MERVANE_HERE, "set vol.set1 z -\noptions add vol.set1.dg k v\nadd vol e -\n"},
    {MERVANE_HERE, "set vol.set2.dg longer-than-before\nadd vol e -\nadd vol f -\n"},
    {MERVANE_HERE, "delete vol.set1\nadd vol e -\nadd vol f -\ndelete vol.set2\nadd vol g -\n"},
    // Keys of new entries: a tag that prefixes another, node bindings
    // that see some entries only, an entry of another node.
    {MERVANE_HERE, "add volume 5 -\nadd vol d -\nadd volume 6 -\nadd vol e -\n"},
    {MERVANE_HERE, "--node n2 add vol d -\nadd vol e -\n--node n1 add vol f -\n"
                   "--node n2 add vol g -\n"},
    {MERVANE_HERE, "--node n1 add vol d - n2\nadd vol e -\n"},
    {MERVANE_HERE, "-P add lim 5 6\n-P add lim 7 8\n--node n2 -P add lim 9 9\n"},
    {MERVANE_HERE, "set vol.set2 y -\nset vol.set1 x -\nadd vol e -\n--node n2 set vol.set1 w -\n"},
    // A tag no entry of which can belong to a node, and one that can.
    {MERVANE_HERE, "set disk.set1.size 22\nadd disk d2 2\nset disk.set2.size 3\n"
                   "set disk.set1 x y\nadd disk d3 -\noptions add disk.set2.size k v\n"
                   "set disk.set3.name dd\n"},
    {MERVANE_HERE, "set vol.set3.dg x\nset vol.set1.dg y\n--node n2 set vol.set1.dg z\n"
                   "add disk d2 2\nset vol.set3 q -\n"},
    // Declarations, then entries of the new tag.
    {MERVANE_HERE, "schema add C new.a.b\nadd new 1 2\noptions add new.set1.b k v\nadd new 3 -\n"},
    {MERVANE_HERE, "schema add P pn.x\n-P add pn 1\n-P set pn.x 2\n"},
    // A declaration the store holds already, word for word, changes nothing;
    // one that names a declared field is refused as schema add refuses it.
    {MERVANE_HERE, "schema add C vol.name.dg.cnode\nadd vol d -\n"},
    {MERVANE_HERE, "schema add C new.a\nschema add C new.a\nadd new 1\n"},
    {MERVANE_HERE, "schema add C vol.size\nadd vol d -\n"},
    {MERVANE_HERE, "schema add C new.a\nschema add C new.a.b\nadd new 1\n"},
    // A line that fails: the batch changes nothing and fails as the line.
    {MERVANE_HERE, "add vol d -\nset vol.set9.dg x\n"},
    {MERVANE_HERE, "add vol d -\noptions add vol.set9.dg k v\n"},
    {MERVANE_HERE, "options add vol.set1.name k v\n"},
    {MERVANE_HERE, "add vol d -\nadd vol 1 2 3 4\n"},
    {MERVANE_HERE, "-P set lim.set3.low 1\n"},
    {MERVANE_HERE, "delete vol.set3\ndelete vol.set3\n"},
};
// clang-format on

// Runs every script as a batch on one copy of the start store and line by
// line on an identical copy: statuses, output and dumps must agree (a
// failed batch changes nothing and names the failed line).
void expect_batches_do_what_their_lines_do(const store_medium &medium) {
    make_start_store();
    const std::string start = medium.bytes();
    const std::string start_dump = run_mervane({"dump"}).out;
    for (const script_case &c : scripts) {
        medium.restore(start);
        const outcome batch = as_batch(c.script);
        medium.restore(start);
        size_t failed_line = 0;
        std::string failed_err;
        const outcome single = one_by_one(c.script, failed_line, failed_err);
        mervane_test::mismatches m;
        m.eq("status", batch.status, single.status);
        if (single.status == 0) {
            m.eq("standard output", batch.out, single.out)
                .eq("standard error", batch.err, single.err)
                .eq("dump", batch.dump, single.dump);
        } else {
            // "mervane: NAME: REASON\n" one by one is "mervane: batch: line
            // N: NAME: REASON; nothing was changed\n" in the batch.
            const std::string reason = failed_err.substr(std::string("mervane: ").size());
            m.eq("standard output", batch.out, "")
                .eq("standard error", batch.err,
                    "mervane: batch: line " + std::to_string(failed_line) + ": " +
                        reason.substr(0, reason.size() - 1) + "; nothing was changed\n")
                .eq("dump", batch.dump, start_dump);
        }
        m.context("batch " + ::testing::PrintToString(batch.out + batch.err) + ", one by one " +
                  ::testing::PrintToString(single.out + single.err));
        mervane_test::expect_at(c.at, c.script, m.result());
    }
}

TEST_F(CmdTest, ABatchDoesWhatItsLinesDoOneByOneOnAStoreFile) {
    const store_medium medium(root, store, false);
    expect_batches_do_what_their_lines_do(medium);
}

TEST_F(CmdTest, ABatchDoesWhatItsLinesDoOneByOneOnADevice) {
    const store_medium medium(root, store, true);
    if (!medium.usable())
        GTEST_SKIP() << "no loop device (needs root and losetup)";
    expect_batches_do_what_their_lines_do(medium);
}

// ---------------------------------------------------------------------------
// A batch killed in its commit
// ---------------------------------------------------------------------------

// Runs the command traced, counting the writes and flushes it makes to the
// store (write, pwrite, fsync, fdatasync on a descriptor of `store`), and
// kills it with SIGKILL as it enters the `kill_at`-th (0: never).
struct traced_run {
    bool started = false;
    int operations = 0; // writes and flushes of the store entered
    bool killed = false;
    int status = -1; // exit status when it was not killed
};

bool names_store(pid_t pid, unsigned long long fd, const std::string &store) {
    char link[PATH_MAX] = {};
    const std::string proc = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    return n > 0 && std::string(link, static_cast<size_t>(n)) == store;
}

// The number and first argument of the system call a traced process, stopped
// at its entry, makes; false where this is not built for the machine.
bool system_call_entered(pid_t pid, long &call, unsigned long long &first) {
#if defined(__x86_64__)
    user_regs_struct regs{};
    if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
        return false;
    call = static_cast<long>(regs.orig_rax);
    first = regs.rdi;
    return true;
#elif defined(__aarch64__)
    user_regs_struct regs{};
    iovec io{&regs, sizeof regs};
    if (::ptrace(PTRACE_GETREGSET, pid, reinterpret_cast<void *>(NT_PRSTATUS), &io) != 0)
        return false;
    call = static_cast<long>(regs.regs[8]);
    first = regs.regs[0];
    return true;
#else
    (void)pid;
    (void)call;
    (void)first;
    return false;
#endif
}

traced_run run_traced(const std::vector<std::string> &args, const std::string &store, int kill_at) {
    traced_run run;
#if !defined(__x86_64__) && !defined(__aarch64__)
    (void)args;
    (void)store;
    (void)kill_at;
    return run; // not started: the tests skip
#endif
    std::vector<std::string> argv_text{MERVANE_CMD};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return run;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(126);
        // LeakSanitizer stops the process with ptrace of its own at exit,
        // which a traced process cannot: leaks are looked for elsewhere.
        const char *asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return run;
    }
    run.started = true;
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    bool entering = true;
    int deliver = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0)
            break;
        deliver = 0;
        if (::waitpid(pid, &status, 0) != pid)
            break;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return run;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            continue;
        }
        const bool entry = entering;
        entering = !entering;
        if (!entry)
            continue;
        long call = -1;
        unsigned long long fd = 0;
        if (!system_call_entered(pid, call, fd))
            break;
        const bool writes = call == SYS_write || call == SYS_pwrite64 || call == SYS_writev ||
                            call == SYS_pwritev || call == SYS_fsync || call == SYS_fdatasync;
        if (writes && names_store(pid, fd, store) && ++run.operations == kill_at) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            run.killed = true;
            return run;
        }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return run;
}

// A batch that declares a tag and adds entries of it and of others, in
// both sections, is committed once: killed as it enters any write or flush
// of the store, it leaves the store wholly before or wholly after, and when
// before, the same batch then runs again to the whole result.
void expect_a_killed_batch_leaves_all_or_nothing(const mervane_test::TestRoot &root,
                                                 const store_medium &medium,
                                                 const std::string &store) {
    make_start_store();
    const std::string start = medium.bytes();
    const std::string before = run_mervane({"dump"}).out;
    const std::string script = root.path("/script");
    write_file(script, "schema add C new.a.b\nschema add P pnew.x\nadd new 1 2\n"
                       "options add vol.set1.dg k v\n-P add pnew 7\nadd vol d -\n"
                       "set vol.set2.dg q\n-P set lim.low 9\nadd new 3 4\n");
    const traced_run full = run_traced({"batch", script}, store, 0);
    if (!full.started)
        GTEST_SKIP() << "cannot trace a child process (ptrace refused, or a machine other than "
                        "x86_64 and aarch64)";
    ASSERT_EQ(full.status, 0);
    ASSERT_GE(full.operations, 3) << "a commit writes data, flushes and writes the header";
    const std::string after = run_mervane({"dump"}).out;
    ASSERT_NE(after, before);
    int left_before = 0;
    for (int n = 1; n <= full.operations; ++n) {
        medium.restore(start);
        const traced_run killed = run_traced({"batch", script}, store, n);
        mervane_test::mismatches m;
        m.that("killed", killed.killed);
        const std::string left = run_mervane({"dump"}).out;
        m.that("the store as before or as after the batch", left == before || left == after)
            .context(left);
        // Killed before its commit took effect, the batch runs again.
        if (left == before) {
            ++left_before;
            const run_result again = run_mervane({"batch", script});
            m.eq("batch run again", again.status, 0).context(again.err);
            m.eq("after the second run", run_mervane({"dump"}).out, after);
        }
        mervane_test::expect_at(MERVANE_HERE, "killed at write or flush " + std::to_string(n),
                                m.result());
    }
    // The first kills come before the header is written.
    EXPECT_GE(left_before, 2);
}

// A writer killed at each write or flush of its commit leaves whatever it
// wrote in the copy a commit writes; the batch and its lines one by one,
// each from that same medium, must still agree.
void expect_batches_after_a_crashed_writer_do_what_their_lines_do(const store_medium &medium,
                                                                  const std::string &store) {
    make_start_store();
    const std::string clean = medium.bytes();
    const std::vector<std::string> writer = {"set", "vol.set1.dg", "written-by-the-dead-writer"};
    const traced_run full = run_traced(writer, store, 0);
    if (!full.started)
        GTEST_SKIP() << "cannot trace a child process (ptrace refused, or a machine other than "
                        "x86_64 and aarch64)";
    ASSERT_EQ(full.status, 0);
    // clang-format off
    const std::vector<script_case> after_crash = {
        {MERVANE_HERE, "add vol d -\noptions add vol.set2.dg k v\ndelete vol.set1\nadd vol e -\n"},
        {MERVANE_HERE, "schema add C new.a\nadd new 1\nset vol.set2.dg x\n-P add lim 5 6\n"},
    };
    // clang-format on
    for (int n = 1; n <= full.operations; ++n) {
        medium.restore(clean);
        ASSERT_TRUE(run_traced(writer, store, n).killed);
        const std::string crashed = medium.bytes();
        for (const script_case &c : after_crash) {
            medium.restore(crashed);
            const outcome batch = as_batch(c.script);
            medium.restore(crashed);
            size_t failed_line = 0;
            std::string failed_err;
            const outcome single = one_by_one(c.script, failed_line, failed_err);
            mervane_test::mismatches m;
            m.eq("status", batch.status, 0)
                .eq("status", single.status, 0)
                .eq("standard output", batch.out, single.out)
                .eq("dump", batch.dump, single.dump)
                .context(batch.err + single.err);
            mervane_test::expect_at(c.at, "writer killed at " + std::to_string(n), m.result());
        }
    }
}

TEST_F(CmdTest, ABatchAfterACrashedWriterDoesWhatItsLinesDoOnAStoreFile) {
    const store_medium medium(root, store, false);
    expect_batches_after_a_crashed_writer_do_what_their_lines_do(medium, store);
}

TEST_F(CmdTest, ABatchAfterACrashedWriterDoesWhatItsLinesDoOnADevice) {
    const store_medium medium(root, store, true);
    if (!medium.usable())
        GTEST_SKIP() << "no loop device (needs root and losetup)";
    expect_batches_after_a_crashed_writer_do_what_their_lines_do(medium, medium.path());
}

TEST_F(CmdTest, AKilledBatchLeavesAStoreFileWhollyBeforeOrAfter) {
    const store_medium medium(root, store, false);
    expect_a_killed_batch_leaves_all_or_nothing(root, medium, store);
}

TEST_F(CmdTest, AKilledBatchLeavesADeviceWhollyBeforeOrAfter) {
    const store_medium medium(root, store, true);
    if (!medium.usable())
        GTEST_SKIP() << "no loop device (needs root and losetup)";
    expect_a_killed_batch_leaves_all_or_nothing(root, medium, medium.path());
}

// ---------------------------------------------------------------------------
// expect and expect-absent
// ---------------------------------------------------------------------------

struct batch_run {
    mervane_test::source_site at;
    std::vector<std::string> options; // before "batch -"
    std::string script;
    int status;
    std::string out, err;
    bool changes; // whether the store changed
};

TEST_F(CmdTest, ExpectationsLetABatchChangeOnlyWhatHoldsWhatItSays) {
    declare_schema();
    ok({"add", "dev", "/a", "rw"});
    ok({"add", "dev", "/b", "-"});
    ok({"-P", "add", "lim", "1", "2"});
    // clang-format off
    const std::vector<batch_run> runs = {
        {MERVANE_HERE, {}, "expect dev.set1.mode rw\nset dev.set1.mode ro\n", 0, "", "", true},
        {MERVANE_HERE, {}, "expect dev.set1.mode ro\nset dev.set1.mode rw\n", 0, "", "", true},
        // The old value again: the first change is gone.
        {MERVANE_HERE, {}, "expect dev.set1.mode ro\nset dev.set1.mode x\n", 5, "",
         "mervane: batch: line 1: expect: dev.set1.mode: holds 'rw', expected 'ro'; "
         "nothing was changed\n", false},
        // A whole set, its values as get prints them; "-" an empty field.
        {MERVANE_HERE, {}, "expect dev.set1 /a rw -\nexpect dev.set2.mode -\n"
                           "expect dev.set2 /b - -\nadd disk d 1\n", 0, "disk.set1\n", "", true},
        {MERVANE_HERE, {}, "expect dev.set2.mode rw\n", 5, "",
         "mervane: batch: line 1: expect: dev.set2.mode: holds '-', expected 'rw'; "
         "nothing was changed\n", false},
        {MERVANE_HERE, {}, "expect dev.set1 /a\n", 5, "",
         "mervane: batch: line 1: expect: dev.set1: holds '/a rw -', expected '/a'; "
         "nothing was changed\n", false},
        {MERVANE_HERE, {}, "expect dev.set9.mode rw\n", 5, "",
         "mervane: batch: line 1: expect: dev.set9.mode: no such entry; nothing was changed\n",
         false},
        {MERVANE_HERE, {}, "expect-absent dev.set3\nadd dev /c\nexpect dev.set3.path /c\n", 0,
         "dev.set3\n", "", true},
        {MERVANE_HERE, {}, "add dev /d\nexpect-absent dev.set4\n", 5, "",
         "mervane: batch: line 2: expect-absent: dev.set4: holds '/d - -', expected no such "
         "entry; nothing was changed\n", false},
        // Section and node of the line; the lines before it count.  A batch
        // of expectations alone commits nothing.
        {MERVANE_HERE, {}, "-P expect lim.low 1\n-P expect-absent lim.set2\n", 0, "", "", false},
        {MERVANE_HERE, {}, "-P expect lim.low 2\n", 5, "",
         "mervane: batch: line 1: expect: lim.low: holds '1', expected '2'; nothing was "
         "changed\n", false},
        {MERVANE_HERE, {}, "--node n1 add dev /n\n--node n1 expect dev.set1.path /n\n"
                           "--node n2 expect-absent dev.set1.path\nexpect dev.set4.cnode n1\n",
         0, "dev.set1\n", "", true},
        // A failed expectation after changes leaves them out too.
        {MERVANE_HERE, {}, "set dev.set1.mode zz\nexpect dev.set1.mode rw\n", 5, "",
         "mervane: batch: line 2: expect: dev.set1.mode: holds 'zz', expected 'rw'; "
         "nothing was changed\n", false},
        // Malformed expectations are usage errors of the batch.
        {MERVANE_HERE, {}, "expect dev.set1.mode\n", 2, "",
         "mervane: batch: line 1: expect needs KEY VALUE... (usage: mervane batch [FILE|-])\n",
         false},
        {MERVANE_HERE, {}, "expect-absent dev.set1 x\n", 2, "",
         "mervane: batch: line 1: expect-absent needs one KEY (usage: mervane batch [FILE|-])\n",
         false},
        {MERVANE_HERE, {}, "expect dev x\n", 2, "",
         "mervane: batch: line 1: expect: dev: the key names no set or field; nothing was "
         "changed\n", false},
        // Past three components the library would look up another key.
        {MERVANE_HERE, {}, "expect dev.set1.mode.x rw\n", 2, "",
         "mervane: batch: line 1: expect: dev.set1.mode.x: the key has more than three "
         "components (TAG.setN.FIELD); nothing was changed\n", false},
        {MERVANE_HERE, {}, "expect-absent dev.set9.mode.x\nadd dev /x\n", 2, "",
         "mervane: batch: line 1: expect-absent: dev.set9.mode.x: the key has more than three "
         "components (TAG.setN.FIELD); nothing was changed\n", false},
        {MERVANE_HERE, {}, "set dev.set1.mode.x zz\n", 2, "",
         "mervane: batch: line 1: set: dev.set1.mode.x: KEY has more than three components "
         "(TAG.setN.FIELD); nothing was changed\n", false},
        // get prints control characters escaped, so an expected value
        // holding one (a script with CRLF line ends) could never hold.
        {MERVANE_HERE, {}, "expect dev.set1.mode rw\r\nset dev.set1.mode ro\r\n", 2, "",
         "mervane: batch: line 1: expect: value \"rw\\x0D\" holds a control character "
         "(\\x0D); nothing was changed\n", false},
        {MERVANE_HERE, {}, "expect dev.set2 /b \x1b[2J\n", 2, "",
         "mervane: batch: line 1: expect: value \"\\x1B[2J\" holds a control character "
         "(\\x1B); nothing was changed\n", false},
        // --json: one object, a member per line.
        {MERVANE_HERE, {"--json"}, "expect dev.set1.mode rw\nadd disk e 2\nset disk.set1.size 3\n"
                                   "delete disk.set2\n", 0,
         "{\"lines\":[{\"line\":1,\"subcommand\":\"expect\"},{\"line\":2,\"subcommand\":"
         "\"add\",\"key\":\"disk.set2\"},{\"line\":3,\"subcommand\":\"set\",\"key\":"
         "\"disk.set1.size\"},{\"line\":4,\"subcommand\":\"delete\",\"deleted\":"
         "\"disk.set2\"}]}\n", "", true},
        {MERVANE_HERE, {"--json"}, "expect dev.set1.mode q\n", 5, "",
         "{\"error\":\"batch: line 1: expect: dev.set1.mode: holds 'rw', expected 'q'; nothing "
         "was changed\",\"status\":5}\n", false},
    };
    // clang-format on
    for (const batch_run &b : runs) {
        const std::string before = store_bytes();
        std::vector<std::string> args = b.options;
        args.insert(args.end(), {"batch", "-"});
        const run_result r = mervane(args, b.script);
        mervane_test::mismatches m;
        m.eq("status", r.status, b.status)
            .eq("standard output", r.out, b.out)
            .eq("standard error", r.err, b.err)
            .eq("store changed", store_bytes() != before, b.changes)
            .context(::testing::PrintToString(r));
        mervane_test::expect_at(b.at, b.script, m.result());
    }
}

// A child that holds the write lock until told to change a field, commit
// and let the lock go.
class writer_holding_the_lock {
  public:
    writer_holding_the_lock() {
        pid_ = ::fork();
        if (pid_ == 0) {
            cfg_handle *h = cfg_open(nullptr);
            if (h == nullptr || cfg_lock(h, CFG_LOCK_WRITE) != 1)
                ::_exit(1);
            locked_.post();
            if (go_.wait(30000) == 0)
                ::_exit(2);
            const bool done =
                cfg_put_cstring(h, "dev.set1.mode", "ro", -1) == 1 && cfg_commit(h) == 1;
            cfg_close(h);
            ::_exit(done ? 0 : 3);
        }
    }
    bool locked() { return pid_ > 0 && locked_.wait() == '!'; }
    int change_and_release() {
        go_.post();
        return mervane_test::wait_child(pid_);
    }

  private:
    mervane_test::Signal locked_, go_;
    pid_t pid_ = -1;
};

// Whether some process waits for the store's lock.
bool someone_waits() {
    return run_mervane({"--json", "holder"}).out.find("\"waiters\":[{") != std::string::npos;
}

// The expectation is looked at once the batch holds the write lock: a
// writer that changes the field while the batch waits for the lock makes
// it fail, not a lost update.
TEST_F(CmdTest, AnExpectationIsCheckedUnderTheBatchsWriteLock) {
    declare_schema();
    ok({"add", "dev", "/a", "rw"});
    writer_holding_the_lock writer;
    ASSERT_TRUE(writer.locked());
    run_result r;
    std::thread batch([&] {
        r = run_mervane({"batch", "-"}, "expect dev.set1.mode rw\nset dev.set1.mode x\n");
    });
    for (int i = 0; i < 100 && !someone_waits(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(someone_waits());
    EXPECT_EQ(writer.change_and_release(), 0);
    batch.join();
    EXPECT_TRUE(failed_with(r, 5,
                            "mervane: batch: line 1: expect: dev.set1.mode: holds 'ro', expected "
                            "'rw'; nothing was changed"));
    EXPECT_EQ(ok({"get", "dev.set1.mode"}), "ro\n");
}

// Scripts that read, decide and write with an expectation lose no update
// however their runs interleave: four processes add 1 to a counter eight
// times each, retrying when the counter moved under them.
TEST_F(CmdTest, CompareAndSetBatchesLoseNoUpdateAmongRacingProcesses) {
    ok({"schema", "add", "C", "counter.n"});
    ok({"add", "counter", "0"});
    constexpr int processes = 4, increments = 8;
    std::atomic<int> conflicts{0}, errors{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < processes; ++p)
        threads.emplace_back([&] {
            for (int i = 0; i < increments;) {
                const run_result get = run_mervane({"get", "counter.set1.n"});
                if (get.status != 0) {
                    ++errors;
                    return;
                }
                const int n = std::stoi(get.out);
                const run_result r = run_mervane(
                    {"batch", "-"}, "expect counter.set1.n " + std::to_string(n) +
                                        "\nset counter.set1.n " + std::to_string(n + 1) + "\n");
                if (r.status == 0) {
                    ++i;
                } else if (r.status == 5) {
                    ++conflicts;
                } else {
                    ++errors;
                    return;
                }
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(ok({"get", "counter.set1.n"}), std::to_string(processes * increments) + "\n")
        << conflicts.load() << " conflicts";
}

} // namespace
} // namespace cmd_test
