// End-to-end tests of what an administrator meets first: a store of one's
// choice (--store), read-only use, init and location, a damaged header,
// bounded lock waits and holder, edits that keep what they do not change,
// scripting (exit statuses, --json, --version, completion), batch and watch.
#include "cmd_support.h"
#include "lock_holder.h"
#include "store_medium.h"
#include "filelock/cfg_lock_layout.h"

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace cmd_test {
namespace {

using mervane::CFG_SLOT_SIZE;
using mervane::CFG_SLOT_WALK_MAX;
using mervane_test::file_exists;
using mervane_test::read_file;
using mervane_test::write_file;

// One command line and everything it should give.
struct expected_run {
    // Where the row stands in the source. expect_runs hands it to expect_at, so that a failure
    // points at the row and not at the shared loop.
    mervane_test::source_site at;
    std::vector<std::string> args;
    int status;
    std::string out;
    // Compared in full like the output, so an empty string here demands that the run prints
    // nothing on standard error.
    std::string err;
};

// Whether r gave the status and the exact output the run expects.
::testing::AssertionResult gave(const run_result &r, int status, const std::string &out,
                                const std::string &err) {
    // Status, output and error are compared in one chain and give one result. A caller can report
    // it at a row or join it with further checks, as the batch test does with store_unchanged.
    mervane_test::mismatches m;
    m.eq("status", r.status, status)
        .eq("standard output", r.out, out)
        .eq("standard error", r.err, err)
        .context(::testing::PrintToString(r));
    return m.result();
}

// Runs each in turn; a run that gives anything else fails once, at its row.
void expect_runs(const std::vector<expected_run> &runs, const std::string &input = "") {
    // The rows run in order on the same root, so a later row sees what an earlier one wrote, and
    // moving a row can change what the others give. The same input goes to every row, which is why
    // the batch test passes it with a single row.
    for (const auto &e : runs) {
        const run_result r = run_mervane(e.args, input);
        mervane_test::expect_at(e.at, r.command, gave(r, e.status, e.out, e.err));
    }
}

// The message of a system that refuses the private view behind --store.
bool store_option_refused(const run_result &r) {
    // Looks for a part of the message, so the command name in front of it does not matter. Callers
    // skip the test on a match, since the refusal says something about the system and nothing
    // about mervane.
    return r.err.find("cannot give this process its own view") != std::string::npos;
}

using mervane_test::lock_holder;

// ---------------------------------------------------------------------------
// --store
// ---------------------------------------------------------------------------

class StoreOptionTest : public CmdTest {
  protected:
    void SetUp() override {
        // These two commands go through the location file and make the host's store, with one
        // declaration, host.a, by which the tests can tell it from the other one.
        ok({"init"});
        ok({"schema", "add", "C", "host.a"});
        // Serves two ends: it finds out whether --store works on this system, and it makes the
        // empty store that the tests then fill.
        const run_result probe = mervane({"--store", other, "init"});
        // A skip or a fatal failure in SetUp keeps googletest from running the test body, so no
        // test body meets a system that refuses the option.
        if (store_option_refused(probe))
            GTEST_SKIP() << "this system refuses private mount namespaces: " << probe.err;
        ASSERT_EQ(probe.status, 0) << probe;
        // Taken after both stores exist, so that the later comparison covers what the test body
        // does and not this preparation.
        host_before = store_bytes();
        location_before = read_file(root.location_file());
    }
    // Nothing of the host's changed: its store and its location file.
    void expect_host_unchanged() {
        // Compares bytes, not printed lists, so a change that list or schema would not show is
        // found as well.
        expect_store_unchanged(host_before);
        EXPECT_EQ(read_file(root.location_file()), location_before);
    }
    std::string other = root.dir() + "/other.store";
    std::string host_before, location_before;
};

// disk is declared in the chosen store and host in the host's, so each list or schema shows which
// store answered. The fourth row puts --store behind the operands, which must work as well. The
// last row names a file that does not exist: reading it fails with 3, and the check below the
// table makes sure that the attempt did not create it.
TEST_F(StoreOptionTest, WorksOnTheChosenStoreAndLeavesTheHostsAlone) {
    // clang-format off
    expect_runs({
        {MERVANE_HERE, {"--store", other, "schema", "add", "C", "disk.name.size"}, 0, "", ""},
        {MERVANE_HERE, {"--store", other, "add", "disk", "d1", "5"}, 0, "disk.set1\n", ""},
        {MERVANE_HERE, {"--store", other, "list"}, 0, "disk.set1: d1 5\n", ""},
        {MERVANE_HERE, {"get", "disk.set1.size", "--store", other}, 0, "5\n", ""},
        {MERVANE_HERE, {"--store", other, "schema"}, 0, "C:disk.name.size\n", ""},
        {MERVANE_HERE, {"schema"}, 0, "C:host.a\n", ""},
        {MERVANE_HERE, {"list"}, 0, "", ""},
        {MERVANE_HERE, {"get", "disk.set1"}, 1, "", "mervane: get: disk.set1: no such entry\n"},
        {MERVANE_HERE, {"--store", root.dir() + "/missing", "list"}, 3, "",
         "mervane: list: store " + root.dir() + "/missing: No such file or directory\n"},
    });
    // clang-format on
    EXPECT_FALSE(file_exists(root.dir() + "/missing"));
    // rfind with start position 0 can match nowhere but at the beginning, so this tests a prefix:
    // the first line must name the chosen store, not the host's.
    const std::string info = ok({"--store", other, "info"});
    EXPECT_EQ(info.rfind("store        " + other + "\n", 0), 0u) << info;
    expect_host_unchanged();
}

// The declaration is written through the long absolute path and read back through the bare name
// \"s\", so the last output check fails if the two do not reach the same file.
TEST_F(StoreOptionTest, ARelativeOrLongPathNamesTheSameStore) {
    // Longer than the 80 characters a location file can hold.
    const std::string dir = root.dir() + "/" + std::string(90, 'd');
    // The directory name alone has 90 characters, so the full path is over 80 however short the
    // root's path is.
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string deep = dir + "/s";
    ok({"--store", deep, "init"});
    ok({"--store", deep, "schema", "add", "P", "lim.low"});
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // A relative --store is taken from the working directory, so the test has to move there for
    // the one run.
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    const run_result r = mervane({"--store", "s", "schema"});
    // Goes back before anything is checked. The working directory belongs to the whole test
    // process, and later tests would otherwise start from this one.
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "P:lim.low\n");
    expect_host_unchanged();
}

// Two steps of absence: first the location file alone is gone, then its whole directory tree. The
// store is prepared before either, so what is read back afterwards was written while the files
// were still there.
TEST_F(StoreOptionTest, WorksWithoutALocationFileOrItsDirectory) {
    ok({"--store", other, "schema", "add", "C", "x.y"});
    ASSERT_EQ(::unlink(root.location_file().c_str()), 0);
    EXPECT_EQ(ok({"--store", other, "schema"}), "C:x.y\n");
    std::filesystem::remove_all(root.path("/etc/opt"));
    EXPECT_EQ(ok({"--store", other, "schema"}), "C:x.y\n");
    // Nothing was made on the way.
    EXPECT_FALSE(file_exists(root.path("/etc/opt")));
}

// Here --store names the very path that the location file gives. Entries written with the option
// must show without it, so this test means to change the host's store and does not end with
// expect_host_unchanged.
TEST_F(StoreOptionTest, TheLocationFilesOwnStoreGoesTheUsualWay) {
    EXPECT_EQ(ok({"--store", store, "schema"}), "C:host.a\n");
    ok({"--store", store, "add", "host", "h1"});
    EXPECT_EQ(ok({"list"}), "host.set1: h1\n");
}

TEST_F(StoreOptionTest, TheChosenStoreTakesItsOwnRecordLocks) {
    // A writer of the host's store keeps nobody out of another store.
    lock_holder writer(CFG_LOCK_WRITE);
    // The holder opens the store without a path and so locks the host's. The second row is the
    // control: the same command without --store fails with 4, which proves that the lock was
    // really held while the first row got through.
    ASSERT_TRUE(writer.locked());
    // clang-format off
    expect_runs({
        {MERVANE_HERE, {"--store", other, "--no-wait", "schema"}, 0, "", ""},
        {MERVANE_HERE, {"--no-wait", "schema"}, 4, "",
         "mervane: schema: lock not available: the write lock held by process " +
             std::to_string(writer.pid()) + " (dumper)\n"},
    });
    // clang-format on
}

TEST_F(StoreOptionTest, AnUnprivilegedUserChoosesAStoreOfItsOwn) {
    const passwd *nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::geteuid() != 0)
        GTEST_SKIP() << "needs root and the user nobody";
    ASSERT_EQ(::chmod(root.dir().c_str(), 0777), 0);
    if (const std::string why = stage_command_for(nobody->pw_uid, nobody->pw_gid); !why.empty())
        GTEST_SKIP() << why;
    const std::string mine = root.dir() + "/mine";
    const auto as_nobody = [&](const std::vector<std::string> &args) {
        return run_mervane_as(nobody->pw_uid, nobody->pw_gid, args);
    };
    const run_result made = as_nobody({"--store", mine, "init"});
    if (store_option_refused(made))
        GTEST_SKIP() << "user namespaces are refused here: " << made.err;
    EXPECT_EQ(made.status, 0) << made;
    EXPECT_EQ(as_nobody({"--store", mine, "schema", "add", "C", "u.v"}).status, 0);
    const run_result listed = as_nobody({"--store", mine, "schema"});
    EXPECT_EQ(listed.out, "C:u.v\n") << listed;
    struct stat st {};
    ASSERT_EQ(::stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    expect_host_unchanged();
}

// A device of one's choice, where the host has no lock file: the command
// locks it in a lock file of its own and leaves none on the host (before,
// it left one there, 0666 and the caller's, which root's processes then
// could not trust).  Where the host has one, the lock lies there and the
// file stays as it was.
TEST_F(StoreOptionTest, ADeviceOfOnesChoiceLeavesNoLockFileOnTheHost) {
    const passwd *nobody = ::getpwnam("nobody");
    struct device_case {
        mervane_test::source_site at;
        const char *name;
        bool as_nobody;
        bool host_has_lock_file;
    };
    // clang-format off
    const std::vector<device_case> cases{
        {MERVANE_HERE, "root, no lock file on the host", false, false},
        {MERVANE_HERE, "nobody, no lock file on the host", true, false},
        {MERVANE_HERE, "root, the host's lock file", false, true},
    };
    // clang-format on
    ASSERT_EQ(::chmod(root.dir().c_str(), 0755), 0);
    for (const std::string dir : {"/etc", "/etc/opt", "/etc/opt/Pandrel", "/var"})
        ASSERT_EQ(::chmod(root.path(dir).c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root.path("/var/tmp").c_str(), 01777), 0);
    for (const device_case &c : cases) {
        mervane_test::mismatches m;
        ::unlink(root.lock_file().c_str());
        if (c.as_nobody && (nobody == nullptr || ::geteuid() != 0 ||
                            !stage_command_for(nobody->pw_uid, nobody->pw_gid).empty()))
            continue; // needs root and the user nobody, and a command he can run
        struct stat before {};
        if (c.host_has_lock_file) {
            write_file(root.lock_file(), "", 0666);
            ::lstat(root.lock_file().c_str(), &before);
        }
        const std::vector<std::string> args{"--store", "/dev/null", "list"};
        const run_result r =
            c.as_nobody ? run_mervane_as(nobody->pw_uid, nobody->pw_gid, args) : mervane(args);
        if (store_option_refused(r))
            continue; // no user namespaces for nobody here
        m.eq("status", r.status, 0);
        struct stat after {};
        const bool exists = ::lstat(root.lock_file().c_str(), &after) == 0;
        m.eq("a lock file on the host", exists, c.host_has_lock_file);
        if (c.host_has_lock_file)
            m.that("the same lock file", exists && after.st_ino == before.st_ino);
        mervane_test::expect_at(c.at, c.name, m.result() << r);
    }
    expect_host_unchanged();
}

// Commands that choose one device with --store, on a host without a lock
// file, lock it in one file all the same: racing adds lose no entry.  (The
// file one made may stay, when another held a lock in it as it ended.)
TEST_F(StoreOptionTest, CommandsOnOneDeviceOfTheirChoiceKeepEachOtherOut) {
    const store_medium device(root, root.make_store("backing"), true);
    if (!device.usable())
        GTEST_SKIP() << "no loop device (needs root and losetup)";
    root.set_location(root.path("/host.store")); // the host's store is another
    ASSERT_EQ(mervane({"--store", device.path(), "init", "--force"}).status, 0);
    ASSERT_EQ(mervane({"--store", device.path(), "schema", "add", "C", "c.n"}).status, 0);
    ::unlink(root.lock_file().c_str());
    constexpr int workers = 4;
    constexpr int adds = 15;
    std::vector<std::thread> threads;
    std::atomic<int> failed_adds{0};
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < adds; ++i)
                if (run_mervane({"--store", device.path(), "add", "c", std::to_string(w)}).status !=
                    0)
                    ++failed_adds;
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failed_adds.load(), 0);
    const run_result list = mervane({"--store", device.path(), "list", "c"});
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), workers * adds) << list;
    EXPECT_EQ(mervane({"--store", device.path(), "check"}).status, 0);
}

