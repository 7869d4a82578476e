// slot_tidy.h - the lock daemon's tidy of the process slot table.
//
// Every client claims a slot in the lock file and keeps its record lock on
// it for life; a slot whose word names a process but that nobody locks was
// left over by a process that has ended.  The tidy frees such slots (writes
// 0 into them), so the table does not grow with every process that ever
// used the daemon.  It works in slices of bounded time, between the
// daemon's requests, so a walk over a full table never delays a grant by
// more than one slice.
#ifndef TARVOLD_SLOT_TIDY_H
#define TARVOLD_SLOT_TIDY_H

#include <chrono>
#include <sys/types.h>

namespace tarvold {

class slot_tidy {
  public:
    using clock = std::chrono::steady_clock;

    // What a walk found when it ended.
    struct walk_result {
        bool complete = false; // a walk ended in this step
        long slots = 0;        // slots in the table
        long free = 0;         // words 0 (those freed now included)
        long freed = 0;        // left-over slots freed
        // No slot is free and the table cannot grow: clients that start now
        // run without a slot.
        bool full = false;
    };

    // Works on the present walk (starting one when none is going on) until
    // `until`.  Returns what the walk found once it ended in this step.
    walk_result step(clock::time_point until);
    bool walking() const { return walking_; }

  private:
    bool open_table();
    // Frees slot `slot` when nobody locks it and its word is not 0.
    bool free_if_left_over(int slot);

    bool walking_ = false;
    long next_slot_ = 0;
    long slots_ = 0;
    int walks_ = 0;
    // Most walks try to lock only the slots whose word names no running
    // process (a slot of a live owner cannot be locked anyway, and with
    // tens of thousands of slot locks on the file every lock attempt costs
    // a walk over all of them); every kFullWalkEvery-th walk tries every
    // slot that holds a word, for words that name a running process that
    // is not their owner (an id used again).
    static constexpr int kFullWalkEvery = 60;
    bool full_walk_ = false;
    walk_result result_{};
};

} // namespace tarvold

#endif
