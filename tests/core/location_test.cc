// The well-known location file.
#include "core_fixture.h"

#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core_test {
namespace {

using mervane_test::file_exists;
using mervane_test::open_fd_count;
using mervane_test::read_file;
using mervane_test::run_in_child;
using mervane_test::TestRoot;
using mervane_test::write_file;

// Every check that expects no message first calls cfg_open("x"), which leaves this text in the
// error record. Finding it still there afterwards shows that cfg_location reported nothing itself.
const std::string sentinel = "cfg_open: non-standard location not supported";

// One call of cfg_location with the file's state on either side of it. Null and "" differ in these
// fields: a null `before` or `after` means that no file exists, "" that an empty one does.
struct Case {
    mervane_test::source_site at;
    const char *what;
    const char *before; // content before the call; null: no file
    const char *path;   // argument
    // 0 stores `path`. 1 reads the file and fails when there is none. The rows with 2 and 7 read
    // as well, but 2 on a missing file creates it empty and returns an empty path.
    int mode;
    const char *result;  // null: the call fails
    const char *message; // null: no message of its own
    const char *after;   // content afterwards; null: no file
};

TEST(Location, ReadAndSetModes) {
    TestRoot root;
    // These lie on both sides of the length limit: a path of 80 characters is stored whole, one of
    // 81 is refused with the file left as it was. A read of the 100-byte file returns its first 80
    // bytes.
    const std::string p80(80, 'p'), p81(81, 'q'), long_file(100, 'l');
    const std::string first80 = long_file.substr(0, 80);
    const Case cases[] = {
        {MERVANE_HERE, "set 80 characters", "old", p80.c_str(), 0, p80.c_str(), nullptr,
         p80.c_str()},
        {MERVANE_HERE, "set 81 characters", "old", p81.c_str(), 0, nullptr,
         "cfg_location: filename too big or missing", "old"},
        {MERVANE_HERE, "set 81 characters, no file", nullptr, p81.c_str(), 0, nullptr,
         "cfg_location: filename too big or missing", nullptr},
        {MERVANE_HERE, "set null", "old", nullptr, 0, nullptr,
         "cfg_location: filename too big or missing", "old"},
        {MERVANE_HERE, "set empty", "old", "", 0, "", nullptr, ""},
        {MERVANE_HERE, "set, no file", nullptr, "/s", 0, "/s", nullptr, "/s"},
        {MERVANE_HERE, "read more than 80 bytes", long_file.c_str(), nullptr, 1, first80.c_str(),
         nullptr, long_file.c_str()},
        {MERVANE_HERE, "read empty", "", nullptr, 1, "", nullptr, ""},
        {MERVANE_HERE, "read ends the path at a final newline", "/store\n", nullptr, 1, "/store",
         nullptr, "/store\n"},
        {MERVANE_HERE, "read ends the path at the first newline", "/a\n/b\n", nullptr, 1, "/a",
         nullptr, "/a\n/b\n"},
        {MERVANE_HERE, "read of a lone newline", "\n", nullptr, 2, "", nullptr, "\n"},
        {MERVANE_HERE, "read, no file", nullptr, "ignored", 1, nullptr, nullptr, nullptr},
        {MERVANE_HERE, "other mode, no file", nullptr, "ignored", 2, "", nullptr, ""},
        {MERVANE_HERE, "other mode reads", "/s", "ignored", 7, "/s", nullptr, "/s"},
    };
    const std::string file = root.location_file();
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        ::unlink(file.c_str());
        // The file was unlinked just before, so a row with a null `before` starts without one,
        // whatever the previous row left.
        if (c.before != nullptr)
            write_file(file, c.before);
        cfg_open("x"); // sets the sentinel message
        // Counted after cfg_open, so that a difference can only come from cfg_location, on its
        // failing paths as well as its successful ones.
        const int fds = open_fd_count();
        char *got = cfg_location(c.path, c.mode);
        m.eq("open_fd_count()", open_fd_count(), fds);
        if (c.result == nullptr) {
            m.eq("got", got, nullptr);
        } else {
            // A null result ends the row here, because building a std::string from a null pointer
            // is undefined.
            m.ne("got", got, nullptr);
            if (m.failed())
                return m.result();
            m.eq("std::string(got)", std::string(got), c.result);
        }
        // This holds for successful calls too: they must leave the earlier message in the record,
        // not clear it.
        m.eq("std::string(cfg_error(nullptr))", std::string(cfg_error(nullptr)),
             c.message ? c.message : sentinel);
        if (c.after == nullptr)
            m.that("not file_exists(file)", !(file_exists(file)));
        else
            m.eq("read_file(file)", read_file(file), c.after);
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

TEST(Location, ShorterPathLeavesNothingOfALongerOne) {
    TestRoot root;
    ASSERT_NE(cfg_location("/a/much/longer/path", 0), nullptr);
    char *got = cfg_location("/b", 0);
    ASSERT_NE(got, nullptr);
    // Reads the whole 81 bytes, past the terminator: 2 characters and 79 zeros. A buffer only
    // overwritten up to the new terminator would still hold the 'm' of "/a/much" at index 3 and
    // fail here.
    EXPECT_EQ(std::string(got, 81), std::string("/b") + std::string(79, '\0'));
    write_file(root.location_file(), "/c");
    EXPECT_STREQ(cfg_location(nullptr, 1), "/c");
}

TEST(Location, SetKeepsTheFilesPermissionsOrCreatesIt0644) {
    TestRoot root;
    const std::string file = root.location_file();
    ASSERT_NE(cfg_location("/s", 0), nullptr);
    // The mask can only be read by setting it, so it is put back at once. The file already exists
    // by now, created under the real mask: with 022 the expected mode is 0644, with 077 it is
    // 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    // A mode that differs from the creation default shows whether the second set keeps the
    // existing file's permissions.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_NE(cfg_location("/t", 0), nullptr);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    int entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(root.path("/etc/opt/Pandrel")))
        (void)e, ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Location, SetThroughASymbolicLinkReplacesTheFileItNames) {
    TestRoot root;
    const std::string file = root.location_file(), target = root.path("/shared.cf");
    write_file(target, "/old");
    ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
    ASSERT_NE(cfg_location("/new/store", 0), nullptr);
    struct stat st {};
    // lstat examines the link itself, where stat would follow it. A set that renamed a new file
    // over the link would leave a regular file here.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(target), "/new/store");
    EXPECT_STREQ(cfg_location(nullptr, 1), "/new/store");
}

TEST(Location, SetKeepsTheFilesOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file another owner needs root";
    TestRoot root;
    const std::string file = root.location_file();
    write_file(file, "/old", 0640);
    ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
    // chmod is not subject to the umask, so the mode to be kept is exactly 0640.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_NE(cfg_location("/new", 0), nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Owner and group are different numbers, so that a mix-up of the two would show.
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Location, FailedWriteKeepsThePreviousPath) {
    TestRoot root;
    write_file(root.location_file(), "/previous/store");
    // A file-size limit makes the write fail (EFBIG) like a full disk would.
    EXPECT_EQ(run_in_child([] {
                  ::signal(SIGXFSZ, SIG_IGN);
                  // At most 4 of the path's 17 bytes fit. SIGXFSZ is ignored because its default
                  // action would kill the process before the write could return an error. The
                  // limit and the signal setting apply to a whole process, hence the child.
                  rlimit limit{4, 4};
                  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                      return 2;
                  if (cfg_location("/a/new/store/path", 0) != nullptr)
                      return 1;
                  // The codes tell the outcomes apart: 2 if the limit could not be set, 1 if the
                  // set succeeded against expectation, 3 if it failed with another message.
                  return std::string(cfg_error(nullptr)) ==
                                 "cfg_location: write to well known failed"
                             ? 0
                             : 3;
              }),
              0);
    // The old path is itself longer than the limit, so truncating the file and writing in place
    // would have lost it.
    EXPECT_EQ(read_file(root.location_file()), "/previous/store");
    int entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(root.path("/etc/opt/Pandrel")))
        (void)e, ++entries;
    EXPECT_EQ(entries, 1);
}

// A location file that opens but cannot be read (a directory opens
// read-only) fails the read mode with its message; the modes that open it
// read-write fail at the open, without one.
TEST(Location, UnreadableFileFailsTheReadWithItsMessage) {
    TestRoot root;
    const std::string file = root.location_file();
    ::unlink(file.c_str());
    ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
    struct Case {
        mervane_test::source_site at;
        int mode;
        const char *message; // null: the record keeps the sentinel
    };
    const Case cases[] = {Case{MERVANE_HERE, 1, "cfg_location: read from well known failed"},
                          Case{MERVANE_HERE, 2, nullptr}};
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        cfg_open("x");
        // Mode 1 gets as far as an open descriptor before its read fails, so this count covers the
        // close on that path.
        const int fds = open_fd_count();
        m.eq("cfg_location(nullptr, c.mode)", cfg_location(nullptr, c.mode), nullptr);
        m.eq("open_fd_count()", open_fd_count(), fds);
        int severity = 0;
        m.eq("std::string(cfg_error(&severity))", std::string(cfg_error(&severity)),
             c.message ? c.message : sentinel);
        // cfg_error fills `severity` in the call above. It is 1 in both rows, whether the message
        // is cfg_location's or still cfg_open's.
        m.eq("severity", severity, 1);
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, "mode " + std::to_string(c.mode), check(c));
}

TEST(Location, UnopenableFileGivesNullWithoutAMessage) {
    TestRoot root;
    // With the directory gone, the modes that would create a missing file cannot do so either.
    std::filesystem::remove_all(root.path("/etc/opt/Pandrel"));
    cfg_open("x");
    EXPECT_EQ(cfg_location("/s", 0), nullptr);
    EXPECT_EQ(cfg_location(nullptr, 2), nullptr);
    // One check after both calls is enough, since a message from either would have replaced the
    // sentinel.
    EXPECT_EQ(std::string(cfg_error(nullptr)), sentinel);
}

} // namespace
} // namespace core_test