// ---------------------------------------------------------------------------
// Read-only use
// ---------------------------------------------------------------------------

TEST_F(CmdTest, AUserWhoMayOnlyReadTheStoreReadsItAndIsToldWhyItCannotWrite) {
    const passwd *nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::geteuid() != 0)
        GTEST_SKIP() << "needs root and the user nobody";
    declare_schema();
    ok({"add", "disk", "d1", "7"});
    ASSERT_EQ(::chmod(root.dir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(store.c_str(), 0644), 0);
    if (const std::string why = stage_command_for(nobody->pw_uid, nobody->pw_gid); !why.empty())
        GTEST_SKIP() << why;
    const std::string before = store_bytes();
    struct case_ {
        mervane_test::source_site at;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // clang-format off
    for (const case_ &c : std::vector<case_>{
             {MERVANE_HERE, {"list", "disk"}, 0, "disk.set1: d1 7\n", ""},
             {MERVANE_HERE, {"get", "disk.set1.size"}, 0, "7\n", ""},
             {MERVANE_HERE, {"check"}, 0, "no problems found\n", ""},
             {MERVANE_HERE, {"add", "disk", "d2"}, 3, "",
              "mervane: add: write lock: cfg_lock: store is read-only to this process\n"},
         }) {
        const run_result r = run_mervane_as(nobody->pw_uid, nobody->pw_gid, c.args);
        mervane_test::expect_at(c.at, r.command, gave(r, c.status, c.out, c.err));
    }
    // clang-format on
    expect_store_unchanged(before);
}

// ---------------------------------------------------------------------------
// init and location
// ---------------------------------------------------------------------------

TEST_F(CmdTest, InitWritesAnEmptyStoreAndRefusesOneThatHoldsData) {
    // clang-format off
    expect_runs({
        {MERVANE_HERE, {"init"}, 0, "initialised " + store + "\n", ""},
        {MERVANE_HERE, {"schema"}, 0, "", ""},
        {MERVANE_HERE, {"check"}, 0, "no problems found\n", ""},
        {MERVANE_HERE, {"init"}, 3, "",
         "mervane: init: " + store + " holds a valid store; nothing was changed (--force replaces it)\n"},
        {MERVANE_HERE, {"schema", "add", "C", "a.b"}, 0, "", ""},
        {MERVANE_HERE, {"init", "--force"}, 0, "initialised " + store + "\n", ""},
        {MERVANE_HERE, {"schema"}, 0, "", ""},
        {MERVANE_HERE, {"init", "extra"}, 2, "",
         "mervane: init: too many operands (usage: mervane init)\n"},
    });
    // clang-format on
    // Any byte that is not zero counts, and nothing is changed.
    std::string bytes(8192, '\0');
    // The byte lies far behind the header, in the second half of the 8192 bytes, so a check of the
    // beginning alone would miss it.
    bytes[5000] = 'x';
    write_file(store, bytes);
    // The wording differs from the table's \"holds a valid store\": here there is no header to
    // recognise, just data, and that is enough to refuse.
    expect_failure(mervane({"init"}), 3,
                   "mervane: init: " + store +
                       " holds data; nothing was changed (--force replaces it)");
    EXPECT_EQ(store_bytes(), bytes);
    // A device-like medium of zero bytes is blank.
    write_file(store, std::string(8192, '\0'));
    // The same 8192 bytes without the 'x' are accepted without --force, so it is the content that
    // counts and not the length of the file.
    EXPECT_EQ(ok({"init"}), "initialised " + store + "\n");
}

// The directory of the location file is made on demand, but the directory of the store is not: a
// path in a directory that does not exist is refused with 2. The final check comes after both
// refusals, so it also shows that they left the earlier location in place.
TEST_F(CmdTest, LocationMakesItsDirectoryAndRefusesPathsThatCannotBeAStore) {
    std::filesystem::remove_all(root.path("/etc/opt"));
    // Nothing exists at this path. A location may name a store that is still to be made, as long
    // as its directory is there.
    const std::string next = root.dir() + "/next";
    // clang-format off
    expect_runs({
        {MERVANE_HERE, {"location", next}, 0, next + "\n", ""},
        {MERVANE_HERE, {"location"}, 0, next + "\n", ""},
        {MERVANE_HERE, {"location", root.dir()}, 2, "",
         "mervane: location: " + root.dir() + ": names a directory, not a store\n"},
        {MERVANE_HERE, {"location", root.dir() + "/no/such"}, 2, "",
         "mervane: location: " + root.dir() + "/no/such: the directory " + root.dir() +
             "/no does not exist\n"},
    });
    // clang-format on
    EXPECT_EQ(read_file(root.location_file()), next);
}

// A file written with an editor or echo ends with a newline. Were it taken as part of the path,
// init would make a second file whose name ends with a newline, which the last check looks for.
TEST_F(CmdTest, ALocationFileEndingWithANewlineNamesThePathWithoutIt) {
    write_file(root.location_file(), store + "\n");
    expect_runs({
        {MERVANE_HERE, {"location"}, 0, store + "\n", ""},
        {MERVANE_HERE, {"init"}, 0, "initialised " + store + "\n", ""},
        {MERVANE_HERE, {"schema", "add", "C", "a.b"}, 0, "", ""},
    });
    EXPECT_TRUE(file_exists(store));
    EXPECT_FALSE(file_exists(store + "\n"));
}

// ---------------------------------------------------------------------------
// A damaged header
// ---------------------------------------------------------------------------

TEST_F(CmdTest, ADamagedHeaderIsNeverShownAsAnEmptyStore) {
    // The store gets a declaration and an entry first, so that an empty answer after the damage
    // would be a real loss and not the truth.
    declare_schema();
    ok({"add", "dev", "a"});
    std::string bytes = store_bytes();
    // 'Z' is 0x5A, so four of them read as 0x5A5A5A5A in either byte order, the number the message
    // must show.
    bytes.replace(0, 4, "ZZZZ");
    write_file(store, bytes);
    const std::string why = "the store header is damaged (bad magic 0x5A5A5A5A); see mervane check";
    // Commands that write add the hint about init --force; commands that read give the plain
    // reason.
    const std::string write_why = why + " (mervane init --force re-initialises the store)";
    std::vector<expected_run> runs;
    // The rows built in this loop share one source site, so a failure is told apart by the command
    // text that expect_runs reports with it.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"list"}, {"schema"}, {"get", "dev.set1"}, {"info"}, {"options", "dev.set1.mode"}})
        runs.push_back({MERVANE_HERE, args, 3, "", "mervane: " + args[0] + ": " + why + "\n"});
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"add", "dev", "b"},
                                               {"set", "dev.set1.mode", "rw"},
                                               {"delete", "dev.set1"},
                                               {"options", "add", "dev.set1.mode", "k", "v"},
                                               {"schema", "add", "C", "new.f"}}) {
        // options and schema name their second word in messages, so {\"schema\", \"add\", ...} is
        // reported as \"schema add\", while {\"add\", \"dev\", \"b\"} is just \"add\".
        const std::string name =
            args[0] == "options" || args[0] == "schema" ? args[0] + " add" : args[0];
        runs.push_back({MERVANE_HERE, args, 3, "", "mervane: " + name + ": " + write_why + "\n"});
    }
    expect_runs(runs);
    // Five reads and five writes have failed by now, and none of them may have touched the damaged
    // bytes, since they may still be wanted for a rescue.
    EXPECT_EQ(store_bytes(), bytes);
    // check reports it; init --force starts afresh.
    EXPECT_EQ(mervane({"check"}).status, 1);
    // With --force the damage is no obstacle, and the list that follows is empty because the old
    // entry is gone for good.
    EXPECT_EQ(ok({"init", "--force"}), "initialised " + store + "\n");
    EXPECT_EQ(ok({"list"}), "");
}

