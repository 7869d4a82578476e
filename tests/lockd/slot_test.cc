// The process slot table in the lock file: claims on crafted files, the
// slot primitives, the bounded walk, and unusable lock files.  Every case
// runs in a child process, since the lock-file descriptors are
// process-wide.
#include "lockd_support.h"
#include "filelock/cfg_lock_layout.h"
#include "filelock/cfg_lockdlck.h"
#include "codec/cfg_paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using lockd_test::in_child;
using lockd_test::record_lock_holder;
using lockd_test::slot_words;
using lockd_test::write_slot_words;
using mervane_test::TestRoot;

// A check run in a grandchild; its report is passed up.
#define REQUIRE_IN_CHILD(fn)                                                                       \
    do {                                                                                           \
        const std::string inner = in_child(fn);                                                    \
        if (!inner.empty())                                                                        \
            return "in a child (line " + std::to_string(__LINE__) + "): " + inner;                 \
    } while (0)

// The slot words as this process's lock-file descriptor reads them.  A
// process that holds slots must never open and close the lock file:
// closing any descriptor of it drops all of its record locks.
std::vector<pid_t> own_words() {
    // Each slot is one 4-byte word, so the byte size divided by 4 is the number of slots: a file
    // of 12 bytes gives three. Only the size is asked for by path; the contents come through the
    // descriptor that is already open.
    std::vector<pid_t> words(mervane_test::file_size(mervane::paths::lock_file()) / 4);
    // A failed or short read gives an empty table, so that the zeros the vector starts with are
    // not taken for free slots.
    if (::pread(mervane::cfg_lock_file_fds().fd, words.data(), words.size() * 4, 0) !=
        static_cast<ssize_t>(words.size() * 4))
        words.clear();
    return words;
}

// The slot that holds `pid`, or -1.
int slot_of(const std::vector<pid_t> &words, pid_t pid) {
    // The first match wins, so a pid that stands in two slots goes unnoticed here; the test of
    // concurrent claims counts the entries for that reason.
    for (size_t i = 0; i < words.size(); ++i)
        if (words[i] == pid)
            return static_cast<int>(i);
    return -1;
}

