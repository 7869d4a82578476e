// The daemon's tidy of the slot table: left-over slots are freed in
// slices of bounded time, slots of running owners stay, a word that names
// a running process which does not lock the slot is freed by the periodic
// full walk, and a full table is reported as such.
#include "lockd_support.h"
#include "slot_tidy.h"
#include "filelock/cfg_lock_layout.h"
#include "filelock/cfg_lockdlck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

namespace {

using lockd_test::record_lock_holder;
using mervane_test::TestRoot;
using tarvold::slot_tidy;

// Runs one whole walk in short slices; the number of slices it took.
int walk(slot_tidy &tidy, slot_tidy::walk_result &result) {
    int slices = 0;
    do {
        ++slices;
        result = tidy.step(slot_tidy::clock::now() + std::chrono::microseconds(50));
    } while (!result.complete && slices < 100000);
    return slices;
}

class SlotTidyTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // The tidy keeps the library's slot descriptor open on this root's
        // lock file.
        if (mervane::cfg_lock_file_fds().fd >= 0)
            ::close(mervane::cfg_lock_file_fds().fd);
        mervane::cfg_lock_file_fds().fd = -1;
    }
    TestRoot root_;
};

TEST_F(SlotTidyTest, FreesLeftOverSlotsInSlices) {
    constexpr int kRepeats = 2000;
    const pid_t dead = lockd_test::dead_pid();
    // A running process that owns no slot: this one.
    const pid_t running = ::getpid();
    lockd_test::write_slot_words(root_.lock_file(), std::vector<pid_t>(kRepeats * 6, 0));
    // The owner locks every slot at index 6k + 1 (and is named in it).
    record_lock_holder owner(root_.lock_file(), 4, 4);
    ASSERT_TRUE(owner.ok());
    struct word_case {
        const char *name;
        pid_t word;
        bool freed_by_quick_walk;
        bool freed_by_full_walk;
    };
    const std::vector<word_case> kinds = {
        {"free", 0, false, false},
        {"owned and locked", owner.pid(), false, false},
        {"of an ended process", dead, true, true},
        {"no valid pid", -5, true, true},
        {"no such process", 0x7ffffff0, true, true},
        {"a running process that does not lock it", running, false, true},
    };
    std::vector<pid_t> words;
    for (int r = 0; r < kRepeats; ++r)
        for (const word_case &k : kinds)
            words.push_back(k.word);
    lockd_test::write_slot_words(root_.lock_file(), words);
    // Only slot 1 is locked by the owner; the owner's other slots are
    // looked at as owned by a running process that does not lock them.
    auto expect_words = [&](bool full_walk_done) {
        const std::vector<pid_t> now = lockd_test::slot_words(root_.lock_file());
        ASSERT_EQ(now.size(), words.size());
        for (size_t i = 0; i < now.size(); ++i) {
            const word_case &k = kinds[i % kinds.size()];
            bool freed = full_walk_done ? k.freed_by_full_walk : k.freed_by_quick_walk;
            if (k.word == owner.pid())
                freed = full_walk_done && i != 1; // only slot 1 is really locked
            ASSERT_EQ(now[i], freed ? 0 : k.word) << k.name << " at slot " << i;
        }
    };
    slot_tidy tidy;
    slot_tidy::walk_result result;
    EXPECT_GT(walk(tidy, result), 1) << "a walk of 12,000 slots in 50 us slices took one slice";
    EXPECT_EQ(result.slots, static_cast<long>(words.size()));
    EXPECT_EQ(result.freed, 3L * kRepeats);
    EXPECT_FALSE(result.full);
    expect_words(false);
    // The full walk comes round once in a while.
    int walks = 1;
    while (walks < 1000) {
        walk(tidy, result);
        ++walks;
        if (result.freed > 0)
            break;
    }
    EXPECT_LT(walks, 1000) << "no walk freed the slots of running processes that lock none";
    expect_words(true);
}

TEST_F(SlotTidyTest, FullTableIsReported) {
    constexpr size_t kSlots = mervane::CFG_SLOT_WALK_MAX;
    lockd_test::write_slot_words(root_.lock_file(), std::vector<pid_t>(kSlots, 0));
    slot_tidy tidy;
    slot_tidy::walk_result result;
    {
        record_lock_holder owner(root_.lock_file(), 0,
                                 static_cast<off_t>(kSlots * mervane::CFG_SLOT_SIZE));
        ASSERT_TRUE(owner.ok());
        lockd_test::write_slot_words(root_.lock_file(), std::vector<pid_t>(kSlots, owner.pid()));
        walk(tidy, result);
        EXPECT_TRUE(result.full);
        EXPECT_EQ(result.free, 0);
        // One slot short of the bound is not full: the table can grow.
        lockd_test::write_slot_words(root_.lock_file(),
                                     std::vector<pid_t>(kSlots - 1, owner.pid()));
        walk(tidy, result);
        EXPECT_FALSE(result.full);
        lockd_test::write_slot_words(root_.lock_file(), std::vector<pid_t>(kSlots, owner.pid()));
    }
    // The owner has ended: its slots are left over and freed.
    walk(tidy, result);
    EXPECT_FALSE(result.full);
    EXPECT_EQ(result.freed, static_cast<long>(kSlots));
}

} // namespace