// init --force on a device store takes its own lock on the lock file (the
// library refuses the lock on some damaged headers): it must lie where the
// library's lies, never wait behind the slots that the lock daemon's clients
// hold for life, and never wait behind a lock file planted by another user
// (replaced at once, as the library replaces it, also under a stranger
// who holds a store lock in it; while one who holds open a device whose
// users could trust the file holds it, refused at once, and replaced once
// the lock is gone).
TEST_F(CmdTest, InitForceOnADeviceWaitsForNoSlotAndNoPlantedLockFile) {
    if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr)
        GTEST_SKIP() << "needs root (a loop device) and the user nobody";
    struct row {
        mervane_test::source_site at;
        const char *name;
        bool plant;         // the lock file is nobody's, with the device byte write-locked
        off_t locked_start; // what a child holds write-locked in the lock file
        off_t locked_len;   // 0: nothing
        bool his_device;    // the child holds open a device node of nobody's
        int status;         // of init --force while the child holds them
    };
    const row rows[] = {
        {MERVANE_HERE, "NothingElseLocked", false, 0, 0, false, 0},
        {MERVANE_HERE, "ADaemonClientHoldsItsSlot", false, 0, CFG_SLOT_SIZE, false, 0},
        {MERVANE_HERE, "APlantedLockFileWithTheDeviceByteLockedByAStranger", true,
         mervane::CFG_DEVICE_LOCK_OFFSET, 1, false, 0},
        {MERVANE_HERE, "APlantedLockFileWithTheDeviceByteLockedByAUserOfHisDevice", true,
         mervane::CFG_DEVICE_LOCK_OFFSET, 1, true, 3},
    };
    for (const row &r : rows) {
        auto check = [&] {
            mervane_test::mismatches m;
            mervane_test::TestRoot row_root;
            const store_medium medium(row_root, row_root.make_store(), true);
            m.that("a loop device", medium.usable());
            if (m.failed())
                return m.result();
            const auto in_row = [&](const std::vector<std::string> &args) {
                return run_mervane(args, "", 20);
            };
            m.eq("init", in_row({"init", "--force"}).status, 0);
            m.eq("add", in_row({"schema", "add", "C", "dev.path"}).status, 0);
            const std::string lock_file = row_root.lock_file();
            if (r.plant) {
                ::unlink(lock_file.c_str());
                write_file(lock_file, "", 0666);
                m.eq("chown", ::chown(lock_file.c_str(), 65534, 65534), 0);
            }
            const std::string his_device = row_root.path("/his-device");
            if (r.his_device) {
                m.eq("mknod", ::mknod(his_device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
                m.eq("chown his device", ::chown(his_device.c_str(), 65534, 65534), 0);
            }
            // A child holds the bytes write-locked until told to go.
            mervane_test::Signal locked, done;
            const pid_t child = r.locked_len == 0 ? -1 : ::fork();
            if (child == 0) {
                if (r.his_device && ::open(his_device.c_str(), O_RDWR | O_CLOEXEC) < 0)
                    ::_exit(1);
                const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
                struct flock l {};
                l.l_type = F_WRLCK;
                l.l_whence = SEEK_SET;
                l.l_start = r.locked_start;
                l.l_len = r.locked_len;
                if (fd < 0 || ::fcntl(fd, F_SETLK, &l) != 0)
                    ::_exit(1);
                locked.post();
                done.wait(30000);
                ::_exit(0);
            }
            if (child > 0)
                m.eq("the child's lock", locked.wait(10000), '!');
            const run_result init = in_row({"init", "--force"});
            m.eq("init --force", init.status, r.status).because(::testing::Message() << init);
            if (child > 0) {
                done.post();
                m.eq("the child", mervane_test::wait_child(child, 10), 0);
            }
            if (r.status != 0)
                m.eq("init --force once the lock is gone", in_row({"init", "--force"}).status, 0);
            m.eq("schema after init", in_row({"schema"}).out, "");
            return m.result();
        };
        mervane_test::expect_at(r.at, r.name, check());
    }
}

TEST_F(CmdTest, AHeaderWithAValidMagicButImpossibleCountsIsDamaged) {
    declare_schema();
    // The store was made by real commands, so the magic stays valid and the count is the one thing
    // wrong with it.
    std::string bytes = store_bytes();
    // cf_used is the ninth word.
    bytes.replace(32, 4, std::string("\x7f\x00\x00\x00", 4));
    // The ninth word starts at byte 8 * 4 = 32. With the most significant byte first, 7f 00 00 00
    // is 0x7F000000 = 2130706432, far over the limit of 2097152. In the other byte order it would
    // be 127, a possible count. The replacement string is given its length of 4 because it holds
    // zero bytes.
    write_file(store, bytes);
    expect_failure(mervane({"list"}), 3,
                   "mervane: list: the store header is damaged (cf_used 2130706432 is outside "
                   "0..2097152); see mervane check");
}

TEST_F(CmdTest, AStoreNeverWrittenIsEmptyNotDamaged) {
    // A file of no bytes and one of 100 zero bytes must both read as empty with status 0, in
    // contrast to the damaged headers above, which give 3.
    for (const std::string &content : {std::string(), std::string(100, '\0')}) {
        write_file(store, content);
        expect_runs({{MERVANE_HERE, {"list"}, 0, "", ""}, {MERVANE_HERE, {"schema"}, 0, "", ""}});
    }
}

// ---------------------------------------------------------------------------
// Bounded waits and holder
// ---------------------------------------------------------------------------

TEST_F(CmdTest, AWaitThatRunsOutExitsFourAndChangesNothing) {
    declare_schema();
    lock_holder writer(CFG_LOCK_WRITE);
    ASSERT_TRUE(writer.locked());
    // The id is copied into the expected text while the child lives; after release() the holder no
    // longer has it.
    const std::string pid = std::to_string(writer.pid());
    const std::string before = store_bytes();
    // The rows show when the waiting notice comes: a wait of 1.5 prints it before the failure,
    // while --no-wait, a wait of 0 and one of 0.3 end without it. All four runs fail with 4.
    const std::string held = "the write lock held by process " + pid + " (dumper)";
    // clang-format off
    expect_runs({
        {MERVANE_HERE, {"--no-wait", "list"}, 4, "",
         "mervane: list: lock not available: " + held + "\n"},
        {MERVANE_HERE, {"--wait", "0", "add", "dev", "x"}, 4, "",
         "mervane: add: lock not available: " + held + "\n"},
        {MERVANE_HERE, {"--wait", "1.5", "add", "dev", "x"}, 4, "",
         "mervane: add: waiting for " + held + "\nmervane: add: lock not available: " + held + "\n"},
        {MERVANE_HERE, {"--wait=0.3", "get", "dev.set1"}, 4, "",
         "mervane: get: lock not available: " + held + "\n"},
    });
    // clang-format on
    expect_store_unchanged(before);
    // A status of 0 shows that the holder got the lock and closed the store in order. The add that
    // failed before must now succeed without waiting.
    EXPECT_EQ(writer.release(), 0);
    expect_runs({{MERVANE_HERE, {"--no-wait", "add", "dev", "x"}, 0, "dev.set1\n", ""}});
}

TEST_F(CmdTest, ReadersDoNotKeepReadersOutAndANoticeNamesTheHolder) {
    declare_schema();
    lock_holder reader(CFG_LOCK_READ);
    ASSERT_TRUE(reader.locked());
    // Kept for the notice checked at the end, because release() sets the holder's own copy to -1.
    const pid_t reader_pid = reader.pid();
    expect_runs({{MERVANE_HERE, {"--no-wait", "list"}, 0, "", ""}});
    // A writer waits without limit; once the reader leaves it goes on, after
    // the one notice.
    run_result r;
    // Runs in a thread because the call comes back when the command ends, and the command cannot
    // end before this thread releases the reader.
    std::thread writer([&] { r = run_mervane({"add", "dev", "x"}); });
    // Long enough for the notice to be printed: the test above expects it within a wait of 1.5
    // seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_EQ(reader.release(), 0);
    // The thread writes r, so r must not be read before the join.
    writer.join();
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "dev.set1\n");
    // Standard error is compared in full, so a second notice, or one that names another process,
    // fails here.
    EXPECT_EQ(r.err, "mervane: add: waiting for the read lock held by process " +
                         std::to_string(reader_pid) + " (dumper)\n");
}

