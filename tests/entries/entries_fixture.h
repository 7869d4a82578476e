// Shared fixture of the schema and entry tests: a store with a write-locked
// handle, direct access to the lines of both sections, and the round trip
// through a commit and a reload.
#ifndef MERVANE_ENTRIES_FIXTURE_H
#define MERVANE_ENTRIES_FIXTURE_H

#include "mervane.h"
#include "codec/cfg_format.h"
#include "mervane_test.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace entries_test {

using namespace mervane;
using lines = std::vector<std::string>;

// Texts written with "·" for a space, as in the tables of worked results,
// so that trailing and doubled spaces stay visible.
std::string sp(std::string_view text);
lines sp_lines(const std::vector<std::string_view> &texts);

// The lines of a section's current copy, exactly as its used bytes hold
// them (a line that lacks its terminator counts as a line too).
lines cf_lines(const cfg_handle *h);
lines pf_lines(const cfg_handle *h);
// Replaces the used bytes of a section's current copy by these lines.
void set_cf_lines(cfg_handle *h, const lines &l);
void set_pf_lines(cfg_handle *h, const lines &l);
// The area bytes these lines make: each line and its NUL.
std::string area_bytes(const lines &l);

class EntriesTest : public ::testing::Test {
  protected:
    mervane_test::TestRoot root;
    std::string store = root.make_store();
    cfg_handle *h = nullptr;

    void SetUp() override;
    void TearDown() override;

    cfg_handle *open_handle();
    // Adds declarations through the handle and commits them, so that the
    // entry operations that follow see them in the store.
    void declare(int section, const std::vector<std::string> &specs);
    // Commits, unlocks and takes the lock again: the image comes back from
    // the store.
    void commit_and_reload(int mode = CFG_LOCK_WRITE);
    // The lines of the store as a second handle of the process sees them.
    lines stored_cf_lines() { return stored_lines(cf_lines); }
    lines stored_pf_lines() { return stored_lines(pf_lines); }

  private:
    lines stored_lines(lines (*section_lines)(const cfg_handle *));
    std::vector<cfg_handle *> handles_;
};

} // namespace entries_test

#endif
