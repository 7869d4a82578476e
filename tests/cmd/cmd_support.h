// Support of the end-to-end tests of `mervane`: runs the test build of the
// command (its fixed paths below $MERVANE_TEST_ROOT) with bounded waits.
#ifndef MERVANE_CMD_SUPPORT_H
#define MERVANE_CMD_SUPPORT_H

#include "core_fixture.h"
#include "mervane_test.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace cmd_test {

struct run_result {
    int status = -1; // exit status, -1 when killed or not started
    std::string out;
    std::string err;
};

// Runs the command with args (and input on standard input), killing it
// after timeout_seconds.
run_result run_mervane(const std::vector<std::string> &args, const std::string &input = "",
                       int timeout_seconds = 60);

// The same as another user (uid 0: as the caller).
run_result run_mervane_as(uid_t uid, gid_t gid, const std::vector<std::string> &args,
                          const std::string &input = "", int timeout_seconds = 60);

std::ostream &operator<<(std::ostream &os, const run_result &r);

// A test root with a store named in its location file.
class CmdTest : public ::testing::Test {
  protected:
    mervane_test::TestRoot root;
    std::string store = root.make_store();

    run_result mervane(const std::vector<std::string> &args, const std::string &input = "") {
        return run_mervane(args, input);
    }
    // Runs a command that must succeed and returns its standard output.
    std::string ok(const std::vector<std::string> &args, const std::string &input = "");
    // Declares the schema most tests use:
    //   C:dev.path.mode.cnode  C:disk.name.size  P:lim.low.high.cnode
    void declare_schema();
    // The store's bytes, for "nothing changed" checks.
    std::string store_bytes() const { return mervane_test::read_file(store); }
    void expect_store_unchanged(const std::string &before) const {
        EXPECT_TRUE(store_bytes() == before) << "the store " << store << " changed";
    }
};

// Expects a failure: the status, no output, and exactly the one line
// "mervane: ..." given on standard error.
void expect_failure(const run_result &r, int status, const std::string &line);

} // namespace cmd_test

#endif