TEST_F(CmdTest, HolderListsEveryReaderAndTheWaitersAndExitsZero) {
    declare_schema();
    // Two readers can hold the lock at once, and together they keep the writer below waiting.
    lock_holder first(CFG_LOCK_READ), second(CFG_LOCK_READ);
    ASSERT_TRUE(first.locked());
    ASSERT_TRUE(second.locked());
    run_result waiting;
    // The readers stay for longer than this wait of 3 seconds, so the add must give up with 4,
    // which is checked after the join.
    std::thread writer([&] { waiting = run_mervane({"--wait", "3", "add", "dev", "x"}); });
    // Gives the writer time to start and queue for the lock. The holder command has to run while
    // it is still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const run_result r = mervane({"holder"});
    writer.join();
    EXPECT_EQ(waiting.status, 4) << waiting;
    EXPECT_EQ(r.status, 0) << r;
    // Holders in the kernel's order, then the waiter.
    const std::string a =
        "read lock held by process " + std::to_string(first.pid()) + " (dumper)\n";
    const std::string b =
        "read lock held by process " + std::to_string(second.pid()) + " (dumper)\n";
    // The order of the two readers is not fixed, so either is accepted, but both lines must come
    // before any waiter.
    EXPECT_TRUE(r.out.starts_with(a + b) || r.out.starts_with(b + a)) << r;
    EXPECT_NE(r.out.find(") waits for the write lock\n"), std::string::npos) << r;
    // The waiter is listed under its own process name, which tells it from the two holders called
    // dumper.
    EXPECT_NE(r.out.find("(mervane-test) waits"), std::string::npos) << r;
    EXPECT_EQ(r.err, "");
    first.release();
    second.release();
    expect_runs({{MERVANE_HERE, {"holder"}, 0, "not locked\n", ""}});
}

