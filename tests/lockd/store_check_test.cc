// What the daemon learns about its clients' use of the store: the store the
// location file names (followed as it changes), whether a process holds it
// open, and the record locks that /proc/locks shows.
#include "lockd_support.h"
#include "proc_check.h"
#include "store_check.h"
#include "filelock/cfg_lock_layout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using lockd_test::helper_process;
using lockd_test::record_lock_holder;
using mervane_test::TestRoot;
using tarvold::file_id;
using tarvold::record_lock_state;

// The device and inode pair names the file itself, not its path, so a file renamed over the old
// one gets another id. When stat fails the result is a zeroed id instead of an error, so callers
// create the file first.
file_id id_of(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return {st.st_dev, st.st_ino};
}

// A read lock's need on a regular store: the store open for reading.
tarvold::lock_need read_need(const file_id &store) { return {store, tarvold::lock_mode::read}; }

// Which descriptor carries which lock: the store's open mode must allow
// the record lock of the mode asked for, as fcntl would (O_PATH neither,
// O_RDONLY read, O_WRONLY write); a descriptor of the store by O_PATH
// beside it changes nothing.
TEST(StoreAccess, OnlyADescriptorThatCanTakeTheRecordLockCarriesTheLock) {
    using tarvold::lock_mode;
    struct mode_case {
        mervane_test::source_site at;
        const char *name;
        int store_flags;
        bool read, write; // granted
    };
    // clang-format off
    const std::vector<mode_case> cases{
        {MERVANE_HERE, "O_PATH", O_PATH, false, false},
        {MERVANE_HERE, "O_RDONLY", O_RDONLY, true, false},
        {MERVANE_HERE, "O_WRONLY", O_WRONLY, false, true},
        {MERVANE_HERE, "O_RDWR", O_RDWR, true, true},
    };
    // clang-format on
    for (const mode_case &c : cases) {
        mervane_test::mismatches m;
        TestRoot root;
        const std::string store = root.path("/store");
        mervane_test::write_file(store, "");
        const pid_t me = ::getpid();
        // The start time goes with the pid in each call, since a pid alone may be used again by a
        // later process.
        const unsigned long long start = tarvold::process_start_time(me);
        // Opened first, so it gets a lower number than the descriptor under test: a look that
        // stops at the first descriptor on the store would meet O_PATH and wrongly refuse.
        const int path_fd = ::open(store.c_str(), O_PATH | O_CLOEXEC);
        const int fd = ::open(store.c_str(), c.store_flags | O_CLOEXEC);
        m.ge("fd", fd, 0);
        for (const auto &[mode, expected] :
             {std::pair{lock_mode::read, c.read}, std::pair{lock_mode::write, c.write}}) {
            const std::string what = mode == lock_mode::read ? "read" : "write";
            const tarvold::lock_need need{id_of(store), mode};
            // A fresh object for each mode. A refusal is remembered by process, and
            // refused_recently() takes no mode, so with a shared object the refused read of the
            // O_WRONLY row could stand against the write asked next.
            tarvold::store_access access;
            // The clock's zero time will do here, because a new object has no earlier refusal to
            // measure it against.
            m.eq(what + " granted", access.holds_store(me, start, need, 1, {}), expected);
            m.eq(what + " still held", access.still_holds(me, start, need, 1), expected);
        }
        for (int f : {path_fd, fd})
            if (f >= 0)
                ::close(f);
        mervane_test::expect_at(c.at, c.name, m.result());
    }
}

