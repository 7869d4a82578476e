// Support of the end-to-end tests of `mervane`: runs the test build of the
// command (its fixed paths below $MERVANE_TEST_ROOT) with bounded waits.
#ifndef MERVANE_CMD_SUPPORT_H
#define MERVANE_CMD_SUPPORT_H

#include "core_fixture.h"
#include "mervane_test.h"

#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <vector>

namespace cmd_test {

struct run_result {
    int status = -1; // exit status, -1 when killed or not started
    std::string out;
    std::string err;
    std::string command; // the command line run, for messages
};

// Runs the command with args (and input on standard input), killing it
// after timeout_seconds.
run_result run_mervane(const std::vector<std::string> &args, const std::string &input = "",
                       int timeout_seconds = 60);

// The same as another user (uid 0: as the caller).  That user runs a copy
// of the command and its library staged below the test root (see
// stage_command_for), which must be reachable for him.
run_result run_mervane_as(uid_t uid, gid_t gid, const std::vector<std::string> &args,
                          const std::string &input = "", int timeout_seconds = 60);

// The same for a command that runs until it is ended (watch): once *stop is
// set, it runs grace_ms more and is then killed (status -1), as it is at
// timeout_seconds in any case.
run_result run_mervane_until(const std::atomic<bool> *stop, int grace_ms, uid_t uid, gid_t gid,
                             const std::vector<std::string> &args, const std::string &input = "",
                             int timeout_seconds = 60);

std::ostream &operator<<(std::ostream &os, const run_result &r);

// Copies the command and the test library it links into a directory below
// $MERVANE_TEST_ROOT that every user may enter (the test root itself is
// opened for traversal), so that another user can run it wherever the
// build tree lies: a checkout below a home directory of mode 0700 is out of
// his reach.  Returns "" when user uid (group gid) can run the copy, else
// why not, for the test to skip with.
std::string stage_command_for(uid_t uid, gid_t gid);

// A test root with a store named in its location file.
class CmdTest : public ::testing::Test {
  protected:
    mervane_test::TestRoot root;
    std::string store = root.make_store();

    run_result mervane(const std::vector<std::string> &args, const std::string &input = "") {
        return run_mervane(args, input);
    }
    // Runs a command that must succeed and returns its standard output; a
    // failure is reported at the caller's line.
    std::string ok(const std::vector<std::string> &args, const std::string &input = "",
                   mervane_test::source_site at = mervane_test::source_site::caller());
    // Declares the schema most tests use:
    //   C:dev.path.mode.cnode  C:disk.name.size  P:lim.low.high.cnode
    void declare_schema();
    // The store's bytes, for "nothing changed" checks.
    std::string store_bytes() const { return mervane_test::read_file(store); }
    ::testing::AssertionResult store_unchanged(const std::string &before) const {
        if (store_bytes() == before)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the store " << store << " changed";
    }
    void expect_store_unchanged(
        const std::string &before,
        mervane_test::source_site at = mervane_test::source_site::caller()) const {
        mervane_test::expect_at(at, "", store_unchanged(before));
    }
};

// A success: status 0 and nothing on standard error.
::testing::AssertionResult succeeded(const run_result &r);

// A failure: the status, no output, and exactly the one line "mervane: ..."
// given on standard error; every mismatch is listed.
::testing::AssertionResult failed_with(const run_result &r, int status, const std::string &line);

// Expects such a failure, reported once at `at` (the caller's line, or the
// line of a table's row).
void expect_failure(const run_result &r, int status, const std::string &line,
                    mervane_test::source_site at = mervane_test::source_site::caller());

} // namespace cmd_test

#endif