// A process's name is chosen by its user: holder and the lock notices show
// its control characters escaped, so no user can write to the terminal of
// the one who asks.
TEST_F(CmdTest, AHoldersNameIsShownWithItsControlCharactersEscaped) {
    declare_schema();
    lock_holder writer(CFG_LOCK_WRITE, {}, "h\x1b[2J\r\\x");
    ASSERT_TRUE(writer.locked());
    const std::string held =
        "the write lock held by process " + std::to_string(writer.pid()) + " (h\\x1B[2J\\x0D\\\\x)";
    const std::string holder =
        "write lock held by process " + std::to_string(writer.pid()) + " (h\\x1B[2J\\x0D\\\\x)\n";
    // clang-format off
    expect_runs({
        {MERVANE_HERE, {"holder"}, 0, holder, ""},
        {MERVANE_HERE, {"--no-wait", "list"}, 4, "",
         "mervane: list: lock not available: " + held + "\n"},
        {MERVANE_HERE, {"--wait", "1.5", "list"}, 4, "",
         "mervane: list: waiting for " + held + "\nmervane: list: lock not available: " + held +
         "\n"},
    });
    // clang-format on
    EXPECT_EQ(writer.release(), 0);
}

// A device store's lock lies on its byte of the lock file: holder finds
// the process that holds it, and does not count it as a slot.
TEST_F(CmdTest, HolderFindsTheLockOfADeviceStore) {
    // /dev/null is a device that is there on any Linux system and needs no preparation. holder
    // asks about the lock and not about the content, so an empty device will do.
    root.set_location("/dev/null");
    lock_holder writer(CFG_LOCK_WRITE);
    ASSERT_TRUE(writer.locked());
    const run_result r = mervane({"holder"});
    const run_result j = mervane({"holder", "--json"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "write lock held by process " + std::to_string(writer.pid()) + " (dumper)\n")
        << r;
    EXPECT_NE(j.out.find("\"slot_table_full\":false"), std::string::npos) << j;
    writer.release();
    expect_runs({{MERVANE_HERE, {"holder"}, 0, "not locked\n", ""}});
}

// Every slot of the daemon's table locked by its owner: new clients run
// without a slot, and holder says so.  One child holds all the slot locks
// (a bounded table: at most CFG_SLOT_WALK_MAX slots).
TEST_F(CmdTest, HolderSaysWhenTheSlotTableHasNoFreeSlot) {
    declare_schema();
    const std::string lock_file = root.lock_file();
    // Makes a table of the given number of slots, has a child lock them all, and returns what
    // holder prints as text and as JSON while the locks stand.
    const auto holder_with_slots = [&](int slots) {
        // The file is made just as long as the slots need, so its length says how many there are.
        write_file(lock_file, std::string(static_cast<size_t>(slots) * CFG_SLOT_SIZE, '\0'));
        mervane_test::Signal locked, release;
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
            for (int i = 0; fd >= 0 && i < slots; ++i) {
                struct flock slot {};
                slot.l_type = F_WRLCK;
                slot.l_whence = SEEK_SET;
                // Slot i covers the bytes from i * CFG_SLOT_SIZE up to the start of slot i + 1.
                // The ranges touch without a gap, so the kernel may keep them as one long lock of
                // this process.
                slot.l_start = static_cast<off_t>(i) * CFG_SLOT_SIZE;
                slot.l_len = CFG_SLOT_SIZE;
                // F_SETLK does not wait. A slot locked by someone else ends the child with 1
                // before it posts, and both the wait and the exit status then fail the test.
                if (::fcntl(fd, F_SETLK, &slot) != 0)
                    ::_exit(1);
            }
            locked.post();
            release.wait(60000);
            ::_exit(0);
        }
        // An EXPECT, because a googletest ASSERT returns without a value and cannot stand in a
        // lambda that returns a pair.
        EXPECT_EQ(locked.wait(30000), '!');
        const run_result r = mervane({"holder"});
        const run_result j = mervane({"holder", "--json"});
        release.post();
        // Record locks go with the process that holds them, so once the child is reaped the next
        // call starts from a lock file that nobody holds.
        EXPECT_EQ(mervane_test::wait_child(child), 0);
        return std::make_pair(r, j);
    };
    // Tests the boundary from below: every slot in the file is locked, yet the table could still
    // grow by one, so it does not count as full.
    const auto [room, room_json] = holder_with_slots(CFG_SLOT_WALK_MAX - 1);
    EXPECT_EQ(room.out, "not locked\n") << room;
    EXPECT_NE(room_json.out.find("\"slot_table_full\":false"), std::string::npos) << room_json;
    const auto [full, full_json] = holder_with_slots(CFG_SLOT_WALK_MAX);
    // A full table is a remark and not a failure: holder still exits with 0 and still answers that
    // the store is not locked.
    EXPECT_EQ(full.status, 0);
    EXPECT_EQ(full.out, "not locked\nthe lock daemon's slot table is full (" +
                            std::to_string(CFG_SLOT_WALK_MAX) +
                            " slots): new clients run without a slot\n")
        << full;
    EXPECT_NE(full_json.out.find("\"slot_table_full\":true"), std::string::npos) << full_json;
}

// ---------------------------------------------------------------------------
// Edits keep what they do not change
// ---------------------------------------------------------------------------

TEST_F(CmdTest, SetKeepsTheNodeOfTheEntryUnlessNodeSaysOtherwise) {
    // Set numbers count the entries that --node lets through. Entry c is dev.set3 in the full list
    // but dev.set1 for n2. Replacing dev.set1 as a whole moves it behind the others: a, b, c
    // become b, c, a2, and a2 keeps the node n1. Afterwards dev.set1 is b, so the later edit of
    // cnode binds b to n3.
    declare_schema();
    ok({"--node", "n1", "add", "dev", "a", "rw"});
    // Added without --node, so its cnode is shown as \"-\", the sign of an entry bound to no node.
    ok({"add", "dev", "b", "ro"});
    ok({"--node", "n2", "add", "dev", "c", "wo"});
    // clang-format off
    expect_runs({
        {MERVANE_HERE, {"set", "dev.set3.mode", "rw"}, 0, "", ""},
        {MERVANE_HERE, {"set", "dev.set1.mode", "ro"}, 0, "", ""},
        {MERVANE_HERE, {"list"}, 0, "dev.set1: a ro n1\ndev.set2: b ro -\ndev.set3: c rw n2\n", ""},
        {MERVANE_HERE, {"--node", "n2", "list"}, 0, "dev.set1: c rw n2\n", ""},
        // A whole set moves behind the others; its key is told unbound.
        {MERVANE_HERE, {"set", "dev.set1", "a2", "wo"}, 0, "dev.set3\n", ""},
        {MERVANE_HERE, {"list"}, 0, "dev.set1: b ro -\ndev.set2: c rw n2\ndev.set3: a2 wo n1\n",
         ""},
        {MERVANE_HERE, {"--node", "n3", "set", "dev.set1.mode", "rw"}, 1, "",
         "mervane: set: dev.set1.mode: no such entry\n"},
        {MERVANE_HERE, {"set", "dev.set1.cnode", "n3"}, 0, "", ""},
        {MERVANE_HERE, {"--node", "n3", "list"}, 0, "dev.set1: b ro n3\n", ""},
    });
    // clang-format on
}

TEST_F(CmdTest, OptionsAddRefusesAPlainValueUnlessForced) {
    ok({"schema", "add", "C", "sys.name.opts"});
    ok({"add", "sys", "s1", "ro"});
    // \"-\" stands for an empty field, so options add may start a list in it, whereas the 'ro' of
    // s1 is a value that would be spoilt.
    ok({"add", "sys", "s2", "-"});
    // The second refusal also aims at the field holding 'ro', yet gives 2 and not 3: the bad
    // operand is found first. \"v;x=1\" must be refused because, once stored, it would read back
    // as two options.
    const std::string before = store_bytes();
    // clang-format off
    expect_runs({
        {MERVANE_HERE, {"options", "add", "sys.set1.opts", "k", "v"}, 3, "",
         "mervane: options add: sys.set1.opts: the field holds the value 'ro', not an option list "
         "(--force appends all the same)\n"},
        {MERVANE_HERE, {"options", "add", "sys.set1.opts", "k", "v;x=1"}, 2, "",
         "mervane: options add: sys.set1.opts: an option name or value must not hold a space, ';' "
         "or '='\n"},
    });
    // clang-format on
    expect_store_unchanged(before);
    // A table of its own, so that the comparison above covers just the refused edits. The forced
    // row shows what --force means: 'ro' followed by \"k=v;\" gives \"rok=v;\", with nothing put
    // between them.
    expect_runs({
        {MERVANE_HERE, {"options", "add", "sys.set2.opts", "k", "v"}, 0, "", ""},
        {MERVANE_HERE, {"options", "add", "sys.set2.opts", "j", "w"}, 0, "", ""},
        {MERVANE_HERE, {"options", "sys.set2.opts"}, 0, "k=v\nj=w\n", ""},
        {MERVANE_HERE, {"options", "add", "--force", "sys.set1.opts", "k", "v"}, 0, "", ""},
        {MERVANE_HERE, {"get", "sys.set1.opts"}, 0, "rok=v;\n", ""},
    });
}