// The fdinfo lines the grant check reads: the octal flags and the inode.
TEST(ParseFdinfo, ReadsTheFlagsAndTheInodeAndNothingMalformed) {
    // Without `flags` the whole text must be rejected; with `flags` but no `ino` it must parse and
    // report no inode. A missing inode line is thus accepted, while a malformed one ("3x") rejects
    // the text although its flags are good. "0189" must not be read as its octal start 01, and
    // fifteen octal sevens need 45 bits, more than a 32-bit unsigned holds.
    struct fdinfo_case {
        mervane_test::source_site at;
        const char *name;
        const char *text;
        std::optional<unsigned> flags;
        std::optional<unsigned long long> ino;
    };
    // clang-format off
    const std::vector<fdinfo_case> cases{
        {MERVANE_HERE, "a file", "pos:\t0\nflags:\t0100002\nmnt_id:\t24\nino:\t3\n", 0100002u, 3ull},
        {MERVANE_HERE, "O_PATH", "pos:\t0\nflags:\t012100000\nmnt_id:\t24\n", 012100000u, std::nullopt},
        {MERVANE_HERE, "lock lines after it", "flags:\t02\nino:\t77\nlock:\t1: POSIX ADVISORY WRITE 5 00:1a:77 0 EOF\n", 02u, 77ull},
        {MERVANE_HERE, "no newline at the end", "flags:\t01", 01u, std::nullopt},
        {MERVANE_HERE, "no flags", "pos:\t0\nino:\t3\n", std::nullopt, std::nullopt},
        {MERVANE_HERE, "flags not octal", "flags:\t0189\n", std::nullopt, std::nullopt},
        {MERVANE_HERE, "flags empty", "flags:\t\n", std::nullopt, std::nullopt},
        {MERVANE_HERE, "inode malformed", "flags:\t02\nino:\t3x\n", std::nullopt, std::nullopt},
        {MERVANE_HERE, "flags too large", "flags:\t777777777777777\n", std::nullopt, std::nullopt},
    };
    // clang-format on
    for (const fdinfo_case &c : cases) {
        mervane_test::mismatches m;
        const auto got = tarvold::parse_fdinfo(c.text);
        m.eq("parsed", got.has_value(), c.flags.has_value());
        // Both sides are tested because either may be empty after a mismatch, which the line above
        // has already recorded; reading an empty optional would be undefined.
        if (got && c.flags) {
            m.eq("flags", got->flags, *c.flags);
            m.eq("ino", got->ino, c.ino);
        }
        mervane_test::expect_at(c.at, c.name, m.result());
    }
}

