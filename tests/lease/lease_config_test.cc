// The lease configuration file: what it accepts, and what a lock does when
// it cannot be used (no namespaces or daemon needed).
#include "lease/cfg_lease.h"
#include "codec/cfg_lease_records.h"
#include "mervane_test.h"
#include "lock/cfg_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace mervane;

namespace {

struct parse_case {
    mervane_test::source_site at;
    const char *name;
    const char *text;
    bool ok;
    int line;                        // of the fault
    const char *lease = nullptr;     // when ok
    uint64_t host_id = 0;            // when ok
    const char *lockspace = nullptr; // when ok
    uint64_t max_hosts = 2000;       // when ok
};

void PrintTo(const parse_case &c, std::ostream *os) { *os << c.name; }

class LeaseParseTest : public ::testing::TestWithParam<parse_case> {};

TEST_P(LeaseParseTest, AcceptsWhatIsValidAndNamesTheFaultyLine) {
    const parse_case &c = GetParam();
    auto check = [&] {
        mervane_test::mismatches m;
        const cfg_lease_parse_result r = cfg_lease_parse(c.text);
        m.eq("r.ok", r.ok, c.ok)
            .because(::testing::Message() << (r.reason != nullptr ? r.reason : ""));
        if (m.failed())
            return m.result();
        if (!c.ok) {
            m.eq("r.line", r.line, c.line);
            m.ne("r.reason", r.reason, nullptr);
            return m.result();
        }
        m.eq("r.config.lease", r.config.lease, c.lease);
        m.eq("r.config.host_id", r.config.host_id, c.host_id);
        m.eq("r.config.lockspace", r.config.lockspace, c.lockspace);
        m.eq("r.config.max_hosts", r.config.max_hosts, c.max_hosts);
        return m.result();
    };
    mervane_test::expect_at(c.at, c.name, check());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LeaseParseTest,
    ::testing::Values(
        parse_case{MERVANE_HERE, "Minimal", "lease /dev/sdb1\nhost_id 7\n", true, 0, "/dev/sdb1", 7,
                   "mervane"},
        parse_case{MERVANE_HERE, "CommentsBlanksAndTabs",
                   "# node a\n\n  lease\t/var/lib/leases  \r\nhost_id 2000\n  # end", true, 0,
                   "/var/lib/leases", 2000, "mervane"},
        parse_case{MERVANE_HERE, "Lockspace", "lockspace prod-1\nhost_id 1\nlease /l", true, 0,
                   "/l", 1, "prod-1"},
        parse_case{MERVANE_HERE, "NoFinalNewline", "lease /l\nhost_id 3", true, 0, "/l", 3,
                   "mervane"},
        parse_case{MERVANE_HERE, "HostIdZero", "lease /l\nhost_id 0\n", false, 2},
        parse_case{MERVANE_HERE, "HostIdTooLarge", "lease /l\nhost_id 2001\n", false, 2},
        parse_case{MERVANE_HERE, "HostIdNotANumber", "host_id 1x\nlease /l\n", false, 1},
        parse_case{MERVANE_HERE, "HostIdNegative", "host_id -1\nlease /l\n", false, 1},
        parse_case{MERVANE_HERE, "RelativeLease", "lease leases\nhost_id 1\n", false, 1},
        parse_case{MERVANE_HERE, "LeaseWithColon", "lease /a:b\nhost_id 1\n", false, 1},
        parse_case{MERVANE_HERE, "UnknownSetting", "lease /l\n\nhostid 1\n", false, 3},
        parse_case{MERVANE_HERE, "MissingValue", "lease\nhost_id 1\n", false, 1},
        parse_case{MERVANE_HERE, "SecondHostId", "lease /l\nhost_id 1\nhost_id 2\n", false, 3},
        parse_case{MERVANE_HERE, "LockspaceTooLong",
                   "lease /l\nhost_id 1\nlockspace "
                   "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n",
                   false, 3},
        parse_case{MERVANE_HERE, "LockspaceWithColon", "lease /l\nhost_id 1\nlockspace a:b\n",
                   false, 3},
        parse_case{MERVANE_HERE, "MaxHosts", "lease /l\nmax_hosts 8\nhost_id 8\n", true, 0, "/l", 8,
                   "mervane", 8},
        parse_case{MERVANE_HERE, "MaxHostsOne", "max_hosts 1\nlease /l\nhost_id 1\n", true, 0, "/l",
                   1, "mervane", 1},
        parse_case{MERVANE_HERE, "HostIdPastMaxHosts", "lease /l\nhost_id 9\nmax_hosts 8\n", false,
                   2},
        parse_case{MERVANE_HERE, "MaxHostsZero", "lease /l\nhost_id 1\nmax_hosts 0\n", false, 3},
        parse_case{MERVANE_HERE, "MaxHostsTooLarge", "lease /l\nhost_id 1\nmax_hosts 2001\n", false,
                   3},
        parse_case{MERVANE_HERE, "MaxHostsNotANumber", "lease /l\nhost_id 1\nmax_hosts 8k\n", false,
                   3},
        parse_case{MERVANE_HERE, "SecondMaxHosts",
                   "lease /l\nhost_id 1\nmax_hosts 8\nmax_hosts 8\n", false, 4},
        parse_case{MERVANE_HERE, "NoLease", "host_id 1\n", false, 0},
        parse_case{MERVANE_HERE, "NoHostId", "# only\nlease /l\n", false, 0},
        parse_case{MERVANE_HERE, "Empty", "", false, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LeaseParse, ANulByteIsAFault) {
    const std::string text("lease /l\nhost_id 1\0\n", 20);
    const cfg_lease_parse_result r = cfg_lease_parse(text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.line, 2);
}

// The lease file is read whole up to 64 KiB (comments fill it here), and one
// byte more is refused, whatever the size past it.
TEST(LeaseFileSize, ReadWholeUpTo64KiBAndRefusedPastIt) {
    constexpr size_t kMax = 64 * 1024;
    const struct {
        size_t size;
        bool accepted;
    } cases[] = {{100, true},       {4097, true},         {kMax - 1, true}, {kMax, true},
                 {kMax + 1, false}, {kMax + 4096, false}, {4 * kMax, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        mervane_test::TestRoot root;
        std::string text = "lease /l\nhost_id 7\n#";
        text.resize(c.size - 1, 'x');
        text += '\n';
        mervane_test::write_file(root.path("/etc/opt/Pandrel/mervane.lease"), text);
        cfg_lease_config config;
        std::string message;
        const cfg_lease_file state = cfg_lease_load_config(config, message);
        if (c.accepted) {
            EXPECT_EQ(state, cfg_lease_file::present) << message;
            EXPECT_EQ(config.lease, "/l");
            EXPECT_EQ(config.host_id, 7u);
        } else {
            EXPECT_EQ(state, cfg_lease_file::malformed);
            EXPECT_NE(message.find("mervane.lease: longer than 64 KiB"), std::string::npos)
                << message;
        }
    }
}

// A store in a regular file on a node whose lease file cannot be used: the
// lock fails with ENOLCK and a message, and the store stays as it was.
struct unusable_case {
    mervane_test::source_site at;
    const char *name;
    const char *lease_file;
    const char *library; // the client library's name
    const char *message; // part of the message
};

void PrintTo(const unusable_case &c, std::ostream *os) { *os << c.name; }

class UnusableLeaseTest : public ::testing::TestWithParam<unusable_case> {};

TEST_P(UnusableLeaseTest, LockFailsWithENOLCKAndLeavesTheStore) {
    const unusable_case &c = GetParam();
    auto check = [&] {
        mervane_test::mismatches m;
        mervane_test::TestRoot root;
        const std::string store = root.make_store();
        mervane_test::write_file(store, std::string(100, 'x'));
        mervane_test::write_file(root.path("/etc/opt/Pandrel/mervane.lease"), c.lease_file);
        ::setenv("MERVANE_TEST_SANLOCK_LIBRARY", c.library, 1);
        cfg_handle *h = cfg_open(nullptr);
        m.ne("h", h, nullptr);
        if (m.failed())
            return m.result();
        for (int mode : {CFG_LOCK_READ, CFG_LOCK_WRITE}) {
            errno = 0;
            m.eq("cfg_lock(h, mode)", cfg_lock(h, mode), 0);
            m.eq("errno", errno, ENOLCK);
            int severity = 0;
            m.ne("std::string(cfg_error(&severity)).find(c.message)",
                 std::string(cfg_error(&severity)).find(c.message), std::string::npos)
                .because(::testing::Message() << cfg_error(&severity));
            m.eq("severity", severity, 1);
            m.eq("cfg_rdlock(h)", cfg_rdlock(h), 0);
        }
        cfg_close(h);
        m.eq("mervane_test::read_file(store)", mervane_test::read_file(store),
             std::string(100, 'x'));
        ::unsetenv("MERVANE_TEST_SANLOCK_LIBRARY");
        return m.result();
    };
    mervane_test::expect_at(c.at, c.name, check());
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableLeaseTest,
    ::testing::Values(
        unusable_case{MERVANE_HERE, "BadLine", "lease /l\nhost_id one\n", "libsanlock_client.so.1",
                      "mervane.lease line 2: host_id must be a number from 1 to 2000"},
        unusable_case{MERVANE_HERE, "NoHostId", "lease /l\n", "libsanlock_client.so.1",
                      "mervane.lease: no host_id line"},
#ifdef MERVANE_HAVE_SANLOCK
        unusable_case{MERVANE_HERE, "LibraryMissing", "lease /l\nhost_id 1\n",
                      "libno-such-sanlock.so.1", "libsanlock_client.so.1 cannot be loaded"}),
#else
        // Built without the sanlock headers: a usable file, and the client
        // library at hand, still give no lock.
        unusable_case{MERVANE_HERE, "BuiltWithoutLeases", "lease /l\nhost_id 1\n",
                      "libsanlock_client.so.1",
                      "built without cluster lease support (install libsanlock-dev"}),
#endif
    [](const auto &info) { return std::string(info.param.name); });

// Something else than a regular file planted at the lease file's path: a
// lock fails at once with ENOLCK and says why.  A FIFO held every lock of
// the host in the open until a signal came; a symbolic link was followed.
struct planted_lease_case {
    mervane_test::source_site at;
    const char *name;
    std::function<bool(const std::string &path, const std::string &valid)> plant;
    const char *message; // part of the message
};

bool plant_socket(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path)
        return false;
    path.copy(addr.sun_path, path.size());
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd); // the name stays
    return bound;
}

TEST(PlantedLeaseFile, ALockRefusesAnythingButARegularFileAtOnce) {
    // clang-format off
    const std::vector<planted_lease_case> cases{
        {MERVANE_HERE, "Fifo", [](const std::string &p, const std::string &) {
             return ::mkfifo(p.c_str(), 0644) == 0; }, "mervane.lease: is not a regular file"},
        {MERVANE_HERE, "SymbolicLink", [](const std::string &p, const std::string &valid) {
             return ::symlink(valid.c_str(), p.c_str()) == 0; }, "mervane.lease: is a symbolic link"},
        {MERVANE_HERE, "Directory", [](const std::string &p, const std::string &) {
             return ::mkdir(p.c_str(), 0755) == 0; }, "mervane.lease: is not a regular file"},
        {MERVANE_HERE, "Socket", [](const std::string &p, const std::string &) {
             return plant_socket(p); }, "mervane.lease: cannot be read"},
    };
    // clang-format on
    for (const planted_lease_case &c : cases) {
        mervane_test::mismatches m;
        mervane_test::TestRoot root;
        const std::string store = root.make_store();
        mervane_test::write_file(store, std::string(100, 'x'));
        const std::string valid = root.path("/valid.lease");
        mervane_test::write_file(valid, "lease " + root.path("/area") + "\nhost_id 1\n");
        m.that("planted", c.plant(root.path("/etc/opt/Pandrel/mervane.lease"), valid));
        // In a child: a lock that waits is killed at the bound.
        const int status = mervane_test::run_in_child(
            [&] {
                cfg_handle *h = cfg_open(nullptr);
                if (h == nullptr)
                    return 1;
                errno = 0;
                if (cfg_lock(h, CFG_LOCK_WRITE) != 0 || errno != ENOLCK)
                    return 2;
                if (std::string(cfg_error(nullptr)).find(c.message) == std::string::npos)
                    return 3;
                cfg_close(h);
                return 0;
            },
            10);
        m.eq("child status (-1: killed waiting, 2: no ENOLCK, 3: another message)", status, 0);
        m.eq("store", mervane_test::read_file(store), std::string(100, 'x'));
        mervane_test::expect_at(c.at, c.name, m.result());
    }
}

// Without the file the library never loads the client library.
TEST(LeaseAbsent, NoClientLibraryIsLoaded) {
    mervane_test::TestRoot root;
    root.make_store();
    cfg_handle *h = cfg_open(nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    ASSERT_EQ(cfg_commit(h), 1);
    cfg_unlock(h);
    cfg_close(h);
    EXPECT_EQ(::dlopen("libsanlock_client.so.1", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

} // namespace

// The host records of the lease area: what a node writes decodes to the
// same record, a sector that is not a whole record decodes to none, and
// the waiter table keeps its longest waits.
namespace {

cfg_lease_host_record sample_record() {
    cfg_lease_host_record r;
    r.host_id = 7;
    r.lockspace = "mervane";
    r.counting_since_ns = 1000;
    r.write_grants = 42;
    r.write_held_ns = 123456789;
    r.updated_ns = 5000;
    r.ticket = 17;
    r.ticket_write = true;
    r.add_waiter({100, true, 2000});
    r.add_waiter({101, false, 3000});
    return r;
}

TEST(LeaseRecords, EncodedRecordDecodesToItself) {
    const cfg_lease_host_record r = sample_record();
    const auto back = cfg_lease_record_decode(cfg_lease_record_encode(r));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, r);
    EXPECT_EQ(back->longest_wait_ns(4000), 2000u);
}

TEST(LeaseRecords, SectorsThatAreNoWholeRecordDecodeToNone) {
    struct damage_case {
        const char *name;
        std::function<void(cfg_lease_record_bytes &)> damage;
    };
    const damage_case rows[] = {
        {"zeros", [](cfg_lease_record_bytes &b) { b.fill(0); }},
        {"one flipped bit in a count", [](cfg_lease_record_bytes &b) { b[72] ^= 1; }},
        {"another version", [](cfg_lease_record_bytes &b) { b[4] = 9; }},
        {"unknown flags, checksum made right",
         [](cfg_lease_record_bytes &b) {
             b[104] = 4;
             uint32_t h = 2166136261u;
             for (size_t i = 0; i < 508; ++i)
                 h = (h ^ b[i]) * 16777619u;
             for (size_t i = 0; i < 4; ++i)
                 b[508 + i] = static_cast<unsigned char>(h >> (8 * i));
         }},
        {"torn: second half of another record",
         [](cfg_lease_record_bytes &b) {
             cfg_lease_host_record other = sample_record();
             other.write_grants = 43;
             const cfg_lease_record_bytes o = cfg_lease_record_encode(other);
             std::copy(o.begin() + 256, o.end(), b.begin() + 256);
         }},
    };
    for (const damage_case &row : rows) {
        SCOPED_TRACE(row.name);
        cfg_lease_record_bytes b = cfg_lease_record_encode(sample_record());
        row.damage(b);
        EXPECT_FALSE(cfg_lease_record_decode(b).has_value());
    }
}

TEST(LeaseRecords, WaiterTableKeepsTheLongestWaits) {
    cfg_lease_host_record r;
    for (uint32_t pid = 1; pid <= CFG_LEASE_WAITER_SLOTS + 4; ++pid)
        r.add_waiter({pid, false, 1000 + pid});
    // Full: the later waiters are not in it, the earliest is.
    EXPECT_EQ(r.longest_wait_ns(10000), 10000u - 1001u);
    r.remove_waiter(1);
    EXPECT_EQ(r.longest_wait_ns(10000), 10000u - 1002u);
    // A waiter asking again keeps one slot, with its new start.
    r.add_waiter({2, true, 9000});
    EXPECT_EQ(r.longest_wait_ns(10000), 10000u - 1003u);
    r.drop_waiters([](uint32_t pid) { return pid != 2; });
    EXPECT_EQ(r.longest_wait_ns(10000), 1000u);
    r.drop_waiters([](uint32_t) { return true; });
    EXPECT_EQ(r.longest_wait_ns(10000), 0u);
}

} // namespace