TEST_F(CmdTest, PKeysThatListPrintsWorkInGetSetAndDelete) {
    // Declares lim without the cnode field that declare_schema gives it, so the lists here end
    // with the value of high.
    ok({"schema", "add", "P", "lim.low.high"});
    // Makes lim.set1 to lim.set3, told apart by low. Deleting lim.set2 later moves 30 31 up from
    // lim.set3 to lim.set2, so a key holds only until an entry before it goes. Keys past the end
    // give 1 in get, set and delete.
    for (const char *low : {"1", "2", "3"})
        ok({"-P", "add", "lim", low, "9"});
    // clang-format off
    expect_runs({
        {MERVANE_HERE, {"-P", "list"}, 0, "lim.set1: 1 9\nlim.set2: 2 9\nlim.set3: 3 9\n", ""},
        {MERVANE_HERE, {"-P", "get", "lim.set2"}, 0, "2 9\n", ""},
        {MERVANE_HERE, {"-P", "get", "lim.set3.low"}, 0, "3\n", ""},
        {MERVANE_HERE, {"-P", "get", "lim.set1.high"}, 0, "9\n", ""},
        {MERVANE_HERE, {"-P", "get", "lim.set4"}, 1, "", "mervane: get: lim.set4: no such entry\n"},
        {MERVANE_HERE, {"-P", "set", "lim.set2.high", "7"}, 0, "", ""},
        {MERVANE_HERE, {"-P", "set", "lim.set3", "30", "31"}, 0, "", ""},
        {MERVANE_HERE, {"-P", "set", "lim.set5.low", "0"}, 1, "",
         "mervane: set: lim.set5.low: no such entry\n"},
        {MERVANE_HERE, {"-P", "list"}, 0, "lim.set1: 1 9\nlim.set2: 2 7\nlim.set3: 30 31\n", ""},
        {MERVANE_HERE, {"-P", "delete", "lim.set2"}, 0, "", ""},
        {MERVANE_HERE, {"-P", "delete", "lim.set7"}, 1, "",
         "mervane: delete: lim.set7: no such entry\n"},
        {MERVANE_HERE, {"-P", "list"}, 0, "lim.set1: 1 9\nlim.set2: 30 31\n", ""},
        {MERVANE_HERE, {"check"}, 0, "no problems found\n", ""},
    });
    // clang-format on
}

// ---------------------------------------------------------------------------
// Scripting
// ---------------------------------------------------------------------------

TEST_F(CmdTest, VersionHelpAndOptionsAsScriptsExpectThem) {
    const run_result v = mervane({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(v.out.starts_with("mervane ") && v.out.ends_with("\n") && v.out.size() > 10) << v;
    EXPECT_EQ(ok({"help", "help"}).rfind("usage: mervane help [SUBCOMMAND]\n", 0), 0u);
    for (const char *sub : {"init", "batch", "watch"})
        EXPECT_NE(ok({"--help"}).find(std::string("\n  ") + sub + " "), std::string::npos) << sub;
    // clang-format off
    expect_runs({
        {MERVANE_HERE, {"--lsit"}, 2, "",
         "mervane: unknown option --lsit (a value that begins with '-' goes after --)\n"},
        {MERVANE_HERE, {"list", "--wait"}, 2, "",
         "mervane: list: --wait needs a value (usage: mervane list [--keys] [TAG])\n"},
    });
    // clang-format on
}

// On a node with a lease file whose lease cannot be had, every lease action
// and every store command fails with status 3 and says why, and nothing is
// written: neither the lease area nor the store.
TEST_F(CmdTest, ALeaseThatCannotBeHadFailsWithThreeAndSaysWhy) {
    declare_schema();
    ok({"add", "dev", "a"});
    const std::string before = store_bytes();
    const std::string area = root.path("/lease-area");
    // Written after the entry was added, because from here on a store command needs the lease. The
    // library name set next does not exist, so loading fails even on a machine that has sanlock
    // installed.
    write_file(root.path("/etc/opt/Pandrel/mervane.lease"), "lease " + area + "\nhost_id 1\n");
    ::setenv("MERVANE_TEST_SANLOCK_LIBRARY", "libno-such-sanlock.so.1", 1);
#ifdef MERVANE_HAVE_SANLOCK
    // The lease command and the library give different reasons, and both depend on whether support
    // was built in, so each build has its own pair of texts.
    const std::string lease_reason =
        "cannot load libno-such-sanlock.so.1 (install libsanlock-client1)";
    const std::string lock_reason = "libsanlock_client.so.1 cannot be loaded";
#else
    const std::string lease_reason =
        "mervane was built without cluster lease support (install libsanlock-dev and build it "
        "again)";
    const std::string lock_reason = "libmervane was built without cluster lease support";
#endif
    for (const char *action : {"init", "join", "leave", "status"}) {
        SCOPED_TRACE(action);
        expect_failure(mervane({"lease", action}), 3,
                       std::string("mervane: lease: ") + lease_reason);
    }
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"list"}, {"add", "dev", "b"}}) {
        SCOPED_TRACE(args[0]);
        const run_result r = mervane(args);
        EXPECT_EQ(r.status, 3) << r;
        EXPECT_EQ(r.out, "") << r;
        // Searches for the reason instead of comparing the whole line, because the text around it
        // is not what this test is about.
        EXPECT_NE(r.err.find(lock_reason), std::string::npos) << r;
    }
    ::unsetenv("MERVANE_TEST_SANLOCK_LIBRARY");
    // The lease area must not exist even after \"lease init\", which would be the action to create
    // it.
    EXPECT_FALSE(mervane_test::file_exists(area));
    expect_store_unchanged(before);
}

// With no sanlock daemon to reach (its socket directory empty, through
// SANLOCK_RUN_DIR) lease init and join fail with 3, name the system's
// reason for the failed connect and point at the daemon, rather than
// "Unknown error".  (lease leave then says the host was not in the
// lockspace: without the daemon it is in none.)
TEST_F(CmdTest, ALeaseActionWithoutTheSanlockDaemonNamesTheReason) {
    const std::string area = root.path("/lease-area");
    const std::string run_dir = root.path("/sanlock-run");
    ASSERT_EQ(::mkdir(run_dir.c_str(), 0755), 0);
    write_file(root.path("/etc/opt/Pandrel/mervane.lease"), "lease " + area + "\nhost_id 1\n");
    ::setenv("SANLOCK_RUN_DIR", run_dir.c_str(), 1);
    const std::string no_daemon = std::string(std::strerror(ENOENT)) +
                                  " (-2); is the sanlock daemon running (sanlock.service)?";
    struct row {
        mervane_test::source_site at;
        const char *action;
        std::string line;
    };
    // clang-format off
    const std::vector<row> rows{
        {MERVANE_HERE, "init", "mervane: lease: writing the lockspace to " + area + ": " + no_daemon},
        {MERVANE_HERE, "join", "mervane: lease: joining lockspace mervane: " + no_daemon},
    };
    // clang-format on
    for (const row &r : rows) {
        const run_result run = mervane({"lease", r.action});
        if (run.err.find("cannot load") != std::string::npos ||
            run.err.find("built without") != std::string::npos)
            GTEST_SKIP() << "no sanlock client library: " << run.err;
        expect_failure(run, 3, r.line, r.at);
    }
    ::unsetenv("SANLOCK_RUN_DIR");
}