// The steps share one store_location and run in order, each starting from what the one before
// left. They cannot be reordered or run alone: "b stays" needs b to have been found earlier.
TEST(StoreLocation, FollowsTheLocationFile) {
    TestRoot root;
    const std::string a = root.path("/a"), b = root.path("/b");
    mervane_test::write_file(a, "");
    mervane_test::write_file(b, "");
    struct step {
        mervane_test::source_site at;
        const char *name;
        std::function<void()> change;
        // Kept as a path and turned into an id only after the change has run; the last step gives
        // b a new inode, so an id taken when the table is built would be stale.
        std::string expected; // the path whose file is the store; "" none
        // True only when the file found differs from the last one found. A newline after the same
        // path, or a return to b after two failed looks, finds the same file and must not count as
        // new.
        bool new_generation;
        const char *trouble; // part of the trouble text; "" none
    };
    const std::vector<step> steps = {
        {MERVANE_HERE, "no location file", [&] { ::unlink(root.location_file().c_str()); }, "",
         false, "cannot read the location file"},
        {MERVANE_HERE, "names a", [&] { root.set_location(a); }, a, true, ""},
        {MERVANE_HERE, "unchanged", [] {}, a, false, ""},
        {MERVANE_HERE, "names b", [&] { root.set_location(b); }, b, true, ""},
        {MERVANE_HERE, "names b with a newline", [&] { root.set_location(b + "\n"); }, b, false,
         ""},
        {MERVANE_HERE, "removed: b stays", [&] { ::unlink(root.location_file().c_str()); }, b,
         false, "cannot read the location file"},
        {MERVANE_HERE, "names a missing file: b stays",
         [&] { root.set_location(root.path("/gone")); }, b, false, "cannot find the store"},
        {MERVANE_HERE, "names b again", [&] { root.set_location(b); }, b, false, ""},
        {MERVANE_HERE, "b replaced by another file",
         [&] {
             // The new file is made while b still exists, so the two surely have different inodes.
             // Removing b first and making it again could give back the same inode number and hide
             // the replacement.
             mervane_test::write_file(b + ".new", "");
             ::rename((b + ".new").c_str(), b.c_str());
         },
         b, true, ""},
    };
    tarvold::store_location location;
    // The baseline is taken before the first look, so the first step also proves that finding no
    // store leaves the generation alone.
    unsigned generation = location.generation();
    auto check = [&](const step &s) {
        mervane_test::mismatches m;
        s.change();
        // The look comes before generation() and trouble() are read, so both are checked as they
        // stand after this step's change.
        const std::optional<file_id> found = location.current();
        if (s.expected.empty()) {
            m.that("not found", !(found));
        } else {
            m.that("found", found);
            // Stops before `*found` is read from an empty optional. `generation` then keeps its
            // older value, so a failure here can show up again as a mismatch in the next step.
            if (m.failed())
                return m.result();
            m.eq("*found", *found, id_of(s.expected));
        }
        m.eq("location.generation() != generation", location.generation() != generation,
             s.new_generation);
        generation = location.generation();
        // An empty expectation demands an empty text, not merely any text: after the failed steps,
        // "names b again" checks that the old trouble is cleared.
        if (*s.trouble == '\0') {
            m.eq("location.trouble()", location.trouble(), "");
        } else {
            m.ne("location.trouble().find(s.trouble)", location.trouble().find(s.trouble),
                 std::string::npos)
                .because(::testing::Message() << location.trouble());
        }
        return m.result();
    };
    for (const step &s : steps)
        mervane_test::expect_at(s.at, s.name, check(s));
}

TEST(ProcessFdOn, FindsTheDescriptorOnTheFile) {
    TestRoot root;
    const std::string store = root.path("/store"), other = root.path("/other");
    mervane_test::write_file(store, "");
    mervane_test::write_file(other, "");
    const file_id id = id_of(store);
    const pid_t me = ::getpid();
    EXPECT_EQ(tarvold::process_fd_on(me, id), -1);
    const int held_other = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(tarvold::process_fd_on(me, id), -1) << "another file is not the store";
    const int fd = ::open(store.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tarvold::process_fd_on(me, id), fd);
    // The third argument is a descriptor number to try first. It may only speed up the search: the
    // answer must be the same with a right hint, a wrong one or none.
    EXPECT_EQ(tarvold::process_fd_on(me, id, fd), fd);
    EXPECT_EQ(tarvold::process_fd_on(me, id, held_other), fd) << "a wrong hint is passed over";
    // A pid that names no process to look at gives the same -1 as a process without the file;
    // callers cannot tell the two apart.
    EXPECT_EQ(tarvold::process_fd_on(0, id), -1);
    EXPECT_EQ(tarvold::process_fd_on(lockd_test::dead_pid(), id), -1);
    // Another process holding it.
    helper_process holder([&](helper_process &self) {
        // Readiness is posted only once the open has succeeded, so a failed open makes
        // wait_ready() fail instead of the lookup below.
        const int mine = ::open(store.c_str(), O_RDONLY | O_CLOEXEC);
        if (mine >= 0)
            self.post_ready();
        self.wait_release();
    });
    ASSERT_TRUE(holder.wait_ready());
    // The number belongs to the other process and is not known here, so only its being valid is
    // checked.
    EXPECT_GE(tarvold::process_fd_on(holder.pid(), id), 0);
    ::close(fd);
    // The hint now names a closed descriptor and must not be believed. The helper still has the
    // store open, but that does not count for this process.
    EXPECT_EQ(tarvold::process_fd_on(me, id, fd), -1);
    ::close(held_other);
}

