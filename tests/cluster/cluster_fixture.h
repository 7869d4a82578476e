// A test root with the stand-in cluster software, and the checks shared by
// the cluster tests.
#ifndef MERVANE_CLUSTER_FIXTURE_H
#define MERVANE_CLUSTER_FIXTURE_H

#include "mervane_test.h"

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace cluster_test {

// The configuration of a cluster node with id 2 named alpha, and groups:
//   home   local here (alpha in state 0)
//   away   on beta (alpha is there, but not in state 0)
//   pick   several nodes in state 0: the first one (gamma) counts
//   down   the status query fails
//   none   the status query hands over no record
//   idle   no node in state 0
//   empty  no node at all
extern const char *const kClusterNode;

class ClusterRoot {
  public:
    ClusterRoot();

    const mervane_test::TestRoot &root() const { return root_; }
    std::string path(std::string_view fixed) const { return root_.path(fixed); }

    // Installs the stand-ins at the fixed paths (as symbolic links).
    void install_nodewho() const;
    void install_nodewho_not_executable() const;
    void install_libqxconf(const char *target = MERVANE_STANDIN_QXCONF) const;
    void install_libqxstat(const char *target = MERVANE_STANDIN_QXSTAT) const;
    void install_all() const;
    // A cluster node: everything installed and kClusterNode configured.
    void cluster_node() const;

    // Replaces or extends <root>/cluster/config.
    void configure(std::string_view text) const;
    void add_config(std::string_view line) const;
    // Adds a device-group answer for the device behind path ("!N" forces
    // the result N).
    void add_group_of(const std::string &path, std::string_view answer) const;

    // A regular file in the root; its device is that of the file system.
    std::string disk() const { return path("/disk"); }

    // The call log, line by line.
    std::vector<std::string> calls() const;
    // How many log lines equal line, or begin with prefix.
    int count(std::string_view line) const;
    int count_prefix(std::string_view prefix) const;
    // Every status record handed over was released exactly once, and
    // nothing else was passed to the release function.
    bool records_balanced(std::string *why) const;

    // Whether the cluster library at its fixed path is loaded in this
    // process.
    bool libqxconf_loaded() const;
    bool libqxstat_loaded() const;

  private:
    mervane_test::TestRoot root_;
};

// The major and minor number of a device number, as text "MAJOR MINOR".
std::string device_numbers(dev_t device);

// Runs body in a fresh child process, where the library's once-only probe
// starts anew, and fails the test when a check in it failed (the child
// prints its own failures).
void in_child(const std::function<void()> &body);
// Runs a check in a child process and gives back its result: one
// AssertionResult, so that a table's row reports it once, at the row.
// Expectations the child makes besides are counted as a mismatch too.
::testing::AssertionResult check_in_child(const std::function<::testing::AssertionResult()> &check);

// Number of open descriptors of this process.
int open_descriptors();
// True when this process has no child left to reap.
bool no_children_left();

} // namespace cluster_test

#endif
