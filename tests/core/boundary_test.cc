// The exported functions that allocate, when memory runs short: every
// allocation from the n-th on fails, for every n up to the first call that
// gets what it needs.  No exception leaves the library; a call that ran out
// of memory returns its failure result with errno ENOMEM and leaves nothing
// behind (no descriptor, no lock, no half-written file); and once memory
// suffices the call answers as it does with memory to spare.
#include "core_fixture.h"
#include "failing_allocator.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using mervane_test::allocator::allocations_left;
using mervane_test::allocator::failing;

} // namespace

namespace core_test {
namespace {

using mervane_test::open_fd_count;

// What a call returned: its result and errno.
struct outcome {
    long result;
    int err;
};

class BoundaryTest;

struct boundary_case {
    mervane_test::source_site at;
    const char *name;
    bool needs_root;
    void (*prepare)(BoundaryTest &);
    // Makes the call, the library's part of it through scarce().  Returns
    // the result (a pointer as 1 or 0) and undoes what a successful call
    // made.
    long (*call)(BoundaryTest &);
    long failure;
    // What the call answers with memory to spare; an errno of 0 is not
    // compared.
    outcome plenty;
    // What is wrong after a failed call ("" when nothing is).
    std::string (*left_behind)(BoundaryTest &);
};

class BoundaryTest : public StoreTest, public ::testing::WithParamInterface<boundary_case> {
  protected:
    // Runs the row's call with ever more allocations until one answers;
    // every mismatch is listed.
    ::testing::AssertionResult run(const boundary_case &c) {
        constexpr long K = 1000;
        mervane_test::mismatches m;
        long short_of_memory = 0;
        bool answered = false;
        for (long n = 0; n <= K && !answered; ++n) {
            const std::string before = "allocations before the failures: " + std::to_string(n);
            outcome got{};
            allocations_left = n;
            try {
                got.result = c.call(*this);
                got.err = errno;
            } catch (...) {
                m.add("an exception left the library (" + before + ")");
                return m.result();
            }
            if (got.result == c.failure && got.err == ENOMEM) {
                ++short_of_memory;
                m.eq("left behind", c.left_behind(*this), "")
                    .because(::testing::Message() << before);
                continue;
            }
            answered = true;
            m.eq("result", got.result, c.plenty.result).because(::testing::Message() << before);
            if (c.plenty.err != 0)
                m.eq("errno", got.err, c.plenty.err).because(::testing::Message() << before);
        }
        m.gt("calls short of memory", short_of_memory, 0)
            .because(::testing::Message() << "no allocation failed: the case tests nothing");
        m.that("answered", answered)
            .because(::testing::Message()
                     << "the call failed for want of memory with " << K << " allocations");
        return m.result();
    }

    void TearDown() override {
        if (holder_ > 0) {
            ::kill(holder_, SIGKILL);
            mervane_test::wait_child(holder_);
        }
        StoreTest::TearDown();
    }

  public:
    // The cases reach the store's fixture through these.
    using StoreTest::open_handle;
    using StoreTest::root;
    using StoreTest::store;
    cfg_handle *h = nullptr;
    int fds_before = 0;
    pid_t holder_ = 0;

    // Runs a library call with the allocations failing from the n-th on,
    // n being allocations_left; errno is the call's afterwards.
    template <class Call> auto scarce(Call call) {
        errno = EDOM;
        failing = true;
        struct restore {
            ~restore() { failing = false; }
        } r;
        return call();
    }

    std::string location_dir() const { return root.path("/etc/opt/Pandrel"); }
    std::string other_store() const { return root.path("/other"); }