TEST(StoreAccess, RemembersRefusalsForAMoment) {
    TestRoot root;
    const std::string store = root.path("/store");
    mervane_test::write_file(store, "");
    const file_id id = id_of(store);
    const pid_t me = ::getpid();
    const unsigned long long start = tarvold::process_start_time(me);
    using clock = tarvold::store_access::clock;
    const auto t0 = clock::now();
    // One millisecond past the end of a refusal made at t0. Times are handed in as arguments, so
    // the test moves through the memory's span without sleeping.
    const auto later = t0 + tarvold::store_access::kRefusalMemory + std::chrono::milliseconds(1);
    tarvold::store_access access;
    EXPECT_FALSE(access.refused_recently(me, start, t0));
    // The store is not open yet, so this look fails and records the refusal at t0 on which the
    // next checks rest.
    EXPECT_FALSE(access.holds_store(me, start, read_need(id), 1, t0));
    EXPECT_TRUE(access.refused_recently(me, start, t0 + std::chrono::milliseconds(100)));
    EXPECT_FALSE(access.refused_recently(me, start + 1, t0)) << "another process";
    EXPECT_FALSE(access.refused_recently(me, start, later));
    int fd = ::open(store.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor is open by now, yet the answer is still no: within the memory's span the
    // remembered refusal answers, not the process's descriptors.
    EXPECT_FALSE(
        access.holds_store(me, start, read_need(id), 1, t0 + std::chrono::milliseconds(100)))
        << "a refusal stands for a moment";
    EXPECT_TRUE(
        access.holds_store(me, start, read_need(id), 2, t0 + std::chrono::milliseconds(100)))
        << "another store generation is looked at afresh";
    // This start time is not the process's real one and the look still succeeds: it tells
    // remembered processes apart and is not checked against the running process.
    EXPECT_TRUE(access.holds_store(me, start + 1, read_need(id), 2, t0))
        << "another process is looked at";
    EXPECT_TRUE(access.holds_store(me, start, read_need(id), 1, later));
    // Closed and opened again under another number.
    const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    // This look does more than check the closed store: it leaves a new refusal, dated `later`, for
    // forget() to remove.
    EXPECT_FALSE(access.holds_store(me, start, read_need(id), 1, later));
    fd = ::open(store.c_str(), O_RDONLY | O_CLOEXEC);
    // Without this the refusal just recorded would still stand, as the next look is made at the
    // very same time.
    access.forget(me);
    EXPECT_TRUE(access.holds_store(me, start, read_need(id), 1, later));
    ::close(fd);
    ::close(spare);
}

// The look at a holder is made afresh and leaves no refusal behind: a
// holder that closed its store and opens it again is let in at once.
TEST(StoreAccess, HolderLookRemembersNoRefusal) {
    TestRoot root;
    const std::string store = root.path("/store");
    mervane_test::write_file(store, "");
    const file_id id = id_of(store);
    const pid_t me = ::getpid();
    const unsigned long long start = tarvold::process_start_time(me);
    // One fixed time serves every call, so a refusal left behind by still_holds() could not have
    // expired before the last holds_store() and would make it fail.
    const auto now = tarvold::store_access::clock::now();
    tarvold::store_access access;
    int fd = ::open(store.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(access.holds_store(me, start, read_need(id), 1, now));
    EXPECT_TRUE(access.still_holds(me, start, read_need(id), 1));
    ::close(fd);
    EXPECT_FALSE(access.still_holds(me, start, read_need(id), 1));
    EXPECT_FALSE(access.refused_recently(me, start, now));
    fd = ::open(store.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(access.holds_store(me, start, read_need(id), 1, now));
    EXPECT_TRUE(access.still_holds(me, start, read_need(id), 1));
    ::close(fd);
}

TEST(RecordLockStates, ShowWhoHoldsOrWaits) {
    TestRoot root;
    const std::string file = root.path("/locked"), other = root.path("/other");
    mervane_test::write_file(file, std::string(64, '\0'));
    mervane_test::write_file(other, "");
    const file_id id = id_of(file);
    // The first byte after the largest slot table. The cast comes first so that the product is
    // computed as off_t.
    constexpr off_t kTableEnd = off_t{mervane::CFG_SLOT_SIZE} * mervane::CFG_SLOT_WALK_MAX;
    struct lock_case {
        mervane_test::source_site at;
        const char *name;
        std::string path;
        off_t start, len;
        bool skip_slots;
        record_lock_state expected;
    };
    // Skipping slots must drop only a lock of exactly one slot. Bytes 8 to 11 are the slot at
    // index 2 and are passed over; bytes 6 to 9 have the same length but straddle two slots, so
    // they count. A length of 0 reaches to the end of the file and counts too, and a range may lie
    // beyond the file's 64 bytes, since fcntl allows that.
    const std::vector<lock_case> cases = {
        {MERVANE_HERE, "whole file", file, 0, 0, false, record_lock_state::held},
        {MERVANE_HERE, "whole file, slots skipped", file, 0, 0, true, record_lock_state::held},
        {MERVANE_HERE, "a slot", file, 8, 4, false, record_lock_state::held},
        {MERVANE_HERE, "a slot, slots skipped", file, 8, 4, true, record_lock_state::none},
        {MERVANE_HERE, "a range past the table, slots skipped", file, kTableEnd, 1, true,
         record_lock_state::held},
        {MERVANE_HERE, "unaligned bytes, slots skipped", file, 6, 4, true, record_lock_state::held},
        {MERVANE_HERE, "another file", other, 0, 0, false, record_lock_state::none},
    };
    auto check = [&](const lock_case &c) {
        mervane_test::mismatches m;
        record_lock_holder holder(c.path, c.start, c.len);
        m.that("holder.ok()", holder.ok());
        if (m.failed())
            return m.result();
        // The states come back in the order of the pids asked for. This process holds no lock, so
        // its entry shows that a lock is put down to its owner and not to everyone asked about.
        const auto states =
            tarvold::record_lock_states(id, {::getpid(), holder.pid()}, c.skip_slots);
        m.that("states", states);
        if (m.failed())
            return m.result();
        m.eq("(*states)[0]", (*states)[0], record_lock_state::none);
        m.eq("(*states)[1]", (*states)[1], c.expected);
        return m.result();
    };
    for (const lock_case &c : cases)
        mervane_test::expect_at(c.at, c.name, check(c));
    // A process blocked behind the holder waits.
    record_lock_holder holder(file, 0, 0);
    ASSERT_TRUE(holder.ok());
    helper_process waiter([&](helper_process &self) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        // Posted before the blocking call, because the helper cannot post once it waits in fcntl.
        // Readiness therefore does not mean that it is blocked yet, which is why the test polls
        // below.
        self.post_ready();
        struct flock fl {};
        // The zeroed start and length cover the whole file, so the request conflicts with the
        // holder's lock.
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd >= 0)
            ::fcntl(fd, F_SETLKW, &fl);
        self.wait_release();
    });
    ASSERT_TRUE(waiter.wait_ready());
    record_lock_state seen = record_lock_state::none;
    // At most 500 looks 10 ms apart, about five seconds. The loop ends at the first state other
    // than none, so a waiter wrongly shown as holding fails the check after it.
    for (int i = 0; i < 500 && seen == record_lock_state::none; ++i) {
        const auto states = tarvold::record_lock_states(id, {waiter.pid()}, false);
        ASSERT_TRUE(states);
        seen = states->front();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seen, record_lock_state::waiting);
    // The waiter is stuck in fcntl while the holder lives and never gets to wait_release(), so it
    // has to be killed instead of released.
    waiter.kill_now();
}

} // namespace