// lease status shows the lease area's path with its control bytes escaped,
// as values are shown: a path in the lease file never drives the terminal.
TEST_F(CmdTest, LeaseStatusShowsTheAreaPathEscaped) {
    const std::string area = root.path("/a\x1b[2Jb\x07");
    const std::string shown = root.path("/a\\x1B[2Jb\\x07");
    const std::string run_dir = root.path("/sanlock-run");
    ASSERT_EQ(::mkdir(run_dir.c_str(), 0755), 0);
    write_file(root.path("/etc/opt/Pandrel/mervane.lease"), "lease " + area + "\nhost_id 1\n");
    ::setenv("SANLOCK_RUN_DIR", run_dir.c_str(), 1);
    const run_result r = mervane({"lease", "status"});
    ::unsetenv("SANLOCK_RUN_DIR");
    if (r.err.find("cannot load") != std::string::npos ||
        r.err.find("built without") != std::string::npos)
        GTEST_SKIP() << "no sanlock client library: " << r.err;
    mervane_test::mismatches m;
    m.eq("status", r.status, 0)
        .eq("standard error", r.err, "")
        .that("first line", r.out.starts_with("lockspace mervane on " + shown + "\n"))
        .that("area line",
              r.out.find("(the lease area " + shown + " does not exist)\n") != std::string::npos)
        .that("no raw control byte", r.out.find_first_of("\x1b\x07") == std::string::npos);
    EXPECT_TRUE(m.result()) << r;
}

// lease init writes the area it is given, never a file planted there: a
// symbolic link in a directory that others may write is not followed, a
// file of another user, a second name of a file and a FIFO are refused,
// and the file they lead to stays as it was.  A link where only root could
// have made it (as in /dev/disk) is followed.
TEST_F(CmdTest, LeaseInitWritesOnlyTheAreaItExpects) {
    const std::string shared = root.path("/var/tmp");
    const std::string own = root.path("/own");
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    const std::string victim = root.path("/victim");
    struct case_ {
        mervane_test::source_site at;
        const char *name;
        std::string area;
        std::function<bool(const std::string &area)> plant;
        std::string refusal; // "": the area is taken, the victim grows to 2 MiB
    };
    const std::string not_an_area =
        ": not a lease area (a block device, or a regular file of this user's with one name)";
    // clang-format off
    const std::vector<case_> cases{
        {MERVANE_HERE, "LinkInASharedDirectory", shared + "/area", [&](const std::string &a) {
             return ::symlink(victim.c_str(), a.c_str()) == 0; },
         ": a symbolic link in a directory others may write"},
        {MERVANE_HERE, "HardLink", shared + "/area", [&](const std::string &a) {
             return ::link(victim.c_str(), a.c_str()) == 0; }, not_an_area},
        {MERVANE_HERE, "AnotherUsersFile", shared + "/area", [&](const std::string &a) {
             write_file(a, "");
             return ::getuid() != 0 || ::chown(a.c_str(), 65534, 65534) == 0; }, not_an_area},
        {MERVANE_HERE, "Fifo", shared + "/area", [&](const std::string &a) {
             return ::mkfifo(a.c_str(), 0600) == 0; }, not_an_area},
        {MERVANE_HERE, "LinkWhereOnlyItsOwnerWrites", own + "/area", [&](const std::string &a) {
             return ::symlink(victim.c_str(), a.c_str()) == 0; }, ""},
    };
    // clang-format on
    for (const case_ &c : cases) {
        mervane_test::mismatches m;
        write_file(victim, "precious");
        ::unlink(c.area.c_str());
        write_file(root.path("/etc/opt/Pandrel/mervane.lease"),
                   "lease " + c.area + "\nhost_id 1\n");
        m.that("planted", c.plant(c.area));
        const run_result r = mervane({"lease", "init"});
        if (r.err.find("cannot load") != std::string::npos ||
            r.err.find("built without") != std::string::npos)
            GTEST_SKIP() << "no sanlock client library: " << r.err;
        if (!c.refusal.empty()) {
            m.eq("status", r.status, 3);
            m.eq("stderr", r.err, "mervane: lease: " + c.area + c.refusal + "\n");
            m.that("the victim is unchanged", read_file(victim) == "precious");
        } else {
            m.eq("no refusal",
                 r.err.find("lease area (") == std::string::npos &&
                     r.err.find("symbolic link") == std::string::npos,
                 true);
            m.ge("victim size", mervane_test::file_size(victim), off_t{2} << 20);
        }
        mervane_test::expect_at(c.at, c.name, m.result() << r);
    }
}

TEST_F(CmdTest, JsonOnEverySubcommandWithErrorsAsJson) {
    declare_schema();
    ok({"add", "dev", "a"});
    // clang-format off
    expect_runs({
        {MERVANE_HERE, {"--json", "add", "dev", "b"}, 0, "{\"key\":\"dev.set2\"}\n", ""},
        {MERVANE_HERE, {"--json", "set", "dev.set1.mode", "rw"}, 0, "{\"key\":\"dev.set1.mode\"}\n",
         ""},
        {MERVANE_HERE, {"--json", "schema"}, 0,
         "{\"declarations\":["
         "{\"text\":\"C:dev.path.mode.cnode\",\"section\":\"C\",\"tag\":\"dev\","
         "\"fields\":[\"path\",\"mode\",\"cnode\"]},"
         "{\"text\":\"C:disk.name.size\",\"section\":\"C\",\"tag\":\"disk\","
         "\"fields\":[\"name\",\"size\"]},"
         "{\"text\":\"P:lim.low.high.cnode\",\"section\":\"P\",\"tag\":\"lim\","
         "\"fields\":[\"low\",\"high\",\"cnode\"]}]}\n",
         ""},
        {MERVANE_HERE, {"--json", "delete", "dev.set2"}, 0, "{\"deleted\":\"dev.set2\"}\n", ""},
        {MERVANE_HERE, {"--json", "location"}, 0, "{\"location\":\"" + store + "\"}\n", ""},
        {MERVANE_HERE, {"--json", "get", "dev.set9"}, 1, "",
         "{\"error\":\"get: dev.set9: no such entry\",\"status\":1}\n"},
        {MERVANE_HERE, {"--json", "frob"}, 2, "",
         "{\"error\":\"frob: unknown subcommand (see mervane --help)\",\"status\":2}\n"},
    });
    // clang-format on
}

TEST_F(CmdTest, JsonEscapesBytesThatAreNotUtf8SoThatTheyRoundTrip) {
    declare_schema();
    // Valid UTF-8 stays; \xff and a cut sequence are single bytes; U+00FF
    // itself (\xc3\xbf) is a character and stays one.
    ok({"add", "disk", "\xc3\xbf\xff", "\xe2\x82"});
    // clang-format off
    expect_runs({
        {MERVANE_HERE, {"--json", "get", "disk.set1.name"}, 0,
         "{\"key\":\"disk.set1.name\",\"value\":\"\xc3\xbf\\udcff\"}\n", ""},
        {MERVANE_HERE, {"--json", "get", "disk.set1.size"}, 0,
         "{\"key\":\"disk.set1.size\",\"value\":\"\\udce2\\udc82\"}\n", ""},
    });
    // clang-format on
}

TEST_F(CmdTest, ListPrintsValuesSeparatedBySingleSpaces) {
    ok({"schema", "add", "C", "t.a.b.c"});
    // The uneven spacing comes in through a dump, where the value is a line of text. The operands
    // of add would arrive as separate words.
    write_file(root.dir() + "/d", "mervane-dump 1\nschema C:t.a.b.c\nC t:   x    y  z   \n");
    ok({"load", root.dir() + "/d"});
    // list and get must agree: three words with one space between them, and none left at the end.
    expect_runs({{MERVANE_HERE, {"list"}, 0, "t.set1: x y z\n", ""},
                 {MERVANE_HERE, {"get", "t.set1"}, 0, "x y z\n", ""}});
}

