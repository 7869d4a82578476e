// A store this process may only read: cfg_open falls back to a read-only
// descriptor, read locks and lookups work, and the write lock is refused
// with EACCES and a message.  Two ways to be refused writing: a read-only
// bind mount of the store (EROFS), and a store file that the user nobody
// may read but not write (EACCES).
#include "core_fixture.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core_test {
namespace {

using mervane_test::run_in_child;

// Child exit codes: 0 as expected; 77 the environment refused the setup;
// 78 the test root lies below a folder the user may not enter.
constexpr int SETUP_REFUSED = 77;
constexpr int ROOT_OUT_OF_REACH = 78;

// In the child, after its setup: open, read a value, try the write lock.
// Returns the first step that went wrong (1..), or 0.
int read_only_use(const std::string &store) {
    int fd_probe = ::open(store.c_str(), O_RDWR);
    if (fd_probe >= 0) {
        ::close(fd_probe);
        return SETUP_REFUSED; // the setup did not make it read-only
    }
    cfg_handle *h = cfg_open(nullptr);
    if (h == nullptr)
        return 1;
    if (cfg_lock(h, CFG_LOCK_READ) != 1)
        return 2;
    char value[64] = {};
    if (cfg_get_cstring(h, "disk.set1.size", value, sizeof value) < 0 || std::string(value) != "7")
        return 3;
    // The upgrade is refused; the read lock stays and lookups go on.
    errno = 0;
    if (cfg_lock(h, CFG_LOCK_WRITE) != 0 || errno != EACCES)
        return 4;
    if (std::string(cfg_error(nullptr)) != "cfg_lock: store is read-only to this process")
        return 5;
    if (cfg_get_cstring(h, "disk.set1.name", value, sizeof value) < 0 || std::string(value) != "d1")
        return 6;
    cfg_unlock(h);
    errno = 0;
    if (cfg_lock(h, CFG_LOCK_WRITE) != 0 || errno != EACCES)
        return 7;
    if ((::fcntl(h->store_fd, F_GETFL) & O_ACCMODE) != O_RDONLY)
        return 8;
    cfg_close(h);
    return 0;
}

class ReadOnlyStoreTest : public StoreTest {
  protected:
    void SetUp() override {
        cfg_handle *h = open_handle();
        ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
        ASSERT_EQ(cfg_update_parser_config(h, "disk.name.size", CFG_SECTION_C), 1);
        ASSERT_EQ(cfg_commit(h), 1); // before an entry put, which would reload
        ASSERT_EQ(cfg_put_cstring(h, "disk", "d1 7", -1), 1);
        ASSERT_EQ(cfg_commit(h), 1);
        cfg_unlock(h);
        before = mervane_test::read_file(store);
    }
    void expect_result(int status) {
        if (status == SETUP_REFUSED)
            GTEST_SKIP() << "this system refused the read-only setup (namespaces or user nobody)";
        if (status == ROOT_OUT_OF_REACH)
            GTEST_SKIP() << "the test root " << root.dir()
                         << " lies below a folder that user nobody may not enter (TMPDIR)";
        EXPECT_EQ(status, 0) << "step " << status << " failed";
        EXPECT_EQ(mervane_test::read_file(store), before);
    }
    std::string before;
};

TEST_F(ReadOnlyStoreTest, OnAReadOnlyMountReadsWorkAndTheWriteLockIsRefused) {
    const std::string path = store;
    expect_result(run_in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return SETUP_REFUSED;
        return read_only_use(path);
    }));
}

TEST_F(ReadOnlyStoreTest, AUserWhoMayOnlyReadTheStoreReadsIt) {
    const passwd *nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::geteuid() != 0)
        GTEST_SKIP() << "needs root and the user nobody";
    // The user may pass through the root and read the store and the
    // location file, and write nothing.
    ASSERT_EQ(::chmod(root.dir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(store.c_str(), 0644), 0);
    const std::string path = store;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    expect_result(run_in_child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            return SETUP_REFUSED;
        if (::access(root.dir().c_str(), X_OK) != 0)
            return ROOT_OUT_OF_REACH;
        return read_only_use(path);
    }));
}

} // namespace
} // namespace core_test