    // A device store (the null device) whose lock file belongs to another
    // user than the store's owner: trusting it asks the user database.
    void prepare_device_store() {
        const passwd *nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        mervane_test::write_file(root.lock_file(), "", 0644);
        ASSERT_EQ(::chown(root.lock_file().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        root.set_location("/dev/null");
    }

    // A child that holds the write lock of the store until it is killed.
    void start_holder() {
        mervane_test::Signal locked;
        const pid_t child = ::fork();
        if (child == 0) {
            cfg_handle *c = cfg_open(nullptr);
            const bool ok = c != nullptr && cfg_lock(c, CFG_LOCK_WRITE) == 1;
            locked.post(ok ? 'l' : 'x');
            if (ok)
                ::pause();
            ::_exit(1);
        }
        holder_ = child;
        ASSERT_EQ(locked.wait(), 'l');
    }
};

std::string fd_leaked(BoundaryTest &t) {
    const int now = open_fd_count();
    return now == t.fds_before ? ""
                               : "descriptors open: " + std::to_string(now) + ", before " +
                                     std::to_string(t.fds_before);
}

std::string lock_left(const std::string &file) {
    const seen_lock seen = probe_lock(file);
    return seen.type == F_UNLCK ? "" : "a lock is left on " + file;
}

// clang-format off
const boundary_case cases[] = {
    {MERVANE_HERE, "OpenDetectingTheDaemon", false,
     // A pid file naming a live process: detection reads /proc.
     [](BoundaryTest &t) {
         mervane_test::write_file(t.root.pid_file(), std::to_string(::getpid()) + "\n", 0644);
     },
     [](BoundaryTest &t) -> long {
         t.fds_before = open_fd_count();
         cfg_handle *h = t.scarce([] { return cfg_open(nullptr); });
         const int err = errno;
         cfg_close(h);
         errno = err;
         return h != nullptr;
     },
     0, {1, 0}, fd_leaked},
    {MERVANE_HERE, "SetLocation", false, [](BoundaryTest &) {},
     [](BoundaryTest &t) -> long {
         const std::string other = t.other_store();
         return t.scarce([&] { return cfg_location(other.c_str(), 0); }) != nullptr;
     },
     0,
     {1, 0},
     [](BoundaryTest &t) -> std::string {
         const std::string named = mervane_test::read_file(t.root.location_file());
         if (named != t.store)
             return "the location file names " + named;
         for (const auto &e : std::filesystem::directory_iterator(t.location_dir()))
             if (e.path().filename() != "mervane.cf")
                 return "left in the location file's directory: " + e.path().string();
         return "";
     }},
    {MERVANE_HERE, "LockReadingTheLeaseFile", false,
     // A malformed lease file: its message is built.
     [](BoundaryTest &t) {
         mervane_test::write_file(t.root.path("/etc/opt/Pandrel/mervane.lease"), "bogus\n");
         t.h = t.open_handle();
     },
     [](BoundaryTest &t) -> long { return t.scarce([&] { return cfg_lock(t.h, CFG_LOCK_WRITE); }); },
     0, {0, ENOLCK},
     [](BoundaryTest &t) { return lock_left(t.store); }},
    {MERVANE_HERE, "LockDeviceStore", true,
     [](BoundaryTest &t) {
         t.prepare_device_store();
         t.h = t.open_handle();
     },
     [](BoundaryTest &t) -> long {
         const int rc = t.scarce([&] { return cfg_lock(t.h, CFG_LOCK_WRITE); });
         if (rc == 1)
             cfg_unlock(t.h);
         return rc;
     },
     0, {1, 0}, [](BoundaryTest &t) { return lock_left(t.root.lock_file()); }},
    {MERVANE_HERE, "HolderOfDeviceStore", true,
     [](BoundaryTest &t) {
         t.prepare_device_store();
         t.start_holder();
         t.h = t.open_handle();
     },
     [](BoundaryTest &t) -> long {
         int mode = -1;
         pid_t pid = -1;
         const int rc = t.scarce([&] { return cfg_get_lock(t.h, &mode, &pid); });
         // With memory to spare: the child's write lock.
         return rc == 1 && (mode != CFG_LOCK_WRITE || pid != t.holder_) ? 2 : rc;
     },
     0, {1, 0}, [](BoundaryTest &) { return std::string(); }},
};
// clang-format on

void PrintTo(const boundary_case &c, std::ostream *os) { *os << c.name; }

TEST_P(BoundaryTest, NoExceptionAndTheFailureResultWhateverAllocationFails) {
    const boundary_case &c = GetParam();
    if (c.needs_root && ::geteuid() != 0)
        GTEST_SKIP() << "giving the lock file another owner needs root";
    c.prepare(*this);
    if (HasFatalFailure())
        return;
    mervane_test::expect_at(c.at, c.name, run(c));
}

// The other exported calls that reach allocating code (the line index, the
// lock tables, the descriptor accounting).  Most of it falls back where
// memory is short (a lookup without the index), so a call may answer as
// with memory to spare; what it may never do is let an exception out,
// fail without saying ENOMEM, or change the store half-way.
struct scarce_call_case {
    mervane_test::source_site at;
    const char *name;
    // Makes the call through t.scarce() on a handle holding `lock`
    // and returns its result.
    long (*call)(BoundaryTest &);
    int lock;
    long failure;
    long plenty;
    // What the store holds afterwards, read with memory to spare: "" when
    // it is what either the plenty answer or an untouched store leaves.
    std::string (*check)(BoundaryTest &);
};

std::string cf_value(const std::string &key) {
    cfg_handle *r = cfg_open(nullptr);
    char buf[256] = {};
    int rc = -2; // no handle
    if (r != nullptr)
        rc =
            cfg_lock(r, CFG_LOCK_READ) != 1 ? -3 : cfg_get_cstring(r, key.c_str(), buf, sizeof buf);
    cfg_close(r);
    return rc > 0 ? std::string(buf) : "<" + std::to_string(rc) + ">";
}

std::string value_old_or_new(BoundaryTest &) {
    const std::string v = cf_value("dev.set1.mode");
    return v == "old" || v == "new" ? "" : "dev.set1.mode holds " + v;
}

const scarce_call_case scarce_cases[] = {
    {MERVANE_HERE, "GetBuildingTheLineIndex",
     [](BoundaryTest &t) -> long {
         char buf[64] = {};
         return t.scarce([&] { return cfg_get_cstring(t.h, "dev.set1.mode", buf, sizeof buf); });
     },
     CFG_LOCK_READ, -1, 1, value_old_or_new},
    {MERVANE_HERE, "PutAndCommit",
     [](BoundaryTest &t) -> long {
         return t.scarce([&] {
             const int put = cfg_put_cstring(t.h, "dev.set1.mode", "new", 3);
             return put < 0 ? put : cfg_commit(t.h);
         });
     },
     CFG_LOCK_WRITE, -1, 1, value_old_or_new},
    {MERVANE_HERE, "PutOptions",
     [](BoundaryTest &t) -> long {
         return t.scarce(
             [&] { return cfg_put_options(t.h, CFG_SECTION_C, "dev.set1.opts", "a", "1"); });
     },
     CFG_LOCK_WRITE, -1, 1, value_old_or_new},
    {MERVANE_HERE, "GetOptions",
     [](BoundaryTest &t) -> long {
         char name[32] = {}, value[32] = {};
         return t.scarce([&] {
             return cfg_get_options(t.h, CFG_SECTION_C, "dev.set1.opts", name, sizeof name, value,
                                    sizeof value);
         });
     },
     CFG_LOCK_READ, -1, 1, value_old_or_new},
    {MERVANE_HERE, "AddDeclaration",
     [](BoundaryTest &t) -> long {
         return t.scarce([&] { return cfg_update_parser_config(t.h, "other.a.b", CFG_SECTION_C); });
     },
     CFG_LOCK_WRITE, -1, 1, value_old_or_new},
    {MERVANE_HERE, "UnlockAndClose",
     [](BoundaryTest &t) -> long {
         t.scarce([&] {
             cfg_unlock(t.h);
             cfg_close(t.h);
         });
         t.h = nullptr;
         return lock_left(t.store).empty() ? 1 : 0;
     },
     CFG_LOCK_WRITE, 0, 1, value_old_or_new},
};

TEST_F(BoundaryTest, NoExceptionFromTheOtherCallsWhateverAllocationFails) {
    {
        cfg_handle *w = open_handle();
        ASSERT_EQ(cfg_lock(w, CFG_LOCK_WRITE), 1);
        ASSERT_EQ(cfg_update_parser_config(w, "dev.mode.opts", CFG_SECTION_C), 1);
        ASSERT_EQ(cfg_commit(w), 1);
        ASSERT_EQ(cfg_put_cstring(w, "dev", "old x=2;", 8), 1);
        ASSERT_EQ(cfg_commit(w), 1);
        cfg_unlock(w);
    }
    auto check = [&](const scarce_call_case &c) {
        mervane_test::mismatches m;
        bool answered = false;
        for (long n = 0; n <= 400 && !answered; ++n) {
            h = cfg_open(nullptr);
            m.ne("open", h, nullptr);
            if (m.failed())
                return m.result();
            m.eq("lock", cfg_lock(h, c.lock), 1);
            if (m.failed())
                return m.result();
            allocations_left = n;
            long got = 0;
            int err = 0;
            try {
                got = c.call(*this);
                err = errno;
            } catch (...) {
                m.add("an exception left the library with " + std::to_string(n) + " allocations");
                return m.result();
            }
            if (h != nullptr) {
                cfg_unlock(h);
                cfg_close(h);
                h = nullptr;
            }
            const bool short_of_memory = got == c.failure && err == ENOMEM;
            if (!short_of_memory && got != c.plenty) {
                m.add("with " + std::to_string(n) + " allocations: " + std::to_string(got) +
                      ", errno " + std::to_string(err));
                break;
            }
            const std::string wrong = c.check(*this);
            if (!wrong.empty()) {
                m.add("with " + std::to_string(n) + " allocations: " + wrong);
                break;
            }
            answered = !short_of_memory;
        }
        m.that("answered", answered)
            .because(::testing::Message()
                     << "the call failed for want of memory with 400 allocations");
        return m.result();
    };
    for (const scarce_call_case &c : scarce_cases)
        mervane_test::expect_at(c.at, c.name, check(c));
}

INSTANTIATE_TEST_SUITE_P(Exported, BoundaryTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<boundary_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace core_test
