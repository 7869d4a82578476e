// Handles, start-up and error reporting; the local provider's open and
// close.
#include "core_fixture.h"
#include "provider/cfg_provider.h"
#include "image/cfg_core.h"
#include "lock_holder.h"
#include "lockd/cfg_lockd.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace core_test {
namespace {

using mervane_test::open_fd_count;
using mervane_test::run_in_child;
using mervane_test::TestRoot;

// POSIX has no call that merely reads the umask: umask() sets a new mask and returns the old one.
// So the mask is 0 for a moment here and is put back at once.
mode_t current_umask() {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// Start-up and the last-error record are once per process: these run in
// fresh children.
TEST(Errors, EmptyBeforeAnyFailureAndKeptAfterLaterSuccesses) {
    TestRoot root;
    root.make_store();
    // The child returns 0 when all checks hold and otherwise the number of the check that failed,
    // so a mismatch here tells which one it was.
    EXPECT_EQ(run_in_child([] {
                  // Starts at 7, so the 0 expected next must have been written by cfg_error.
                  // Before any failure the message is an empty string, not null.
                  int severity = 7;
                  if (std::string(cfg_error(&severity)) != "" || severity != 0)
                      return 1;
                  if (cfg_open("/elsewhere") != nullptr)
                      return 2;
                  cfg_handle *h = cfg_open(nullptr); // succeeds
                  // The record holds the refusal of /elsewhere by now. Neither the successful open
                  // nor this successful lock may clear it.
                  if (h == nullptr || cfg_lock(h, CFG_LOCK_READ) != 1)
                      return 3;
                  cfg_close(h);
                  // Back to 0, so that the 1 expected below has to come from the record.
                  severity = 0;
                  if (std::string(cfg_error(&severity)) !=
                          "cfg_open: non-standard location not supported" ||
                      severity != 1)
                      return 4;
                  // A null severity pointer is accepted, and reading the record does not use it
                  // up: the same message comes a second time.
                  return std::string(cfg_error(nullptr)) ==
                                 "cfg_open: non-standard location not supported"
                             ? 0
                             : 5;
              }),
              0);
}

TEST(Open, NonStandardLocationIsRefusedAfterTheStartUp) {
    TestRoot root;
    EXPECT_EQ(run_in_child([] {
                  // The child has not started the library yet, so the step from 0 to 1, and from
                  // no provider to the local one, can be seen across an open that is refused.
                  if (cfg_core_process().lib_inited != 0 || _io_providers != nullptr)
                      return 1;
                  if (cfg_open("") != nullptr)
                      return 2;
                  return cfg_core_process().lib_inited == 1 && _io_providers == &_cfg_local_def ? 0
                                                                                                : 3;
              }),
              0);
}

TEST(Open, FailuresSetTheirMessageOrLeaveTheRecord) {
    TestRoot root;
    // The message of an open with a path. Each case plants it first, so a failure that records
    // nothing of its own leaves it standing.
    const std::string sentinel = "cfg_open: non-standard location not supported";
    struct Case {
        mervane_test::source_site at;
        const char *what;
        std::function<void()> prepare;
        const char *message; // null: the record keeps the sentinel
    };
    const std::string fifo = root.path("/fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The cases share one root, so each sets up the location it needs itself and does not build on
    // what the case before left behind.
    const Case cases[] = {
        {MERVANE_HERE, "no location file", [&] { ::unlink(root.location_file().c_str()); },
         "cfg_open: unable to open configuration location"},
        {MERVANE_HERE, "empty location file", [&] { root.set_location(""); }, nullptr},
        {MERVANE_HERE, "store in a missing directory",
         [&] { root.set_location(root.path("/no/such/store")); }, nullptr},
        {MERVANE_HERE, "named pipe", [&] { root.set_location(fifo); },
         "cfg_open: unknown file type"},
    };
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        c.prepare();
        m.eq("cfg_open(\"x\")", cfg_open("x"), nullptr); // sets the sentinel
        if (m.failed())
            return m.result();
        // Counted after the sentinel's open, which has already run the start-up. A failed open
        // must then give back each descriptor it took.
        const int fds = open_fd_count();
        m.eq("cfg_open(nullptr)", cfg_open(nullptr), nullptr);
        m.eq("open_fd_count()", open_fd_count(), fds);
        m.eq("std::string(cfg_error(nullptr))", std::string(cfg_error(nullptr)),
             c.message ? c.message : sentinel);
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

TEST(Open, MissingStoreIsCreatedAsAnEmptyRegularFile) {
    TestRoot root;
    const std::string store = root.make_store();
    cfg_handle *h = cfg_open(nullptr);
    ASSERT_NE(h, nullptr) << cfg_error(nullptr);
    struct stat st {};
    // The file is looked at only after the open, because it is the open that creates it.
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // The store is created with mode 0640 less the umask: 0640 under a umask of 022, 0600 under
    // 077.
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~current_umask());
    // A hint of 0 adds no bits, so the call just returns the hints the handle has.
    EXPECT_EQ(cfg_hint(h, 0), CFH_REGULAR);
    // Opening takes no lock and loads no image, so the lock descriptor, the header and the cursor
    // are still unset.
    EXPECT_EQ(h->lock_fd, -1);
    EXPECT_EQ(h->header, nullptr);
    EXPECT_EQ(h->resource, nullptr);
    EXPECT_EQ(h->cf_cursor, nullptr);
    EXPECT_TRUE(::fcntl(h->store_fd, F_GETFD) & FD_CLOEXEC);
    // Writes are not synchronous one by one: a commit flushes its data and
    // its header explicitly.
    EXPECT_FALSE(::fcntl(h->store_fd, F_GETFL) & O_DSYNC);
    cfg_close(h);
}

TEST(Open, EveryOpenAsksTheDaemonDetectionAgain) {
    TestRoot root;
    root.make_store();
    // A planted value: the 0 found after the open can then only come from a new detection, not
    // from an earlier answer that was kept.
    cfg_lockd_client().uses_daemon = 7;
    cfg_handle *h = cfg_open(nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(cfg_lockd_client().uses_daemon, 0); // no daemon runs in the test root
    cfg_close(h);
}

// A provider that reports a store size.
uint32_t reported_size;
// Opens through the local provider, then replaces the size it found. The handle therefore owns a
// real descriptor when cfg_open comes to judge the size.
cfg_handle *sized_open(cfg_handle *h, const char *path) {
    if (_cfg_local_def.open(h, path) == nullptr)
        return nullptr;
    h->store_size = reported_size;
    return h;
}

TEST(Open, StoreLargerThanAStoreImageIsRefused) {
    TestRoot root;
    root.make_store();
    // The start-up comes first, so the pointer set below replaces the provider it installed.
    cfg_lib_init();
    cfg_io_provider sized = _cfg_local_def;
    sized.open = sized_open;
    _io_providers = &sized;
    // 0x42404C is the whole image: header 0x4C, parser text 0x4000, two C copies of 0x200000 and
    // two P copies of 0x10000. That size is accepted, one byte more is not.
    for (uint32_t size : {0x42404Cu, 0x42404Du}) {
        SCOPED_TRACE(size);
        reported_size = size;
        const int fds = open_fd_count();
        errno = 0;
        cfg_handle *h = cfg_open(nullptr);
        if (size == 0x42404C) {
            ASSERT_NE(h, nullptr);
            cfg_close(h);
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(errno, ENOMEM);
        }
        // The count is the same in both cases: the refused open also has to close the store that
        // sized_open had already opened.
        EXPECT_EQ(open_fd_count(), fds);
    }
    _io_providers = &_cfg_local_def;
}

TEST(Provider, LocalInitKeepsAnActiveProvider) {
    cfg_lib_init();
    cfg_io_provider other = _cfg_local_def;
    // With a provider already in place, cfg_local_init must leave the pointer alone. Otherwise a
    // provider chosen earlier would be lost at start-up.
    _io_providers = &other;
    cfg_local_init();
    EXPECT_EQ(_io_providers, &other);
    _io_providers = &_cfg_local_def;
    EXPECT_STREQ(_cfg_local_def.name, "Local");
    EXPECT_EQ(_cfg_local_def.reserved, nullptr);
}

TEST(Provider, CloseOfAHandleThatNeverLockedClosesTheStore) {
    TestRoot root;
    root.make_store();
    const int fds = open_fd_count();
    cfg_handle *h = cfg_open(nullptr);
    ASSERT_NE(h, nullptr);
    // One descriptor for the store and none for a lock, which has not been asked for yet.
    EXPECT_EQ(open_fd_count(), fds + 1);
    cfg_close(h);
    EXPECT_EQ(open_fd_count(), fds);
    cfg_close(nullptr); // ignored
}

TEST(Handle, HintsOnlyGrowAndResourceIsACopy) {
    TestRoot root;
    root.make_store();
    cfg_handle *h = cfg_open(nullptr);
    ASSERT_NE(h, nullptr);
    // 0x5 is CFH_REGULAR, set by the open, together with CFG_HINT_CONTINUE. The next call passes 0
    // and gets the same bits, so a hint can add bits but not take them away.
    EXPECT_EQ(cfg_hint(h, CFG_HINT_CONTINUE), 0x5);
    EXPECT_EQ(cfg_hint(h, 0), 0x5);

    std::string name = "node1";
    cfg_resource(h, name.c_str());
    // The caller's buffer changes after the call; a handle that kept the pointer would now show
    // "Xode1".
    name[0] = 'X';
    EXPECT_STREQ(h->resource, "node1");
    cfg_resource(h, "node2");
    EXPECT_STREQ(h->resource, "node2");
    // Null removes the resource name instead of being refused.
    cfg_resource(h, nullptr);
    EXPECT_EQ(h->resource, nullptr);
    cfg_resource(h, "node3");
    cfg_close(h); // frees the resource (checked under ASan)
}

// A careless caller that passes a handle its open never gave (NULL) gets
// the failure of a call without a lock, never a crash.
TEST(Handle, NullHandleIsRefusedByEveryCall) {
    TestRoot root;
    root.make_store();
    char buf[16] = {};
    // The outputs start at -1, so the checks below can tell that a refused cfg_get_lock writes
    // neither of them.
    int mode = -1;
    pid_t pid = -1;
    const struct {
        mervane_test::source_site at;
        const char *call;
        std::function<int()> run;
        // Calls that work under a lock give EPERM, as they would without one; cfg_lock, cfg_hint
        // and cfg_resource give EINVAL.
        int result, err;
    } cases[] = {
        {MERVANE_HERE, "cfg_lock", [] { return cfg_lock(nullptr, CFG_LOCK_WRITE); }, 0, EINVAL},
        {MERVANE_HERE, "cfg_commit", [] { return cfg_commit(nullptr); }, 0, EPERM},
        {MERVANE_HERE, "cfg_hint", [] { return cfg_hint(nullptr, CFG_HINT_CONTINUE); }, 0, EINVAL},
        {MERVANE_HERE, "cfg_get_lock", [&] { return cfg_get_lock(nullptr, &mode, &pid); }, 0,
         EPERM},
        {MERVANE_HERE, "cfg_get_cstring",
         [&] { return cfg_get_cstring(nullptr, "dev.set1", buf, sizeof buf); }, -1, EPERM},
        {MERVANE_HERE, "cfg_put_cstring", [] { return cfg_put_cstring(nullptr, "dev", "x", -1); },
         -1, EPERM},
        {MERVANE_HERE, "cfg_update_parser_config",
         [] { return cfg_update_parser_config(nullptr, "dev.path", CFG_SECTION_C); }, -1, EPERM},
        {MERVANE_HERE, "cfg_resource",
         [] {
             // This call returns nothing, so its row supplies a 0 and errno alone shows the
             // refusal.
             cfg_resource(nullptr, "node1");
             return 0;
         },
         0, EINVAL},
        {MERVANE_HERE, "cfg_rewind",
         [] {
             // These three ignore a null handle without a word: errno stays at the 0 it was given
             // before the row ran.
             cfg_rewind(nullptr, CFG_SECTION_BOTH);
             cfg_unlock(nullptr);
             cfg_close(nullptr);
             return 0;
         },
         0, 0},
    };
    for (const auto &c : cases) {
        mervane_test::mismatches m;
        errno = 0;
        m.eq("result", c.run(), c.result);
        m.eq("errno", errno, c.err);
        m.eq("mode untouched", mode, -1);
        m.eq("pid untouched", pid, -1);
        mervane_test::expect_at(c.at, c.call, m.result());
    }
}

// A careless hint of a type bit changes no store's type: a regular store
// taken for a device would be locked where its other users never look.
TEST(Handle, TypeBitsAreNoHints) {
    TestRoot root;
    root.make_store();
    cfg_handle *h = cfg_open(nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(cfg_hint(h, CFH_DEVICE), CFH_REGULAR);
    // With -1 each bit is asked for, and all but CFH_DEVICE are taken. The complement is formed as
    // unsigned and then converted, to match the int that cfg_hint returns.
    EXPECT_EQ(cfg_hint(h, -1), static_cast<int>(~static_cast<unsigned>(CFH_DEVICE)));
    {
        // Another holder has the write lock. That the handle now meets EAGAIN proves it still
        // locks in the place where the users of a regular store do.
        mervane_test::lock_holder writer(CFG_LOCK_WRITE);
        ASSERT_TRUE(writer.locked());
        errno = 0;
        EXPECT_EQ(cfg_lock(h, CFG_LOCK_WRITE | CFG_LOCK_NOWAIT), 0);
        EXPECT_EQ(errno, EAGAIN);
    }
    cfg_close(h);

    root.set_location("/dev/null");
    h = cfg_open(nullptr);
    ASSERT_NE(h, nullptr);
    // The other way round: the device stays a device, while CFG_HINT_CONTINUE from the same call
    // is still taken.
    EXPECT_EQ(cfg_hint(h, CFH_REGULAR | CFG_HINT_CONTINUE), CFH_DEVICE | CFG_HINT_CONTINUE);
    cfg_close(h);
}

TEST(Handle, DeviceStoreIsOpenedAsADevice) {
    TestRoot root;
    root.set_location("/dev/null");
    cfg_handle *h = cfg_open(nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(cfg_hint(h, 0), CFH_DEVICE);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    // /dev/null accepts writes and keeps nothing, so the commit succeeds although no store could
    // be loaded from it afterwards.
    EXPECT_EQ(cfg_commit(h), 1);
    cfg_close(h);
}

// A handle kept across fork shares its open store with the parent's.  The
// loads of parent and child, both under read locks at once, each read the
// store at the offsets they ask for, whatever the other reads meanwhile: a
// header read at another offset would load no store at all.
TEST(Handle, ParentAndChildLoadThroughOneOpenStore) {
    TestRoot root;
    root.make_store();
    cfg_handle *h = cfg_open(nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    // The declaration names the values of e in order, so of "one two" the name g stands for "two",
    // which the cycles look up.
    ASSERT_EQ(cfg_update_parser_config(h, "e.f.g", CFG_SECTION_C), 1);
    ASSERT_EQ(cfg_put_cstring(h, "e", "one two", -1), 1);
    ASSERT_EQ(cfg_commit(h), 1);
    cfg_unlock(h);
    // Lock cycles that each load the header; the number that failed.
    auto cycles = [h] {
        int failed = 0;
        char buf[32];
        for (int i = 0; i < 4000; ++i) {
            if (cfg_lock(h, CFG_LOCK_READ) != 1 ||
                cfg_get_cstring(h, "e.set1.g", buf, sizeof buf) != 2 || std::string(buf) != "two")
                ++failed;
            cfg_unlock(h);
        }
        return failed;
    };
    // The pipe is a starting gate: no byte is sent through it, the child just waits for its end.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    // The child leaves through _exit, so it does not run the exit handlers or flush the buffers it
    // shares with the test process.
    if (child == 0) {
        char c;
        ::close(go[1]);
        // The read gives 0 once no write end is open. The child closed its own above, or it would
        // wait for itself; the parent's close then lets it go. 100 marks a broken gate, a value
        // the count below cannot reach.
        if (::read(go[0], &c, 1) != 0)
            ::_exit(100);
        ::_exit(std::min(cycles(), 99));
    }
    ::close(go[0]);
    ::close(go[1]); // both start now
    // The parent runs its cycles while the child does, so the reads of both fall on the same open
    // file.
    const int failed_here = cycles();
    EXPECT_EQ(mervane_test::wait_child(child, 120), 0) << "lock cycles that failed in the child";
    EXPECT_EQ(failed_here, 0);
    cfg_close(h);
}

} // namespace
} // namespace core_test
