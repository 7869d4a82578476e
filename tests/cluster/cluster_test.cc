// Cluster membership probe and device-group queries, against the stand-in
// cluster software installed in each test's root.  The probe runs once per
// process, so every case runs in a fresh child.
#include "mervane.h"
#include "cluster/cfg_cluster.h"
#include "cluster_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CLUSTER_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(CLUSTER_TEST_ASAN)
// If the block above has already defined the macro, this repeats the definition token for token,
// which the preprocessor accepts without a diagnostic.
#define CLUSTER_TEST_ASAN 1
// From the sanitizer runtime (its header does not come with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

using cluster_test::check_in_child;
using cluster_test::ClusterRoot;
using cluster_test::in_child;

// errno set before a query whose errno must stay as the caller had it.
constexpr int kCallerErrno = EXDEV;
// Both markers are negative because errno values are positive, so neither can be mistaken for an
// expected error code in a table row.
constexpr int kErrnoUnchanged = -1;
constexpr int kErrnoAny = -2;

// The absolute figure depends on the allocator and on what ran before, so only the difference
// between two readings in the same process means anything.
size_t heap_in_use() {
#if defined(CLUSTER_TEST_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Takes every free descriptor below a lowered limit, so that the next pipe
// fails with EMFILE; children started in between get their descriptors
// back at exec.
class descriptors_exhausted {
  public:
    // Uses up the descriptors in three steps: lower the limit, open one descriptor, then duplicate
    // it until the kernel refuses. Descriptors that were open before stay usable; only new ones
    // fail.
    descriptors_exhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        // Only the soft limit is lowered, so the destructor can raise it again without privilege.
        // The cap of 64 keeps the filling loop short, and the minimum leaves a limit that is
        // already lower as it is.
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 64);
        ::setrlimit(RLIMIT_NOFILE, &low);
        int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (source >= 0)
            taken_.push_back(source);
        // Each duplicate takes the lowest free number, so gaps between open descriptors are filled
        // as well. The loop ends at the first refusal, and does not run at all if the source could
        // not be opened.
        for (int fd; source >= 0 && (fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0)) >= 0;)
            taken_.push_back(fd);
    }
    // Gives back the descriptors and the old limit, so code after the object's scope can open
    // files and pipes again.
    ~descriptors_exhausted() {
        for (int fd : taken_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
};

// ---------------------------------------------------------------------------
// The failure table: what each situation gives, and the probe state it
// leaves behind.
// ---------------------------------------------------------------------------

enum class Query { dgname, islocal };
// The states differ in what a later query does: after not_clustered or clustered the answer is
// kept, after failed the probe runs again, and not_run means the arguments were refused before the
// probe was reached.
enum class Probe { not_run, not_clustered, failed, clustered };

// One row of the table: how to prepare the root, which query to make, and what must be seen
// afterwards. Rows are plain aggregates, so the order of the fields is the order of the
// initialisers below.
struct FailureCase {
    mervane_test::source_site at;
    const char *name;
    // Runs in the parent before the child is started; it only writes to the root and does not
    // touch the library's probe state.
    void (*setup)(const ClusterRoot &);
    Query query;
    // Passed as it is, except that a dgname path starting with "/" is taken
    // below the root.
    const char *arg;
    // islocal: its result; dgname: 1 for the buffer, 0 for null.
    int result;
    int error; // an errno value, kErrnoUnchanged or kErrnoAny
    Probe probe;
    // Kept last with a default, so that only the rows that need it have to name it.
    bool exhaust_descriptors = false;
};

// Lets GoogleTest print a failing parameter by its name instead of as a dump of its bytes.
std::ostream &operator<<(std::ostream &out, const FailureCase &c) { return out << c.name; }

void cluster_node(const ClusterRoot &r) { r.cluster_node(); }
// Everything of a cluster node except the nodewho command. Since the libraries are in place, a
// result of "not clustered" can only come from the missing command.
void no_command(const ClusterRoot &r) {
    r.install_libqxconf();
    r.install_libqxstat();
    r.configure(cluster_test::kClusterNode);
}
void command_not_executable(const ClusterRoot &r) {
    no_command(r);
    r.install_nodewho_not_executable();
}
// The appended line takes effect over what was configured before it. The setups below, and the
// tests that repair a node halfway through, depend on the same rule.
void command_exits_1(const ClusterRoot &r) {
    r.cluster_node();
    r.add_config("status 1");
}
void id_not_numeric(const ClusterRoot &r) {
    r.cluster_node();
    r.add_config("id none");
}
// The id command succeeds but prints no number, which counts as a failed probe. This differs from
// a failing id command, whose fallback prints 0 (see NodeIdZeroCountsAsNotClustered).
void id_empty(const ClusterRoot &r) {
    r.cluster_node();
    r.add_config("id");
}
void libqxconf_missing(const ClusterRoot &r) {
    r.install_nodewho();
    r.install_libqxstat();
    r.configure(cluster_test::kClusterNode);
}
void libqxstat_missing(const ClusterRoot &r) {
    r.install_nodewho();
    r.install_libqxconf();
    r.configure(cluster_test::kClusterNode);
}
void libqxconf_lacks_functions(const ClusterRoot &r) {
    r.cluster_node();
    r.install_libqxconf(MERVANE_STANDIN_QXSTAT);
}
void node_name_refused(const ClusterRoot &r) {
    r.cluster_node();
    r.add_config("node 2 !5");
}
// The id is a valid number, so the probe gets past parsing and loading and fails only when it asks
// for the name of node 7.
void node_unknown(const ClusterRoot &r) {
    r.cluster_node();
    r.add_config("id 7");
}
// Result 3 is the one failure that counts as an answer: DgnameInNoGroup expects the buffer back,
// holding an empty name, whereas results 1, -1 and 4 give null and EINVAL.
void disk_in_no_group(const ClusterRoot &r) {
    r.cluster_node();
    r.add_group_of(r.disk(), "!3");
}
void disk_lookup_fails_1(const ClusterRoot &r) {
    r.cluster_node();
    r.add_group_of(r.disk(), "!1");
}
void disk_lookup_fails_minus_1(const ClusterRoot &r) {
    r.cluster_node();
    r.add_group_of(r.disk(), "!-1");
}
void disk_lookup_fails_4(const ClusterRoot &r) {
    r.cluster_node();
    r.add_group_of(r.disk(), "!4");
}

// The rows follow the order in which a query can stop: bad arguments, no cluster, a failed id, a
// failed library or node name, then failures of the query itself. Most situations appear once per
// query because the two report differently. Without a cluster, dgname gives null with errno
// untouched and islocal gives 0; with a library missing, dgname sets EINVAL and islocal gives -1
// with ENOSYS.
const FailureCase kFailureCases[] = {
    {MERVANE_HERE, "DgnameNullPath", cluster_node, Query::dgname, nullptr, 0, EINVAL,
     Probe::not_run},
    {MERVANE_HERE, "DgnameEmptyPath", cluster_node, Query::dgname, "", 0, EINVAL, Probe::not_run},
    {MERVANE_HERE, "IslocalNullName", cluster_node, Query::islocal, nullptr, -1, EINVAL,
     Probe::not_run},
    {MERVANE_HERE, "IslocalEmptyName", cluster_node, Query::islocal, "", -1, EINVAL,
     Probe::not_run},

    {MERVANE_HERE, "DgnameNoCommand", no_command, Query::dgname, "/disk", 0, kErrnoUnchanged,
     Probe::not_clustered},
    {MERVANE_HERE, "IslocalNoCommand", no_command, Query::islocal, "home", 0, kErrnoAny,
     Probe::not_clustered},
    {MERVANE_HERE, "DgnameCommandNotExecutable", command_not_executable, Query::dgname, "/disk", 0,
     kErrnoUnchanged, Probe::not_clustered},
    {MERVANE_HERE, "IslocalCommandNotExecutable", command_not_executable, Query::islocal, "home", 0,
     kErrnoAny, Probe::not_clustered},
    {MERVANE_HERE, "DgnameCommandExits1", command_exits_1, Query::dgname, "/disk", 0,
     kErrnoUnchanged, Probe::not_clustered},
    {MERVANE_HERE, "IslocalCommandExits1", command_exits_1, Query::islocal, "home", 0, kErrnoAny,
     Probe::not_clustered},

    {MERVANE_HERE, "DgnameIdNotNumeric", id_not_numeric, Query::dgname, "/disk", 0, EINVAL,
     Probe::failed},
    {MERVANE_HERE, "IslocalIdNotNumeric", id_not_numeric, Query::islocal, "home", -1, kErrnoAny,
     Probe::failed},
    {MERVANE_HERE, "DgnameIdEmpty", id_empty, Query::dgname, "/disk", 0, EINVAL, Probe::failed},
    {MERVANE_HERE, "IslocalIdEmpty", id_empty, Query::islocal, "home", -1, kErrnoAny,
     Probe::failed},
    {MERVANE_HERE, "DgnameIdCommandCannotStart", cluster_node, Query::dgname, "/disk", 0, EINVAL,
     Probe::failed, true},
    {MERVANE_HERE, "IslocalIdCommandCannotStart", cluster_node, Query::islocal, "home", -1, EMFILE,
     Probe::failed, true},

    {MERVANE_HERE, "DgnameLibqxconfMissing", libqxconf_missing, Query::dgname, "/disk", 0, EINVAL,
     Probe::failed},
    {MERVANE_HERE, "IslocalLibqxconfMissing", libqxconf_missing, Query::islocal, "home", -1, ENOSYS,
     Probe::failed},
    {MERVANE_HERE, "DgnameLibqxstatMissing", libqxstat_missing, Query::dgname, "/disk", 0, EINVAL,
     Probe::failed},
    {MERVANE_HERE, "IslocalLibqxstatMissing", libqxstat_missing, Query::islocal, "home", -1, ENOSYS,
     Probe::failed},
    {MERVANE_HERE, "DgnameLibraryLacksFunctions", libqxconf_lacks_functions, Query::dgname, "/disk",
     0, EINVAL, Probe::failed},
    {MERVANE_HERE, "IslocalLibraryLacksFunctions", libqxconf_lacks_functions, Query::islocal,
     "home", -1, ENOSYS, Probe::failed},
    {MERVANE_HERE, "DgnameNodeNameRefused", node_name_refused, Query::dgname, "/disk", 0, EINVAL,
     Probe::failed},
    {MERVANE_HERE, "IslocalNodeNameRefused", node_name_refused, Query::islocal, "home", -1, ENOSYS,
     Probe::failed},
    {MERVANE_HERE, "IslocalNodeIdUnknown", node_unknown, Query::islocal, "home", -1, ENOSYS,
     Probe::failed},

    {MERVANE_HERE, "DgnameStatFails", cluster_node, Query::dgname, "/missing", 0, EINVAL,
     Probe::clustered},
    {MERVANE_HERE, "DgnameInNoGroup", disk_in_no_group, Query::dgname, "/disk", 1, kErrnoAny,
     Probe::clustered},
    {MERVANE_HERE, "DgnameLookupFails1", disk_lookup_fails_1, Query::dgname, "/disk", 0, EINVAL,
     Probe::clustered},
    {MERVANE_HERE, "DgnameLookupFailsMinus1", disk_lookup_fails_minus_1, Query::dgname, "/disk", 0,
     EINVAL, Probe::clustered},
    {MERVANE_HERE, "DgnameLookupFails4", disk_lookup_fails_4, Query::dgname, "/disk", 0, EINVAL,
     Probe::clustered},

    {MERVANE_HERE, "IslocalStatusQueryFails", cluster_node, Query::islocal, "down", -1, ENOSYS,
     Probe::clustered},
    {MERVANE_HERE, "IslocalUnknownGroup", cluster_node, Query::islocal, "nosuch", -1, ENOSYS,
     Probe::clustered},
    {MERVANE_HERE, "IslocalNoRecord", cluster_node, Query::islocal, "none", -1, ENODEV,
     Probe::clustered},
    {MERVANE_HERE, "IslocalNoNodeInState0", cluster_node, Query::islocal, "idle", -1, ENODEV,
     Probe::clustered},
    {MERVANE_HERE, "IslocalNoNodeAtAll", cluster_node, Query::islocal, "empty", -1, ENODEV,
     Probe::clustered},
};

class ClusterFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Runs the case's query; for dgname, checks the buffer too.
void run_query(const ClusterRoot &r, const FailureCase &c, mervane_test::mismatches &m) {
    const char *arg = c.arg;
    std::string below_root;
    // The null test has to come before the first character is read. Null and empty arguments go
    // through unchanged, since their refusal is what those rows check.
    if (c.query == Query::dgname && arg != nullptr && arg[0] == '/') {
        below_root = r.path(arg);
        // Points into below_root, which therefore has to stay alive and unchanged until the query
        // has returned.
        arg = below_root.c_str();
    }
    // Set after the path is built, because the allocation and string work there could change
    // errno. From here to the query nothing may touch it, or the kErrnoUnchanged rows would fail
    // for no reason of the library's.
    errno = kCallerErrno;
    int result;
    int error;
    std::array<char, 16> buf;
    // A filler other than zero makes the clearing visible: all 16 bytes must turn from X to zero,
    // even when the query returns null.
    buf.fill('X');
    if (c.query == Query::dgname) {
        char *got = cfg_dgname(arg, buf.data(), buf.size());
        // Read at once, before the checks below, which may allocate or format text and change
        // errno.
        error = errno;
        m.that("dgname returns null or the buffer", got == nullptr || got == buf.data());
        result = got != nullptr ? 1 : 0;
        // The buffer is cleared first, whatever the answer.
        m.eq("buffer", std::string(buf.data(), buf.size()), std::string(buf.size(), '\0'));
    } else {
        // Any recognisable address that is not null will do here, as it is compared and not read
        // through. None of the islocal rows names a group on another node, so the pointer must
        // come back as it went in.
        char *sentinel = reinterpret_cast<char *>(&buf);
        char *node = sentinel;
        result = cfg_dgname_islocal(arg, &node);
        error = errno;
        m.eq("node pointer", node, sentinel)
            .because(::testing::Message() << "the node pointer is set only for a group elsewhere");
    }
    m.eq("result", result, c.result);
    if (c.error == kErrnoUnchanged) {
        m.eq("errno", error, kCallerErrno).because(::testing::Message() << std::strerror(error));
    } else if (c.error != kErrnoAny) {
        m.eq("errno", error, c.error).because(::testing::Message() << std::strerror(error));
    }
}

// Checks the probe state the query left behind, and that a second query
// probes again exactly when the first probe failed.  cause_persists: the
// failure's cause is still there for the second query.
void check_probe_state(const ClusterRoot &r, Probe probe, bool cause_persists,
                       mervane_test::mismatches &m) {
    // Counts only lines that equal "nodewho", so the id query, logged as "nodewho -n", is not
    // included. The log is read before the second query below adds to it.
    int runs = r.count("nodewho");
    switch (probe) {
    case Probe::not_run:
        m.eq("probe runs", runs, 0);
        m.eq("id queries", r.count("nodewho -n"), 0);
        break;
    case Probe::not_clustered:
        // Zero or one: a command that is missing or not executable leaves no line in the log,
        // while one that runs and exits with 1 leaves one.
        m.le("probe runs", runs, 1);
        m.eq("id queries", r.count("nodewho -n"), 0)
            .because(::testing::Message() << "no id is asked on a host outside a cluster");
        m.eq("libraries loaded", r.count_prefix("load "), 0);
        break;
    case Probe::failed:
        // The number of id queries is left open, because it depends on the cause: with the
        // descriptors exhausted the id command cannot start, while a refused node name comes after
        // it has run.
        m.eq("probe runs", runs, 1);
        break;
    case Probe::clustered:
        m.eq("probe runs", runs, 1);
        m.eq("id queries", r.count("nodewho -n"), 1);
        break;
    }
    // A failed probe must leave neither library loaded, even if it got as far as loading them, so
    // only the clustered state expects them to be there.
    bool clustered = probe == Probe::clustered;
    m.eq("libqxconf loaded", r.libqxconf_loaded(), clustered);
    m.eq("libqxstat loaded", r.libqxstat_loaded(), clustered);

    char *node = nullptr;
    // The group home is local on the configured node, so the result shows the state directly: 1 on
    // a cluster node, 0 outside a cluster, -1 while the probe keeps failing.
    int again = cfg_dgname_islocal("home", &node);
    std::free(node);
    if (probe == Probe::failed) {
        m.eq("probe runs after a second query", r.count("nodewho"), runs + 1)
            .because(::testing::Message() << "a failed probe is repeated");
        // With a missing library the cause is still there and the second query gives -1. With
        // exhausted descriptors it went away with the object, so the same query now probes
        // successfully and gives 1.
        m.eq("second query", again, cause_persists ? -1 : 1);
    } else if (probe != Probe::not_run) {
        m.eq("probe runs after a second query", r.count("nodewho"), runs)
            .because(::testing::Message() << "a probe with an answer is not repeated");
        m.eq("second query", again, clustered ? 1 : 0);
    }
}

// The root is prepared in the parent, and the query and its checks run in a child, whose probe has
// not run yet. The child's mismatches come back as one result, reported at the table row.
TEST_P(ClusterFailureTest, ResultErrnoAndProbeState) {
    const FailureCase &c = GetParam();
    ClusterRoot r;
    c.setup(r);
    mervane_test::expect_at(
        c.at, c.name, check_in_child([&] {
            mervane_test::mismatches m;
            if (c.exhaust_descriptors) {
                // Its scope ends before the probe state is checked, because reading the call log
                // and making the second query need descriptors again.
                descriptors_exhausted exhausted;
                run_query(r, c, m);
            } else {
                run_query(r, c, m);
            }
            check_probe_state(r, c.probe, !c.exhaust_descriptors, m);
            std::string why;
            // The call to that() is completed before the argument of because() is evaluated, so
            // the reason is already filled in when it is streamed.
            m.that("records balanced", r.records_balanced(&why))
                .because(::testing::Message() << why);
            // This total also covers the second query made by check_probe_state. It is a plain
            // count beside the check above, so a surplus and a shortage show up as a positive or a
            // negative number.
            m.eq("status records freed less those made",
                 r.count_prefix("qxstat_free_ds_status") - r.count_prefix("qxstat_record"), 0);
            return m.result();
        }));
}

// The names become part of the test names, so they must be unique within the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cluster, ClusterFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Device groups
// ---------------------------------------------------------------------------

TEST(Dgname, RegularFileIsLookedUpByItsFileSystemDevice) {
    ClusterRoot r;
    r.cluster_node();
    r.add_group_of(r.disk(), "pool");
    // Taken in the parent, to know the device number the look-up has to use. For a regular file
    // that is st_dev, the device of the file system holding it.
    struct stat st {};
    ASSERT_EQ(::stat(r.disk().c_str(), &st), 0);
    in_child([&] {
        char buf[32];
        EXPECT_EQ(cfg_dgname(r.disk().c_str(), buf, sizeof buf), buf);
        EXPECT_STREQ(buf, "pool");
        EXPECT_EQ(r.count("qxconf_get_ds_by_devt " + cluster_test::device_numbers(st.st_dev)), 1);
        // Together with the exact count above, this shows that the one look-up made was the one by
        // the right number, with no further attempt by another.
        EXPECT_EQ(r.count_prefix("qxconf_get_ds_by_devt"), 1);
    });
}

// A careless caller's NULL buffer is refused, on a cluster node as on a
// host that is none, before anything is stored or queried.
TEST(Dgname, NullBufferIsRefused) {
    for (bool clustered : {false, true}) {
        SCOPED_TRACE(clustered ? "cluster node" : "no cluster");
        ClusterRoot r;
        if (clustered)
            r.cluster_node();
        r.add_group_of(r.disk(), "pool");
        in_child([&] {
            // Cleared first, so that EINVAL can only have been set by the call.
            errno = 0;
            EXPECT_EQ(cfg_dgname(r.disk().c_str(), nullptr, 32), nullptr);
            EXPECT_EQ(errno, EINVAL);
            // The device has a group configured, so a look-up would have succeeded; a count of
            // zero shows that the refusal came before it.
            EXPECT_EQ(r.count_prefix("qxconf_get_ds_by_devt"), 0);
        });
    }
}

struct SpecialFile {
    mervane_test::source_site at;
    const char *name;
    mode_t type;
};

std::ostream &operator<<(std::ostream &out, const SpecialFile &c) { return out << c.name; }

class DgnameSpecialFileTest : public ::testing::TestWithParam<SpecialFile> {};

// A device node has two numbers: that of the file system it lies on and its own. With 240 17 as
// its own, a look-up by st_rdev gives "devgroup", and one by st_dev would give "filesystem".
TEST_P(DgnameSpecialFileTest, IsLookedUpByItsOwnDeviceNumber) {
    ClusterRoot r;
    r.cluster_node();
    std::string node = r.path("/dev-node");
    dev_t device = makedev(240, 17);
    // Creating device nodes usually needs privilege, so a refusal skips the test instead of
    // failing it. The mode combines the file type of the row with read and write permission for
    // the owner.
    if (::mknod(node.c_str(), GetParam().type | 0600, device) != 0)
        GTEST_SKIP() << "mknod is not permitted here (" << std::strerror(errno)
                     << "); device-node cases need root";
    // The file system's device maps to another group, so a look-up by the
    // wrong number shows.
    r.add_group_of(r.disk(), "filesystem");
    // Must name the same major and minor number as makedev above, or the look-up would find no
    // group for the node.
    r.add_config("ds 240 17 devgroup");
    mervane_test::expect_at(GetParam().at, GetParam().name, check_in_child([&] {
                                mervane_test::mismatches m;
                                char buf[32];
                                m.eq("dgname", cfg_dgname(node.c_str(), buf, sizeof buf), buf);
                                m.streq("group", buf, "devgroup");
                                m.eq("look-ups by 240 17", r.count("qxconf_get_ds_by_devt 240 17"),
                                     1);
                                return m.result();
                            }));
}

INSTANTIATE_TEST_SUITE_P(Cluster, DgnameSpecialFileTest,
                         ::testing::Values(SpecialFile{MERVANE_HERE, "Character", S_IFCHR},
                                           SpecialFile{MERVANE_HERE, "Block", S_IFBLK}),
                         [](const auto &info) { return std::string(info.param.name); });

// One copy of a group name into a buffer said to be len bytes long. The length must not exceed the
// 32 bytes of the test's buffer, and expected must supply at least that many bytes.
struct CopyCase {
    mervane_test::source_site at;
    const char *name;
    const char *group;
    size_t len;
    const char *expected; // the first len bytes of the buffer
};

std::ostream &operator<<(std::ostream &out, const CopyCase &c) { return out << c.name; }

class DgnameCopyTest : public ::testing::TestWithParam<CopyCase> {};

// Fixes the strncpy contract: a short name is padded with zeros, and a name of len bytes or more
// leaves no terminator. With a length of 8, "ab" gives two letters and six zeros, "abcdefg" leaves
// room for one zero, and "abcdefghijkl" is cut to "abcdefgh".
TEST_P(DgnameCopyTest, CopiesLikeStrncpyWithinLength) {
    const CopyCase &c = GetParam();
    ClusterRoot r;
    r.cluster_node();
    r.add_group_of(r.disk(), c.group);
    mervane_test::expect_at(
        c.at, c.name, check_in_child([&] {
            mervane_test::mismatches m;
            // Larger than any length in the table, so that an overrun lands in bytes the test owns
            // and can inspect. With a length of 8, the remaining 24 must still be X.
            std::array<char, 32> buf;
            buf.fill('X');
            m.eq("dgname", cfg_dgname(r.disk().c_str(), buf.data(), c.len), buf.data());
            // Both strings are built with an explicit length, so the comparison goes on past the
            // first zero and covers the padding, and a missing terminator does no harm.
            m.eq("bytes within the length", std::string(buf.data(), c.len),
                 std::string(c.expected, c.len));
            m.eq("bytes past the length", std::string(buf.data() + c.len, buf.size() - c.len),
                 std::string(buf.size() - c.len, 'X'))
                .because(::testing::Message() << "nothing is written past the length");
            return m.result();
        }));
}

INSTANTIATE_TEST_SUITE_P(
    Cluster, DgnameCopyTest,
    ::testing::Values(CopyCase{MERVANE_HERE, "ShortNameRestZero", "ab", 8, "ab\0\0\0\0\0\0"},
                      CopyCase{MERVANE_HERE, "LengthMinusOneTerminated", "abcdefg", 8, "abcdefg\0"},
                      CopyCase{MERVANE_HERE, "ExactLengthNoTerminator", "abcdefgh", 8, "abcdefgh"},
                      CopyCase{MERVANE_HERE, "LongerCutNoTerminator", "abcdefghijkl", 8,
                               "abcdefgh"},
                      CopyCase{MERVANE_HERE, "ZeroLength", "abc", 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Whether a group is local
// ---------------------------------------------------------------------------

TEST(Islocal, GroupOnThisNodeLeavesNodePointerAlone) {
    ClusterRoot r;
    r.cluster_node();
    in_child([&] {
        // The address of a local serves as the starting value, so that storing null would be
        // noticed as well as storing a name.
        char marker = 0;
        char *node = &marker;
        EXPECT_EQ(cfg_dgname_islocal("home", &node), 1);
        EXPECT_EQ(node, &marker);
        EXPECT_EQ(r.count("qxstat_get_ds_status home"), 1);
        std::string why;
        EXPECT_TRUE(r.records_balanced(&why)) << why;
        EXPECT_EQ(r.count_prefix("qxstat_record"), 1);
    });
}

// The name handed over belongs to the caller, who releases it with free. The test does so after
// each query and resets the pointer, so a leftover name cannot pass for a new one.
TEST(Islocal, GroupOnAnotherNodeHandsOverItsName) {
    ClusterRoot r;
    r.cluster_node();
    in_child([&] {
        char *node = nullptr;
        EXPECT_EQ(cfg_dgname_islocal("away", &node), 0);
        ASSERT_NE(node, nullptr);
        EXPECT_STREQ(node, "beta");
        std::free(node);

        node = nullptr;
        EXPECT_EQ(cfg_dgname_islocal("pick", &node), 0);
        ASSERT_NE(node, nullptr);
        EXPECT_STREQ(node, "gamma") << "the first node in state 0 counts";
        std::free(node);

        // A caller may pass null when it does not want the name; the result is the same. The
        // record of this query is released too, which brings the total to three: away, pick and
        // away again.
        EXPECT_EQ(cfg_dgname_islocal("away", nullptr), 0);
        std::string why;
        EXPECT_TRUE(r.records_balanced(&why)) << why;
        EXPECT_EQ(r.count_prefix("qxstat_record"), 3);
    });
}

// ---------------------------------------------------------------------------
// The probe
// ---------------------------------------------------------------------------

TEST(Probe, AsksTheNameOfTheNodeIdPrinted) {
    ClusterRoot r;
    r.cluster_node();
    in_child([&] {
        EXPECT_EQ(mervane::cfg_cluster_init(), 0);
        EXPECT_EQ(r.count("qxconf_get_nodename 2"), 1);
        // With the exact line above counted once, this rules out a further request for another id,
        // so the id printed by the command is the only one asked about.
        EXPECT_EQ(r.count_prefix("qxconf_get_nodename"), 1);
        EXPECT_TRUE(r.libqxconf_loaded());
        EXPECT_TRUE(r.libqxstat_loaded());
    });
}

TEST(Probe, NotRepeatedAfterSuccess) {
    ClusterRoot r;
    r.cluster_node();
    r.add_group_of(r.disk(), "pool");
    // The store is needed by cfg_open, through which this test reaches the probe at start-up as
    // well as through the queries.
    r.root().make_store();
    in_child([&] {
        cfg_handle *h = cfg_open(nullptr);
        ASSERT_NE(h, nullptr) << cfg_error(nullptr);
        cfg_close(h);
        EXPECT_EQ(r.count("nodewho"), 1) << "the start-up runs the probe";
        // Goes through each of the three ways into the probe several times. As the counts below
        // stay at one, they all share the answer found at start-up.
        for (int i = 0; i < 3; ++i) {
            char buf[16];
            EXPECT_EQ(cfg_dgname(r.disk().c_str(), buf, sizeof buf), buf);
            EXPECT_EQ(cfg_dgname_islocal("home", nullptr), 1);
            EXPECT_EQ(mervane::cfg_cluster_init(), 0);
        }
        h = cfg_open(nullptr);
        ASSERT_NE(h, nullptr);
        cfg_close(h);
        // Opening again after the queries must not probe either. The counts that follow cover the
        // whole sequence, including the loading of each library and the request for the node name.
        EXPECT_EQ(r.count("nodewho"), 1);
        EXPECT_EQ(r.count("nodewho -n"), 1);
        EXPECT_EQ(r.count("load libqxconf"), 1);
        EXPECT_EQ(r.count("load libqxstat"), 1);
        EXPECT_EQ(r.count_prefix("qxconf_get_nodename"), 1);
    });
}

// A failure is treated differently by the two callers: opening a handle accepts it once and
// carries on, while a query tries again, so a node that comes up later is recognised without
// restarting the process.
TEST(Probe, RepeatedAfterFailureUntilItSucceeds) {
    ClusterRoot r;
    r.cluster_node();
    r.add_config("id none");
    r.root().make_store();
    in_child([&] {
        // The start-up's failed probe is not repeated by the start-up...
        cfg_handle *h = cfg_open(nullptr);
        ASSERT_NE(h, nullptr) << cfg_error(nullptr);
        cfg_close(h);
        EXPECT_EQ(r.count("nodewho"), 1);
        h = cfg_open(nullptr);
        ASSERT_NE(h, nullptr);
        cfg_close(h);
        EXPECT_EQ(r.count("nodewho"), 1);
        // ... but by each query.
        char buf[16];
        EXPECT_EQ(cfg_dgname(r.disk().c_str(), buf, sizeof buf), nullptr);
        EXPECT_EQ(cfg_dgname_islocal("home", nullptr), -1);
        EXPECT_EQ(mervane::cfg_cluster_init(), -1);
        // One run from the start-up plus one from each of the three calls above makes four; the
        // second open added none.
        EXPECT_EQ(r.count("nodewho"), 4);
        EXPECT_EQ(r.count("nodewho -n"), 4);
        // The id is parsed before the libraries are loaded, so a bad id never gets as far as
        // loading one.
        EXPECT_EQ(r.count_prefix("load "), 0);

        r.add_config("id 2");
        EXPECT_EQ(cfg_dgname_islocal("home", nullptr), 1);
        EXPECT_EQ(cfg_dgname_islocal("home", nullptr), 1);
        // The first query after the repair makes the fifth run and succeeds; the second one uses
        // the kept answer and adds nothing.
        EXPECT_EQ(r.count("nodewho"), 5);
        EXPECT_EQ(r.count("load libqxconf"), 1);
    });
}

TEST(Probe, LibraryFailureUnloadsAndIsRetried) {
    ClusterRoot r;
    r.cluster_node();
    // Lets the probe load both libraries and then refuses the node name, so that there is
    // something to unload on failure.
    r.add_config("node 2 !5");
    in_child([&] {
        errno = 0;
        EXPECT_EQ(mervane::cfg_cluster_init(), -1);
        EXPECT_EQ(errno, ENOSYS);
        EXPECT_EQ(r.count("load libqxconf"), 1);
        EXPECT_EQ(r.count("load libqxstat"), 1);
        // Loading and unloading must balance after a failure. Otherwise each retry would leave
        // another reference behind and the libraries would stay in the process.
        EXPECT_EQ(r.count("unload libqxconf"), 1);
        EXPECT_EQ(r.count("unload libqxstat"), 1);
        EXPECT_FALSE(r.libqxconf_loaded());
        EXPECT_FALSE(r.libqxstat_loaded());

        r.add_config("node 2 alpha");
        EXPECT_EQ(cfg_dgname_islocal("home", nullptr), 1);
        EXPECT_EQ(r.count("nodewho"), 2);
        // One load from the failed attempt and one from the retry. The unload count stays at one
        // because the successful probe keeps its libraries.
        EXPECT_EQ(r.count("load libqxconf"), 2);
        EXPECT_EQ(r.count("unload libqxconf"), 1);
        EXPECT_TRUE(r.libqxconf_loaded());
        EXPECT_TRUE(r.libqxstat_loaded());
    });
}

TEST(Probe, LoadsTheLibrariesLazilyAndGlobally) {
    // With this variable set to a nonempty value the dynamic linker ignores lazy binding, so the
    // variant could not be loaded by anyone and the test would say nothing about the library.
    if (const char *bind_now = std::getenv("LD_BIND_NOW"); bind_now != nullptr && *bind_now)
        GTEST_SKIP() << "LD_BIND_NOW is set: every load binds at once";
    ClusterRoot r;
    r.cluster_node();
    r.install_libqxstat(MERVANE_STANDIN_QXSTAT_LAZY);
    in_child([&] {
        // The variant holds a reference that nothing defines: bound at
        // once, it does not load.
        const std::string fixed = r.path("/usr/cluster/lib/libqxstat.so.1");
        // Control step: proves that the variant cannot be loaded with immediate binding. The
        // successful probe below is then evidence of lazy binding.
        void *bound_now = ::dlopen(fixed.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_EQ(bound_now, nullptr) << "the lazy stand-in loads with immediate binding";
        // Shows that the functions are not visible to the process beforehand, so that finding them
        // after the probe can be put down to the probe's own loading.
        EXPECT_EQ(::dlsym(RTLD_DEFAULT, "qxconf_get_nodename"), nullptr);
        EXPECT_EQ(::dlsym(RTLD_DEFAULT, "qxstat_get_ds_status"), nullptr);

        EXPECT_EQ(mervane::cfg_cluster_init(), 0);
        EXPECT_TRUE(r.libqxstat_loaded());
        // A real query works although one reference in the library stays unresolved, because lazy
        // binding resolves a function only when it is first called.
        EXPECT_EQ(cfg_dgname_islocal("home", nullptr), 1);
        // Loaded with global visibility: their functions resolve for every
        // later load and look-up of the process.
        EXPECT_NE(::dlsym(RTLD_DEFAULT, "qxconf_get_nodename"), nullptr);
        EXPECT_NE(::dlsym(RTLD_DEFAULT, "qxconf_get_ds_by_devt"), nullptr);
        EXPECT_NE(::dlsym(RTLD_DEFAULT, "qxstat_get_ds_status"), nullptr);
        EXPECT_NE(::dlsym(RTLD_DEFAULT, "qxstat_free_ds_status"), nullptr);
    });
}

// Only exit status 1 of nodewho means that the host is in no cluster. With status 2 the probe goes
// on to ask for the id and ends as on a normal node.
TEST(Probe, OtherExitStatusMeansGoOn) {
    ClusterRoot r;
    r.cluster_node();
    r.add_config("status 2");
    in_child([&] {
        EXPECT_EQ(cfg_dgname_islocal("home", nullptr), 1);
        EXPECT_EQ(r.count("nodewho -n"), 1);
    });
}

TEST(Probe, NodeIdZeroCountsAsNotClustered) {
    // "nodewho -n" fails, so the command line's fallback prints 0.
    ClusterRoot r;
    r.cluster_node();
    r.add_config("id");
    r.add_config("id_status 1");
    // Gives node 0 a name, so the request for it succeeds and the probe completes. The outcome
    // then rests on the id being 0, not on a refused name.
    r.add_config("node 0 zero");
    r.add_group_of(r.disk(), "pool");
    in_child([&] {
        char buf[8];
        errno = kCallerErrno;
        EXPECT_EQ(cfg_dgname(r.disk().c_str(), buf, sizeof buf), nullptr);
        EXPECT_EQ(errno, kCallerErrno);
        EXPECT_EQ(cfg_dgname_islocal("home", nullptr), 0);
        // The probe went all the way to the name request, and yet the two counts below show that
        // no group was queried: an id of 0 switches the queries off after a complete probe.
        EXPECT_EQ(r.count("qxconf_get_nodename 0"), 1);
        EXPECT_EQ(r.count_prefix("qxconf_get_ds_by_devt"), 0);
        EXPECT_EQ(r.count_prefix("qxstat_get_ds_status"), 0);
        EXPECT_EQ(r.count("nodewho"), 1) << "the answer is kept";
    });
}

TEST(Probe, ClosesTheIdStream) {
    ClusterRoot r;
    r.cluster_node();
    r.add_config("id none");
    in_child([&] {
        // Counted before the first probe, so the same figure serves for both the failed and the
        // successful run.
        int before = cluster_test::open_descriptors();
        EXPECT_EQ(mervane::cfg_cluster_init(), -1);
        EXPECT_EQ(cluster_test::open_descriptors(), before);
        // A child left unreaped would show here, which the descriptor count alone would miss:
        // closing the pipe and waiting for the command are separate duties.
        EXPECT_TRUE(cluster_test::no_children_left());

        r.add_config("id 2");
        EXPECT_EQ(mervane::cfg_cluster_init(), 0);
        // Only what the loaded libraries may hold: no descriptor and no
        // child of the id command stays behind.
        EXPECT_EQ(cluster_test::open_descriptors(), before);
        EXPECT_TRUE(cluster_test::no_children_left());
    });
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

TEST(Memory, GroupNamesAndRecordsAreReleased) {
    ClusterRoot r;
    r.cluster_node();
    // Long enough for a leaked name to stand out from the allocator's own noise, and longer than
    // the 16-byte buffer, so the cut copy is exercised too.
    std::string long_name(200, 'g');
    r.add_group_of(r.disk(), long_name);
    in_child([&] {
        char buf[16];
        // The first query also runs the probe and loads the libraries, whose memory stays in use.
        // Measuring before it would count that as growth.
        ASSERT_EQ(cfg_dgname(r.disk().c_str(), buf, sizeof buf), buf); // probe first
        size_t before = heap_in_use();
        constexpr int kRounds = 300;
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(cfg_dgname(r.disk().c_str(), buf, sizeof buf), buf);
            ASSERT_EQ(cfg_dgname_islocal("home", nullptr), 1);
            // Covers the path where a record was handed over but no node is in state 0; the record
            // has to be released although the query fails.
            ASSERT_EQ(cfg_dgname_islocal("idle", nullptr), -1);
            char *node = nullptr;
            ASSERT_EQ(cfg_dgname_islocal("away", &node), 0);
            std::free(node);
        }
        size_t after = heap_in_use();
        // One leaked name alone would be kRounds * 200 bytes.
        EXPECT_LT(after, before + kRounds * 100) << "heap grew by " << after - before;
        std::string why;
        EXPECT_TRUE(r.records_balanced(&why)) << why;
    });
}

// ---------------------------------------------------------------------------
// Without the cluster software
// ---------------------------------------------------------------------------

TEST(Library, LoadsWithoutClusterLibraries) {
    // Every symbol of the shipped library resolves without the cluster
    // libraries.
    void *lib = ::dlopen(MERVANE_SHIPPED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    // Immediate binding makes the load itself the check: an undefined function in the library
    // would make dlopen return null here.
    ASSERT_NE(lib, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(lib, "cfg_dgname"), nullptr);
    EXPECT_NE(::dlsym(lib, "cfg_dgname_islocal"), nullptr);
    // A look-up through a handle also searches the libraries it depends on, so null shows that the
    // cluster function is neither defined in the library nor brought in by a link dependency.
    EXPECT_EQ(::dlsym(lib, "qxconf_get_nodename"), nullptr);
    ::dlclose(lib);
}

TEST(Library, WorksAsSingleHostWithoutClusterSoftware) {
    ClusterRoot r;
    in_child([&] {
        char buf[8];
        std::memset(buf, 'X', sizeof buf);
        errno = kCallerErrno;
        EXPECT_EQ(cfg_dgname(r.disk().c_str(), buf, sizeof buf), nullptr);
        EXPECT_EQ(errno, kCallerErrno);
        // Compares all 8 bytes, not just up to the first zero. The buffer is cleared even though
        // no group is looked up.
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));
        EXPECT_EQ(cfg_dgname_islocal("home", nullptr), 0);
        // Zero means that the probe reached an answer, not that the host is a cluster node; the
        // same value comes back on a working node.
        EXPECT_EQ(mervane::cfg_cluster_init(), 0);
        EXPECT_FALSE(r.libqxconf_loaded());
        EXPECT_FALSE(r.libqxstat_loaded());
    });
}

} // namespace