// With no slot to reuse, the claim has to append the first word itself. Comparing the whole table
// with one pid also shows that just one word was added.
TEST(SlotClaim, MissingOrEmptyLockFileGivesSlotZero) {
    // In the first pass cfg_lfinit has to create the file, in the second it finds one of zero
    // bytes.
    for (bool create_first : {false, true}) {
        TestRoot root;
        const std::string lock = root.lock_file();
        if (create_first)
            mervane_test::write_file(lock, "");
        EXPECT_EQ(in_child([&] {
                      cfg_lfinit();
                      REQUIRE(mervane::cfg_lock_file_fds().fd >= 0 &&
                              mervane::cfg_lock_file_fds().append_fd >= 0);
                      mervane::cfg_enterpid();
                      REQUIRE(own_words() == std::vector<pid_t>{::getpid()});
                      // The claimed slot stays locked by this process.
                      const pid_t me = ::getpid();
                      // The owner is asked for from another process because F_GETLK reports only
                      // locks that conflict with the caller's, and a process never conflicts with
                      // its own. The child inherits no record locks, so what it opens and closes
                      // does not release the claim.
                      REQUIRE_IN_CHILD([&] {
                          REQUIRE(lockd_test::record_lock_owner(lock, 0, 4) == me);
                          return std::string();
                      });
                      return std::string();
                  }),
                  "")
            << "lock file created first: " << create_first;
        struct stat st {};
        ASSERT_EQ(::stat(lock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask can be read only by setting it, so it is set to 0 and put back at once. With a
        // mask of 022 the expected mode is 0644, with 077 it is 0600.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    }
}

// Neither existing slot can be taken: slot 0 is locked by a live process, and slot 1 can be locked
// but still names a pid. The claim has to walk past both and append slot 2.
TEST(SlotClaim, PassesOverBusyAndLeftOverSlots) {
    TestRoot root;
    const std::string lock = root.lock_file();
    const pid_t gone = lockd_test::dead_pid();
    // The table is written twice because the holder's pid is known only once it runs: the first
    // write provides the words, the second puts the pid into slot 0. The lock belongs to the
    // holder's process, so closing the file in this one does not drop it.
    write_slot_words(lock, {0, gone});
    record_lock_holder busy(lock, 0, 4);
    ASSERT_TRUE(busy.ok());
    write_slot_words(lock, {busy.pid(), gone});

    EXPECT_EQ(in_child([&] {
                  cfg_lfinit();
                  mervane::cfg_enterpid();
                  const std::vector<pid_t> words = own_words();
                  REQUIRE(words.size() == 3);
                  REQUIRE(words[0] == busy.pid());
                  REQUIRE(words[1] == gone); // left over: passed over, unchanged
                  REQUIRE(words[2] == ::getpid());
                  // Slot 1 was released again, slot 2 is held.
                  REQUIRE_IN_CHILD([&] {
                      // 1 means that the caller now has the lock, 0 that another process has it. A
                      // lock left behind on slot 1 by the walk would show here as 0.
                      REQUIRE(cfg_filelock(1, 0) == 1);
                      REQUIRE(cfg_filelock(2, 0) == 0);
                      return std::string();
                  });
                  return std::string();
              }),
              "");
}

// A pid left in a word keeps the slot from being claimed even when nobody locks it; a zero is what
// frees it. Slot 0 keeps its pid and is passed over, so the claim must land in slot 1 without the
// table growing.
TEST(SlotClaim, ZeroWrittenIntoLeftOverSlotMakesItFree) {
    TestRoot root;
    const std::string lock = root.lock_file();
    write_slot_words(lock, {lockd_test::dead_pid(), lockd_test::dead_pid()});
    EXPECT_EQ(in_child([&] {
                  cfg_lfinit();
                  // The zero is written while the slot is locked, so no claim by another process
                  // can have the slot at the same moment.
                  REQUIRE(cfg_filelock(1, 0) == 1);
                  cfg_writepid(1, 0);
                  REQUIRE(cfg_fileunlock(1) == 1);
                  mervane::cfg_enterpid();
                  const std::vector<pid_t> words = own_words();
                  REQUIRE(words.size() == 2);
                  REQUIRE(words[1] == ::getpid());
                  return std::string();
              }),
              "");
}

TEST(SlotClaim, ConcurrentClaimsTakeDistinctSlots) {
    TestRoot root;
    const std::string lock = root.lock_file();
    constexpr int kClaimers = 8;
    mervane_test::Signal go;
    std::vector<std::unique_ptr<lockd_test::helper_process>> claimers;
    for (int i = 0; i < kClaimers; ++i)
        claimers.push_back(
            std::make_unique<lockd_test::helper_process>([&](lockd_test::helper_process &self) {
                // A claimer that gets no start signal returns before post_ready, so the failure
                // shows in the parent's wait_ready.
                if (go.wait(10000) == 0)
                    return;
                cfg_lfinit();
                mervane::cfg_enterpid();
                self.post_ready();
                // The process has to stay alive while the parent looks at the table: its record
                // lock goes when it exits, and the owner check below would then find nobody.
                self.wait_release();
            }));
    // The claimers have all been started before the first post, and each post lets one of them go,
    // so that their claims overlap as far as possible.
    for (int i = 0; i < kClaimers; ++i)
        go.post();
    for (auto &c : claimers)
        ASSERT_TRUE(c->wait_ready());
    const std::vector<pid_t> words = slot_words(lock);
    for (auto &c : claimers) {
        int slot = slot_of(words, c->pid());
        // This has to stop the test on -1, since the slot number is turned into a byte offset
        // below: slot 3 is looked up at byte 12.
        ASSERT_GE(slot, 0) << "pid " << c->pid() << " has no slot";
        // Each pid exactly once: no claim overwrote another.
        EXPECT_EQ(std::count(words.begin(), words.end(), c->pid()), 1);
        EXPECT_EQ(lockd_test::record_lock_owner(lock, slot * 4, 4), c->pid());
    }
    // Extra words appear only when claims raced at the end of the table.
    EXPECT_LE(words.size(), static_cast<size_t>(2 * kClaimers));
}

// Two words make 8 bytes, while slot 5 would start at byte 20. Without the append bit such a slot
// is refused with -1 and the file stays as it is.
TEST(SlotPrimitives, FilelockPastTheEnd) {
    TestRoot root;
    const std::string lock = root.lock_file();
    write_slot_words(lock, {0, 0});
    EXPECT_EQ(in_child([&] {
                  cfg_lfinit();
                  REQUIRE(cfg_filelock(5, 0) == -1);
                  REQUIRE(cfg_filelock(5, ~CFG_SLOT_APPEND) == -1); // only the append bit counts
                  REQUIRE(mervane_test::file_size(lock) == 8);
                  // Exactly one word is appended; the lock lies past the end.
                  REQUIRE(cfg_filelock(5, CFG_SLOT_APPEND) == 1);
                  // The file grows from 8 to 12 bytes, not up to slot 5: one call adds one word,
                  // wherever the slot asked for lies.
                  REQUIRE(mervane_test::file_size(lock) == 12);
                  const pid_t me = ::getpid();
                  REQUIRE_IN_CHILD([&] {
                      REQUIRE(lockd_test::record_lock_owner(lock, 20, 4) == me);
                      // The appended word is slot 2, at byte 8, and nobody has locked it.
                      // Appending a word therefore does not claim it; a claim still has to lock
                      // the slot.
                      REQUIRE(lockd_test::record_lock_owner(lock, 8, 4) == 0);
                      return std::string();
                  });
                  // A slot this process holds is held again without conflict.
                  REQUIRE(cfg_filelock(5, 0) == -1); // still past the end of 12 bytes
                  // Record locks belong to the process, so a second request by the same process
                  // succeeds too. A result of 1 therefore does not tell whether this process
                  // already had the slot.
                  REQUIRE(cfg_filelock(1, 0) == 1);
                  REQUIRE(cfg_filelock(1, 0) == 1);
                  return std::string();
              }),
              "");
}

TEST(SlotPrimitives, BusySlotAndUnlock) {
    TestRoot root;
    const std::string lock = root.lock_file();
    write_slot_words(lock, {0, 0});
    // Bytes 4 to 7 are slot 1 alone, which leaves slot 0 open to the child.
    record_lock_holder busy(lock, 4, 4);
    ASSERT_TRUE(busy.ok());
    EXPECT_EQ(in_child([&] {
                  cfg_lfinit();
                  // The holder keeps its lock until the test ends, so the call must answer 0 at
                  // once; one that waited for the lock would not return.
                  REQUIRE(cfg_filelock(1, 0) == 0);
                  REQUIRE(cfg_filelock(0, 0) == 1);
                  REQUIRE(cfg_fileunlock(0) == 1);
                  REQUIRE_IN_CHILD([&] {
                      REQUIRE(cfg_filelock(0, 0) == 1); // released, free for others
                      return std::string();
                  });
                  return std::string();
              }),
              "");
}

TEST(SlotPrimitives, ReadAndWriteWords) {
    TestRoot root;
    const std::string lock = root.lock_file();
    write_slot_words(lock, {11, 22});
    EXPECT_EQ(in_child([&] {
                  cfg_lfinit();
                  // The value is a marker: it shows below that a read past the end leaves the
                  // caller's word untouched.
                  pid_t word = 12345;
                  // The result is a count of bytes, so 4 is one whole word. At the end of the
                  // table it is 0, and -1 is kept for a read that fails, as the test of unusable
                  // lock files shows.
                  REQUIRE(cfg_readpid(1, &word) == 4);
                  REQUIRE(word == 22);
                  word = 12345;
                  REQUIRE(cfg_readpid(2, &word) == 0); // past the end
                  REQUIRE(word == 12345);
                  cfg_writepid(0, 77);
                  // Comparing the whole table shows that slot 1 kept its word and that the file
                  // did not grow.
                  REQUIRE(own_words() == (std::vector<pid_t>{77, 22}));
                  return std::string();
              }),
              "");
}

TEST(SlotClaim, WalkIsBoundedWhileTheWholeFileIsLocked) {
    TestRoot root;
    const std::string lock = root.lock_file();
    write_slot_words(lock, {lockd_test::dead_pid(), 0, 0});
    // A length of 0 locks from the start to the end of the file however far it grows, so each word
    // the walk appends is busy as soon as it exists. Without a bound the walk would go on
    // appending.
    record_lock_holder whole(lock, 0, 0);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(in_child(
                  [&] {
                      cfg_lfinit();
                      mervane::cfg_enterpid(); // every slot busy: must give up
                      const std::vector<pid_t> words = own_words();
                      // The table starts with 3 words, so the walk may add at most
                      // CFG_SLOT_WALK_GROWTH before it gives up.
                      REQUIRE(words.size() <= 3 + mervane::CFG_SLOT_WALK_GROWTH);
                      REQUIRE(slot_of(words, ::getpid()) == -1);
                      return std::string();
                  },
                  20),
              "");
}

TEST(SlotClaim, EndsWhenTheLockFileCannotBeUsed) {
    struct unusable_case {
        const char *name;
        // It returns nothing because gtest's ASSERT macros need a void function. One that fails
        // ends only the lambda, and the test body goes on.
        std::function<void(const TestRoot &)> prepare;
    };
    const std::vector<unusable_case> cases = {
        {"symbolic link",
         [](const TestRoot &r) {
             // The target exists, so the name would open if links were followed; it is the link
             // itself that must be refused.
             mervane_test::write_file(r.path("/elsewhere"), "");
             ASSERT_EQ(::symlink(r.path("/elsewhere").c_str(), r.lock_file().c_str()), 0);
         }},
        {"directory",
         [](const TestRoot &r) { ASSERT_EQ(::mkdir(r.lock_file().c_str(), 0755), 0); }},
        {"fifo", [](const TestRoot &r) { ASSERT_EQ(::mkfifo(r.lock_file().c_str(), 0644), 0); }},
        // A second name of another file: a claim would append a word to
        // that file and write a process id into it.
        {"hard link",
         [](const TestRoot &r) {
             mervane_test::write_file(r.path("/elsewhere"), "");
             // Both names lead to one regular file, so the file type alone does not tell this case
             // from a proper lock file.
             ASSERT_EQ(::link(r.path("/elsewhere").c_str(), r.lock_file().c_str()), 0);
         }},
    };
    for (const unusable_case &c : cases) {
        TestRoot root;
        c.prepare(root);
        EXPECT_EQ(in_child(
                      [&] {
                          cfg_lfinit();
                          REQUIRE(mervane::cfg_lock_file_fds().fd == -1);
                          REQUIRE(mervane::cfg_lock_file_fds().append_fd == -1);
                          // With no descriptors the claim has nothing to lock. It reports no
                          // result, so what is tested is that it returns and that the calls after
                          // it still give -1.
                          mervane::cfg_enterpid();
                          REQUIRE(cfg_filelock(0, CFG_SLOT_APPEND) == -1);
                          pid_t word = 5;
                          REQUIRE(cfg_readpid(0, &word) == -1);
                          return std::string();
                      },
                      10),
                  "")
            << c.name;
        // This matters for the two link cases, where the file exists and a claim that went through
        // would have left a word in it. The other cases never create it.
        EXPECT_EQ(mervane_test::read_file(root.path("/elsewhere")), "") << c.name;
    }
}

TEST(SlotClaim, EndsWhenALockedWordCannotBeRead) {
    TestRoot root;
    const std::string lock = root.lock_file();
    // Both words are zero and unlocked, so a claim that overlooked the failed read could take slot
    // 0 as free.
    write_slot_words(lock, {0, 0});
    EXPECT_EQ(in_child(
                  [&] {
                      cfg_lfinit();
                      // A descriptor that locks and appends but cannot read.
                      int wronly = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC);
                      REQUIRE(wronly >= 0);
                      // The accessor gives access to the shared descriptors themselves, so the
                      // claim below uses this one. It has to be swapped in after cfg_lfinit, and
                      // append_fd stays usable.
                      mervane::cfg_lock_file_fds().fd = wronly;
                      mervane::cfg_enterpid();
                      // The table is read by path, since own_words would go through the write-only
                      // descriptor and come back empty.
                      const std::vector<pid_t> words = slot_words(lock);
                      REQUIRE(words == (std::vector<pid_t>{0, 0})); // nothing written
                      return std::string();
                  },
                  10),
              "");
}

// The append descriptor is never created and only ever names the file whose
// slots are locked: a lock file removed, or replaced, after the first open
// gets no words appended.
TEST(SlotPrimitives, AppendDescriptorOnlyNamesTheSlotTablesFile) {
    for (bool replaced : {false, true}) {
        TestRoot root;
        const std::string lock = root.lock_file();
        EXPECT_EQ(in_child(
                      [&] {
                          cfg_lfinit();
                          REQUIRE(mervane::cfg_lock_file_fds().fd >= 0 &&
                                  mervane::cfg_lock_file_fds().append_fd >= 0);
                          ::close(mervane::cfg_lock_file_fds().append_fd);
                          // With -1 in place the next cfg_lfinit has to open the append descriptor
                          // again, while fd still refers to the first file.
                          mervane::cfg_lock_file_fds().append_fd = -1;
                          // Unlinking removes only the name: the file lives on through fd, and its
                          // slots are still the ones being locked. A file newly made under the
                          // name is a different one.
                          REQUIRE(::unlink(lock.c_str()) == 0);
                          if (replaced)
                              mervane_test::write_file(lock, "");
                          cfg_lfinit();
                          REQUIRE(mervane::cfg_lock_file_fds().append_fd == -1);
                          // The removed file must stay missing, which shows that reopening the
                          // append descriptor does not create it.
                          REQUIRE(mervane_test::file_exists(lock) == replaced);
                          (void)cfg_filelock(0, CFG_SLOT_APPEND);
                          // The result of the lock call is left open; what counts is that the
                          // replacement still has 0 bytes.
                          if (replaced)
                              REQUIRE(mervane_test::file_size(lock) == 0);
                          return std::string();
                      },
                      10),
                  "")
            << (replaced ? "replaced" : "removed");
    }
}

TEST(SlotClaim, DescriptorsAreCloseOnExecAndOpenedOnce) {
    TestRoot root;
    EXPECT_EQ(in_child([&] {
                  cfg_lfinit();
                  const int fd = mervane::cfg_lock_file_fds().fd,
                            fda = mervane::cfg_lock_file_fds().append_fd;
                  REQUIRE((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
                  REQUIRE((::fcntl(fda, F_GETFD) & FD_CLOEXEC) != 0);
                  // With O_APPEND the system puts each write at the current end of the file, so
                  // processes that extend the table at the same time do not overwrite each other's
                  // words.
                  REQUIRE((::fcntl(fda, F_GETFL) & O_APPEND) != 0);
                  // A repeated call must keep both descriptors. Closing one to open it again would
                  // drop all record locks this process has on the file, its own slot among them.
                  cfg_lfinit();
                  REQUIRE(mervane::cfg_lock_file_fds().fd == fd &&
                          mervane::cfg_lock_file_fds().append_fd == fda);
                  return std::string();
              }),
              "");
}

} // namespace