TEST_F(CmdTest, BashCompletionOffersSubcommandsAndOptions) {
    const std::string script = MERVANE_COMPLETION;
    if (::access("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "no bash here";
    struct completion {
        mervane_test::source_site at;
        std::string words; // the command line so far
        std::string offered;
    };
    for (const completion &c : std::vector<completion>{
             {MERVANE_HERE, "mervane sch", "schema"},
             {MERVANE_HERE, "mervane schema ", "add"},
             {MERVANE_HERE, "mervane schema add ", "C P"},
             {MERVANE_HERE, "mervane --no", "--node --no-wait"},
             {MERVANE_HERE, "mervane --store /x ba", "backup batch"},
             {MERVANE_HERE, "mervane --store /x bat", "batch"},
             {MERVANE_HERE, "mervane help wa", "watch"},
         }) {
        // The words as bash splits the line, an empty last one after a space.
        const std::string test_script = root.dir() + "/complete.sh";
        const std::string out_file = root.dir() + "/completion";
        write_file(test_script, "source '" + script + "'\n" + "COMP_LINE='" + c.words +
                                    "'\n"
                                    "read -ra COMP_WORDS <<< \"$COMP_LINE\"\n"
                                    "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
                                    "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                                    "_mervane\n"
                                    "echo \"${COMPREPLY[*]}\"\n");
        const int status =
            std::system(("/bin/bash '" + test_script + "' > '" + out_file + "' 2>&1").c_str());
        mervane_test::mismatches m;
        m.eq("bash status", status, 0).eq("offered", read_file(out_file), c.offered + "\n");
        mervane_test::expect_at(c.at, c.words, m.result());
        if (status != 0)
            return;
    }
}

// ---------------------------------------------------------------------------
// batch
// ---------------------------------------------------------------------------

TEST_F(CmdTest, BatchAppliesEveryLineInOneCommitOrNone) {
    declare_schema();
    ok({"add", "dev", "a"});
    const std::string good = "# a comment, then an empty line\n\n"
                             "schema add C vol.name.size\n"
                             "add vol v1 10\n"
                             "set vol.set1.size 20\n"
                             "--node n1 add dev b\n"
                             "-P add lim 1 2\n"
                             "delete dev.set1\n";
    expect_runs({{MERVANE_HERE, {"batch"}, 0, "vol.set1\ndev.set1\nlim.set1\n", ""}}, good);
    // clang-format off
    expect_runs({
        {MERVANE_HERE, {"list"}, 0, "vol.set1: v1 20\ndev.set1: b - n1\n", ""},
        {MERVANE_HERE, {"-P", "list"}, 0, "lim.set1: 1 2 -\n", ""},
        {MERVANE_HERE, {"schema"}, 0,
         "C:dev.path.mode.cnode\nC:disk.name.size\nP:lim.low.high.cnode\nC:vol.name.size\n", ""},
    });
    // clang-format on
    const std::string before = store_bytes();
    struct bad {
        mervane_test::source_site at;
        std::string input;
        int status;
        std::string err;
    };
    for (const bad &b : std::vector<bad>{
             {MERVANE_HERE, "add vol v2 1\nset vol.set9.size 1\n", 1,
              "mervane: batch: line 2: set: vol.set9.size: no such entry; nothing was changed\n"},
             {MERVANE_HERE, "schema add C w.x\nadd w a b\n", 2,
              "mervane: batch: line 2: add: w: tag w declares 1 fields, the value has 2 words; "
              "nothing was changed\n"},
             {MERVANE_HERE, "add vol v3\nschema add C y.z\n", 2,
              "mervane: batch: line 2: declarations (schema add) come before the other lines "
              "(usage: mervane batch [FILE|-])\n"},
             // A declaration's text is judged as schema add judges it.
             {MERVANE_HERE, "schema add C t" + std::string(1, '\x7f') + ".f\n", 2,
              "mervane: batch: line 1: schema add: t\\x7F.f: a tag or field name must not hold "
              "spaces, ':' or control characters; nothing was changed\n"},
             {MERVANE_HERE, "list\n", 2,
              "mervane: batch: line 1: list: not a subcommand of a batch (schema add, add, set, "
              "delete, options add, expect, expect-absent) (usage: mervane batch [FILE|-])\n"},
             {MERVANE_HERE, "-Q add vol v\n", 2,
              "mervane: batch: line 1: unknown option -Q (usage: mervane batch [FILE|-])\n"},
             // Words echoed from the script show their control characters
             // escaped: a CRLF line end, a terminal's escape sequence.
             {MERVANE_HERE, "add\r\n", 2,
              "mervane: batch: line 1: add\\x0D: not a subcommand of a batch (schema add, add, "
              "set, delete, options add, expect, expect-absent) (usage: mervane batch [FILE|-])\n"},
             {MERVANE_HERE, "\x1b[2Jset vol.set1.size 1\n", 2,
              "mervane: batch: line 1: \\x1B[2Jset: not a subcommand of a batch (schema add, "
              "add, set, delete, options add, expect, expect-absent) (usage: mervane batch "
              "[FILE|-])\n"},
             {MERVANE_HERE, "schema add \x1b[2J t.f\n", 2,
              "mervane: batch: line 1: \\x1B[2J: the section is C or P (usage: mervane batch "
              "[FILE|-])\n"},
         }) {
        const run_result r = mervane({"batch", "-"}, b.input);
        mervane_test::mismatches m;
        m.also("batch", gave(r, b.status, "", b.err)).also("batch", store_unchanged(before));
        mervane_test::expect_at(b.at, b.input, m.result());
    }
}

// ---------------------------------------------------------------------------
// watch
// ---------------------------------------------------------------------------

TEST_F(CmdTest, WatchPrintsALineAtEachCommitThatChangesWhatItWatches) {
    declare_schema();
    // Added before the watches start, so it is part of what they begin with and not one of the
    // commits counted below.
    ok({"add", "dev", "a", "rw"});
    // Each watch runs until the test's bound ends it (status -1).
    run_result all, one_key, one_tag;
    std::thread t1([&] { all = run_mervane({"watch"}, "", 4); });
    std::thread t2([&] { one_key = run_mervane({"watch", "dev.set1.mode"}, "", 4); });
    std::thread t3([&] { one_tag = run_mervane({"watch", "disk"}, "", 4); });
    // The watches must have taken in the starting state before the first change, or they would not
    // report it.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ok({"set", "dev.set1.mode", "ro"});
    // The pauses keep the commits apart, so that a watch can see the value between two changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ok({"add", "disk", "d1", "5"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ok({"delete", "dev.set1"});
    // The threads write the three results, so all of them are joined before any is read.
    t1.join();
    t2.join();
    t3.join();
    // The watch over everything was still running when its time was up: it had not ended by itself
    // after a change.
    EXPECT_EQ(all.status, -1) << all;
    size_t commits = 0;
    // The search goes on one character behind the last match, so each \"commit \" is counted once.
    // Three are expected, for the set, the add and the delete.
    for (size_t at = all.out.find("commit "); at != std::string::npos;
         at = all.out.find("commit ", at + 1))
        ++commits;
    EXPECT_EQ(commits, 3u) << all;
    // The key's watch reports the set and the delete but is silent about the disk entry, and
    // \"(none)\" tells that the key no longer exists.
    EXPECT_EQ(one_key.out, "dev.set1.mode: ro\ndev.set1.mode: (none)\n") << one_key;
    // The tag's watch prints one line, for the add. The two changes to dev do not concern it.
    EXPECT_EQ(one_tag.out, "disk.set1: d1 5\n") << one_tag;
    EXPECT_EQ(all.err + one_key.err + one_tag.err, "");
}

} // namespace
} // namespace cmd_test
