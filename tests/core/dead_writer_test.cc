// A writer that died in the middle of its commit, after some of its data
// writes or flushes and before (or just after) its header, and then a
// long-lived handle that commits: whatever the dead writer left in the copy
// the commit writes, the medium must afterwards hold exactly the committing
// handle's image, as a commit that writes every area whole would leave it,
// and a fresh load must give the handle's lines.  On a regular file and on a
// device (a loop device), and on a regular file whose times do not show the
// dead writer's writes (one clock tick).
#include "core_fixture.h"
#include "codec/cfg_format.h"
#include "dying_provider.h"
#include "provider/cfg_provider.h"
#include "codec/cfg_scoped_fd.h"
#include "image/cfg_handle_state.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <random>
#include <cstring>
#include <cstddef>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace core_test {
namespace {

using mervane::scoped_fd;

// The store's bytes, read through a descriptor of its own (for a device,
// through the same page cache as the library's writes).
std::string read_medium(const std::string &path) {
    scoped_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string out(CFG_STORE_SIZE, '\0');
    size_t got = 0;
    while (fd.get() >= 0 && got < out.size()) {
        const ssize_t n =
            ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

// The dead writer's exit status when its commit made fewer operations.
constexpr int completed_exit = 3;

// The committing handle's provider for a regular file whose times stay
// within one clock tick: its identity shows no change of the times.
cfg_io_provider same_tick;
int identity_without_times(cfg_handle *h, cfg_medium_id *id) {
    const int r = _cfg_local_def.identity(h, id);
    id->mtime = {};
    id->ctime = {};
    return r;
}

// What the medium must hold after a handle's commit: the bytes before it,
// overlaid with every area the commit writes as the handle's image holds
// it (the whole parser text, the selected C copy's used bytes, the selected
// P copy's used bytes or, for copy B, all of it).
std::string whole_commit(const cfg_handle *h, std::string medium) {
    const cfg_header *hdr = h->header;
    // After the commit the committed copies are the selected ones.
    const bool a = cfg_copy_a_selected(*hdr);
    auto put = [&](size_t image_offset, size_t n) {
        medium.replace(CFG_HEADER_SIZE + image_offset, n, h->image + image_offset, n);
    };
    put(CFG_IMG_PARSER, CFG_PARSER_SIZE);
    put(a ? CFG_IMG_CF_A : CFG_IMG_CF_B, static_cast<size_t>(hdr->cf_used));
    if (hdr->pf_used != 0)
        put(a ? CFG_IMG_PF_A : CFG_IMG_PF_B, a ? static_cast<size_t>(hdr->pf_used) : CFG_PF_SIZE);
    return medium;
}

// Where two lists of lines first differ, as a short text ("" when equal).
std::string first_difference(const std::vector<std::string> &got,
                             const std::vector<std::string> &want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    if (i == got.size() && i == want.size())
        return "";
    auto at = [&](const std::vector<std::string> &v) {
        return i < v.size() ? "'" + v[i] + "'" : std::string("nothing");
    };
    return "line " + std::to_string(i + 1) + " of " + std::to_string(got.size()) + " is " +
           at(got) + ", expected " + at(want) + " (of " + std::to_string(want.size()) + ")";
}

enum class medium_kind { regular, regular_same_tick, device };

struct scenario {
    mervane_test::source_site at;
    const char *what;
    int dead_section;       // the section the dead writer changes
    const char *dead_key;   // what the dead writer changes
    const char *dead_value; // null: deletes the set
    const char *key;        // what the long-lived handle then changes
    const char *value;
};

class DeadWriterTest : public ::testing::Test {
  protected:
    mervane_test::TestRoot root;

    // A store with a declaration and enough entries to span several blocks
    // of each copy, committed by a fresh handle.
    bool seed(const std::string &path) {
        {
            // No valid header: the store starts empty.
            scoped_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640));
            const std::string zeros(CFG_HEADER_SIZE, '\0');
            if (fd.get() < 0 || ::pwrite(fd.get(), zeros.data(), zeros.size(), 0) !=
                                    static_cast<ssize_t>(zeros.size()))
                return false;
        }
        cfg_handle *h = cfg_open(nullptr);
        bool ok = h != nullptr && cfg_lock(h, CFG_LOCK_WRITE) == 1;
        if (ok) {
            h->header->cf_used = h->header->pf_used = 0;
            ok = cfg_update_parser_config(h, "e.f.g", CFG_SECTION_C) == 1 &&
                 cfg_update_parser_config(h, "p.f", CFG_SECTION_P) == 1;
        }
        for (int i = 0; ok && i < 600; ++i) {
            const std::string v = "v" + std::to_string(i) + " " + std::string(i % 13, 'x');
            ok = cfg_put_cstring(h, "e", v.c_str(), static_cast<int>(v.size())) == 1;
        }
        for (int i = 0; ok && i < 300; ++i) {
            const std::string v = "p" + std::to_string(i);
            ok = cfg_put_pstring(h, "p", v.c_str(), static_cast<int>(v.size())) == 1;
        }
        ok = ok && cfg_commit(h) == 1;
        if (!ok)
            ADD_FAILURE() << "seeding: " << cfg_error(nullptr) << ", errno " << errno;
        cfg_close(h);
        return ok;
    }

    // Runs the dead writer in a child: it changes its key and commits,
    // dying after medium operation `n`.  True when it died there, false
    // when its commit made fewer operations and completed.
    static bool dead_writer(const scenario &sc, int n) {
        const pid_t child = ::fork();
        if (child == 0) {
            cfg_handle *w = cfg_open(nullptr);
            if (w == nullptr || cfg_lock(w, CFG_LOCK_WRITE) != 1)
                ::_exit(1);
            const int len = sc.dead_value ? static_cast<int>(std::strlen(sc.dead_value)) : 0;
            const int put = sc.dead_section == CFG_SECTION_C
                                ? cfg_put_cstring(w, sc.dead_key, sc.dead_value, len)
                                : cfg_put_pstring(w, sc.dead_key, sc.dead_value, len);
            if (put != 1)
                ::_exit(2);
            mervane_test::die_after_medium_operation(n);
            if (cfg_commit(w) != 1)
                ::_exit(4);
            ::_exit(completed_exit);
        }
        const int status = mervane_test::wait_child(child, 30);
        EXPECT_TRUE(status == 0 || status == completed_exit) << "dead writer exit " << status;
        return status == 0;
    }

    // The lines a fresh handle loads.
    std::vector<std::string> fresh_lines(bool cf) {
        cfg_handle *r = cfg_open(nullptr);
        std::vector<std::string> out;
        if (r != nullptr && cfg_lock(r, CFG_LOCK_READ) == 1)
            out = lines_of(r, cf);
        cfg_close(r);
        return out;
    }

    void run_table(medium_kind kind, const std::string &store_path);
    // Random lock cycles with partial commits against whole commits (below);
    // `without_watch`: the kernel refuses the watch, which must not be used.
    void partial_commit_runs(bool without_watch);
};

// clang-format off
const scenario scenarios[] = {
    {MERVANE_HERE, "deleted set before, first field after", CFG_SECTION_C, "e.set2", nullptr, "e.set1.f", "changed"},
    {MERVANE_HERE, "deleted set before, same-length field", CFG_SECTION_C, "e.set2", nullptr, "e.set1.f", "v9"},
    {MERVANE_HERE, "grown field before, field far behind", CFG_SECTION_C, "e.set3.g", "much-longer-than-before", "e.set590.g", "z"},
    {MERVANE_HERE, "same-length change before, a new line", CFG_SECTION_C, "e.set400.f", "w400", "e", "added line"},
    {MERVANE_HERE, "P lines before, C field after", CFG_SECTION_P, "p", "another-p-line", "e.set1.g", "r"},
};
// clang-format on

void DeadWriterTest::run_table(medium_kind kind, const std::string &store_path) {
    root.set_location(store_path);
    same_tick = _cfg_local_def;
    same_tick.identity = identity_without_times;
    for (const scenario &sc : scenarios) {
        for (int n = 1;; ++n) {
            mervane_test::mismatches m;
            m.context("dead writer ended after its medium operation " + std::to_string(n) + "\n");
            m.that("seeded", seed(store_path));
            if (m.failed()) {
                mervane_test::expect_at(sc.at, sc.what, m.result());
                return;
            }
            // The long-lived handle commits twice, so that it knows what both
            // copies hold on the medium.
            cfg_handle *h = cfg_open(nullptr);
            m.ne("open", h, nullptr);
            if (m.failed()) {
                mervane_test::expect_at(sc.at, sc.what, m.result());
                return;
            }
            if (kind == medium_kind::regular_same_tick)
                _io_providers = &same_tick;
            bool ok = cfg_lock(h, CFG_LOCK_WRITE) == 1 &&
                      cfg_put_cstring(h, "e.set1.g", "one", 3) == 1 && cfg_commit(h) == 1 &&
                      cfg_put_cstring(h, "e.set1.g", "two", 3) == 1 && cfg_commit(h) == 1;
            cfg_unlock(h);
            _io_providers = &_cfg_local_def;
            m.that("two commits of the long-lived handle", ok);

            const bool died = dead_writer(sc, n);

            if (kind == medium_kind::regular_same_tick)
                _io_providers = &same_tick;
            ok = cfg_lock(h, CFG_LOCK_WRITE) == 1 &&
                 cfg_put_cstring(h, sc.key, sc.value, static_cast<int>(std::strlen(sc.value))) == 1;
            m.that("lock and change", ok);
            const std::vector<std::string> want_cf = lines_of(h, true);
            const std::vector<std::string> want_pf = lines_of(h, false);
            const std::string before = read_medium(store_path);
            m.eq("commit", ok ? cfg_commit(h) : 0, 1);
            _io_providers = &_cfg_local_def;
            const std::string after = read_medium(store_path);
            const std::string expected = whole_commit(h, before);
            m.eq("medium size", after.size(), expected.size());
            if (after.size() == expected.size()) {
                size_t first = CFG_HEADER_SIZE;
                while (first < after.size() && after[first] == expected[first])
                    ++first;
                m.eq("first byte past the header that differs from a whole commit", first,
                     after.size());
            }
            m.eq("fresh load, C lines", first_difference(fresh_lines(true), want_cf), "");
            m.eq("fresh load, P lines", first_difference(fresh_lines(false), want_pf), "");
            cfg_close(h);
            mervane_test::expect_at(sc.at, sc.what, m.result());
            if (!died || !m.empty())
                break;
        }
    }
}

TEST_F(DeadWriterTest, RegularFile) { run_table(medium_kind::regular, root.path("/store")); }

// Times that move only with a coarse clock tick show nothing of a writer in
// the same tick: the commit must not rely on them.
TEST_F(DeadWriterTest, RegularFileWhoseTimesDoNotMove) {
    run_table(medium_kind::regular_same_tick, root.path("/store"));
}

TEST_F(DeadWriterTest, Device) {
    mervane_test::loop_device loop(root.path("/backing"), CFG_STORE_SIZE);
    if (loop.path().empty())
        GTEST_SKIP() << "needs root and a free loop device (/dev/loop-control)";
    run_table(medium_kind::device, loop.path());
}

// The commit after a dead writer fails at its first data write: the medium
// keeps the state a fresh load gave before it, whatever the dead writer left.
TEST_F(DeadWriterTest, FailedCommitAfterADeadWriterKeepsTheOldState) {
    mervane_test::loop_device loop(root.path("/backing"), CFG_STORE_SIZE);
    const std::string paths[] = {root.path("/store"), loop.path()};
    for (const std::string &path : paths) {
        if (path.empty())
            continue;
        SCOPED_TRACE(path);
        root.set_location(path);
        ASSERT_TRUE(seed(path));
        cfg_handle *h = cfg_open(nullptr);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
        ASSERT_EQ(cfg_put_cstring(h, "e.set1.g", "one", 3), 1);
        ASSERT_EQ(cfg_commit(h), 1);
        cfg_unlock(h);
        ASSERT_TRUE(dead_writer(scenarios[0], 2)); // after its first data write and flush
        const std::vector<std::string> old_cf = fresh_lines(true);
        ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
        ASSERT_EQ(cfg_put_cstring(h, "e.set1.f", "new", 3), 1);
        cfg_io_provider failing = _cfg_local_def;
        failing.write = [](cfg_handle *, const void *, size_t) -> ssize_t {
            errno = EIO;
            return -1;
        };
        _io_providers = &failing;
        errno = 0;
        EXPECT_EQ(cfg_commit(h), 0);
        EXPECT_EQ(errno, EIO);
        _io_providers = &_cfg_local_def;
        EXPECT_EQ(fresh_lines(true), old_cf);
        // The retry writes exactly the handle's image.
        const std::vector<std::string> want = lines_of(h, true);
        const std::string before = read_medium(path);
        ASSERT_EQ(cfg_commit(h), 1);
        const std::string after = read_medium(path);
        EXPECT_TRUE(after.compare(CFG_HEADER_SIZE, std::string::npos, whole_commit(h, before),
                                  CFG_HEADER_SIZE, std::string::npos) == 0);
        EXPECT_EQ(fresh_lines(true), want);
        cfg_close(h);
    }
}

// Bytes the committing handle's provider read, counted for the test below.
size_t bytes_read = 0;
ssize_t counting_read(cfg_handle *h, void *buf, size_t count) {
    const ssize_t n = _cfg_local_def.read(h, buf, count);
    if (n > 0)
        bytes_read += static_cast<size_t>(n);
    return n;
}
int counting_identity_without_times(cfg_handle *h, cfg_medium_id *id) {
    return identity_without_times(h, id);
}

// Whether a regular file at `path` shows every write in its change time,
// also two writes within one clock tick (the file system stamps them finely
// once the time was asked for).
bool times_show_every_write(const std::string &path) {
    scoped_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    struct stat first {
    }, second{};
    const char c = 'x';
    bool ok = fd.get() >= 0 && ::pwrite(fd.get(), &c, 1, 0) == 1 &&
              ::fstat(fd.get(), &first) == 0 && ::pwrite(fd.get(), &c, 1, 0) == 1 &&
              ::fstat(fd.get(), &second) == 0;
    ::unlink(path.c_str());
    return ok && (first.st_ctim.tv_sec != second.st_ctim.tv_sec ||
                  first.st_ctim.tv_nsec != second.st_ctim.tv_nsec);
}

// Random sequences of the long-lived handle's lock cycles and commits,
// with, between them, writers that die anywhere in their commit, writers
// that complete, bytes written straight into the copies the header does not
// select, and read locks: after every commit of the long-lived handle the
// medium holds exactly what a commit writing every area whole leaves.  A
// write lock that follows the handle's own commit, with nothing written in
// between since its last two commits (one to each copy), reads nothing back
// at its commit on a file whose times show every write, and reads back on a
// device and on a file whose times do not.
TEST_F(DeadWriterTest, KnownCopiesAcrossLocksAgainstAWholeCommit) {
    mervane_test::loop_device loop(root.path("/backing"), CFG_STORE_SIZE);
    const bool fine_times = times_show_every_write(root.path("/probe"));
    struct run {
        const char *what;
        std::string path;
        bool times;
    };
    const run runs[] = {{"regular file", root.path("/store"), true},
                        {"regular file, times within one tick", root.path("/store2"), false},
                        {"device", loop.path(), false}};
    cfg_io_provider counting = _cfg_local_def;
    counting.read = counting_read;
    cfg_io_provider counting_same_tick = counting;
    counting_same_tick.identity = counting_identity_without_times;
    for (const run &r : runs) {
        if (r.path.empty()) {
            std::printf("skipping the device run: needs root and a free loop device\n");
            continue;
        }
        SCOPED_TRACE(r.what);
        root.set_location(r.path);
        ASSERT_TRUE(seed(r.path));
        std::mt19937 rng(23);
        cfg_handle *h = cfg_open(nullptr);
        ASSERT_NE(h, nullptr);
        cfg_io_provider *own = r.times ? &counting : &counting_same_tick;
        // Own commits since anything else wrote: from the second on, the handle
        // knows both copies.
        int own_commits_in_a_row = 0;
        int fast = 0;
        for (int step = 0; step < 60; ++step) {
            const unsigned pick = rng() % 10;
            if (pick < 5) {
                // The long-lived handle: lock, change, commit, unlock.
                _io_providers = own;
                const int i = 1 + static_cast<int>(rng() % 600);
                const std::string key = "e.set" + std::to_string(i) + (rng() % 2 ? ".f" : ".g");
                const std::string value = "s" + std::to_string(step) + std::string(rng() % 5, 'y');
                ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1) << step;
                const int put =
                    cfg_put_cstring(h, key.c_str(), value.c_str(), static_cast<int>(value.size()));
                _io_providers = &_cfg_local_def;
                const std::string before = read_medium(r.path);
                _io_providers = own;
                bytes_read = 0;
                const int committed = cfg_commit(h);
                const size_t read_back = bytes_read;
                _io_providers = &_cfg_local_def;
                ASSERT_EQ(put, 1) << step << " " << key;
                ASSERT_EQ(committed, 1) << step;
                const std::string after = read_medium(r.path);
                const std::string expected = whole_commit(h, before);
                ASSERT_EQ(after.size(), expected.size()) << step;
                size_t first = CFG_HEADER_SIZE;
                while (first < after.size() && after[first] == expected[first])
                    ++first;
                ASSERT_EQ(first, after.size()) << "step " << step << ": byte past the header";
                if (own_commits_in_a_row >= 2) {
                    if (r.times && fine_times) {
                        // Unless no change stamped finely was seen yet.
                        fast += read_back == 0 ? 1 : 0;
                    } else {
                        EXPECT_GT(read_back, 0u) << step;
                    }
                }
                const std::vector<std::string> want = lines_of(h, true);
                cfg_unlock(h);
                ASSERT_EQ(first_difference(fresh_lines(true), want), "") << step;
                ++own_commits_in_a_row;
            } else if (pick < 7) {
                // A writer that dies after some of its medium operations.
                scenario sc = scenarios[rng() % std::size(scenarios)];
                dead_writer(sc, 1 + static_cast<int>(rng() % 4));
                own_commits_in_a_row = 0;
            } else if (pick < 8) {
                // Bytes written straight into the unselected C copy.
                cfg_handle *probe = cfg_open(nullptr);
                ASSERT_NE(probe, nullptr);
                ASSERT_EQ(cfg_lock(probe, CFG_LOCK_WRITE), 1);
                const bool a = cfg_copy_a_selected(*probe->header);
                const size_t used = static_cast<size_t>(probe->header->cf_used);
                const size_t at = rng() % used;
                const std::string junk(1 + rng() % 300, static_cast<char>('A' + rng() % 26));
                {
                    scoped_fd fd(::open(r.path.c_str(), O_WRONLY | O_CLOEXEC));
                    const off_t where = static_cast<off_t>(CFG_HEADER_SIZE +
                                                           (a ? CFG_IMG_CF_B : CFG_IMG_CF_A) + at);
                    ASSERT_EQ(::pwrite(fd.get(), junk.data(), junk.size(), where),
                              static_cast<ssize_t>(junk.size()));
                }
                cfg_close(probe);
                own_commits_in_a_row = 0;
            } else if (pick < 9) {
                // A writer that completes its commit.
                cfg_handle *w = cfg_open(nullptr);
                ASSERT_NE(w, nullptr);
                ASSERT_EQ(cfg_lock(w, CFG_LOCK_WRITE), 1);
                ASSERT_EQ(cfg_put_cstring(w, "e.set7.f", "other", 5), 1);
                ASSERT_EQ(cfg_commit(w), 1);
                cfg_close(w);
                own_commits_in_a_row = 0;
            } else {
                // A read lock of the long-lived handle changes nothing.
                _io_providers = own;
                ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
                cfg_unlock(h);
                _io_providers = &_cfg_local_def;
            }
        }
        if (r.times && fine_times) {
            EXPECT_GT(fast, 0) << "no commit took the path that reads nothing back";
        }
        cfg_close(h);
    }
}

// Bytes of a C copy of the handle's image changed as a caller may change
// them, straight through h->image: a run of letters and digits of the used
// bytes from a random place on becomes other letters, so lines stay lines.
void write_image_directly(cfg_handle *h, char *copy, std::mt19937 &rng) {
    const auto used = static_cast<size_t>(h->header->cf_used);
    if (used == 0)
        return;
    const size_t at = rng() % used;
    const size_t end = std::min(used, at + 1 + rng() % 600);
    const char letter = static_cast<char>('a' + rng() % 26);
    for (size_t i = at; i < end; ++i)
        if (std::isalnum(static_cast<unsigned char>(copy[i])) && copy[i] != 'e')
            copy[i] = letter;
}

// The last line of the working C copy dropped, or a line appended, by
// changing the image and its used count directly (as `mervane load` and
// the P delete do).
void resize_image_directly(cfg_handle *h, std::mt19937 &rng) {
    char *copy = h->header->cf_current;
    auto &used = h->header->cf_used;
    if (rng() % 2 && used > 2) {
        const char *last = copy + used - 1; // the last line's NUL
        while (last > copy && last[-1] != '\0')
            --last;
        used = static_cast<int32_t>(last - copy);
    } else {
        const std::string line = "e: direct" + std::to_string(rng() % 1000);
        if (static_cast<size_t>(used) + line.size() + 1 <= CFG_CF_SIZE) {
            std::memcpy(copy + used, line.c_str(), line.size() + 1);
            used += static_cast<int32_t>(line.size() + 1);
        }
    }
}

// Where the working C copy first differs from the selected one over the
// used bytes, as a preparation that copies them whole leaves it ("" when
// equal).
std::string working_copy_difference(const cfg_handle *h) {
    const cfg_header *hdr = h->header;
    const char *selected = cfg_copy_a_selected(*hdr) ? hdr->cf_copy_a : hdr->cf_copy_b;
    if (hdr->cf_current == selected)
        return "the working copy is the selected one";
    const auto used = static_cast<size_t>(hdr->cf_used);
    const auto m = std::mismatch(selected, selected + used, hdr->cf_current);
    return m.first == selected + used
               ? ""
               : "byte " + std::to_string(m.first - selected) + " of " + std::to_string(used);
}

// One commit of the handle, checked against what a commit writing every
// area whole leaves on the medium, and the next working copy against a
// whole copy of the committed one.  Empty when both hold.
std::string checked_commit(cfg_handle *h, const std::string &path) {
    const std::string before = read_medium(path);
    if (cfg_commit(h) != 1)
        return std::string("commit failed: ") + cfg_error(nullptr);
    const std::string after = read_medium(path);
    const std::string expected = whole_commit(h, before);
    if (after.size() != expected.size())
        return "medium size " + std::to_string(after.size());
    const auto m = std::mismatch(after.begin() + CFG_HEADER_SIZE, after.end(),
                                 expected.begin() + CFG_HEADER_SIZE);
    if (m.first != after.end())
        return "medium byte " + std::to_string(m.first - after.begin()) +
               " differs from a whole commit";
    const std::string copy = working_copy_difference(h);
    return copy.empty() ? "" : "working copy: " + copy;
}

// Random lock cycles of a long-lived handle, each with one to three rounds
// of changes and a commit: puts that change a line's length (the rest of
// the copy moves) and puts that keep it, bytes written straight into either
// C copy of the image and lines dropped or appended there, as a caller may.
// Between the cycles: writers that die in their commit, writers that
// complete, bytes written into the medium's unselected copy, read locks,
// and a child of the handle's process that commits through the handle it
// inherited.  After every commit the medium holds what a commit writing
// every area whole leaves, the next working copy is a whole copy of the
// committed one, and a fresh load gives the handle's lines.  The commits
// compare and copy only the blocks that may differ when the kernel offers
// the write watch, and everything otherwise; both must leave the same.
void DeadWriterTest::partial_commit_runs(bool without_watch) {
    constexpr int filler_lines = 12000;
    mervane_test::loop_device loop(root.path("/backing"), CFG_STORE_SIZE);
    struct run {
        const char *what;
        medium_kind kind;
        std::string path;
    };
    const run runs[] = {{"regular file", medium_kind::regular, root.path("/store")},
                        {"regular file, times within one tick", medium_kind::regular_same_tick,
                         root.path("/store2")},
                        {"device", medium_kind::device, loop.path()}};
    same_tick = _cfg_local_def;
    same_tick.identity = identity_without_times;
    for (const run &r : runs) {
        if (r.path.empty()) {
            std::printf("skipping the device run: needs root and a free loop device\n");
            continue;
        }
        SCOPED_TRACE(r.what);
        root.set_location(r.path);
        ASSERT_TRUE(seed(r.path));
        // Enough lines for many blocks of each copy, so that a block left
        // out of a compare or a copy shows.
        constexpr int lines = 600 + filler_lines;
        {
            cfg_handle *w = cfg_open(nullptr);
            ASSERT_NE(w, nullptr);
            ASSERT_EQ(cfg_lock(w, CFG_LOCK_WRITE), 1);
            for (int i = 0; i < filler_lines; ++i) {
                const std::string v = "filler" + std::to_string(i) + " s0";
                ASSERT_EQ(cfg_put_cstring(w, "e", v.c_str(), static_cast<int>(v.size())), 1);
            }
            ASSERT_EQ(cfg_commit(w), 1);
            cfg_close(w);
        }
        const cfg_io_provider *own =
            r.kind == medium_kind::regular_same_tick ? &same_tick : &_cfg_local_def;
        std::mt19937 rng(31);
        cfg_handle *h = cfg_open(nullptr);
        ASSERT_NE(h, nullptr);
        bool watched = false;
        // Bytes written into the medium's unselected copy are followed by a
        // cycle of the handle: nothing else loads the store in between.
        bool junk_written = false;
        for (int step = 0; step < 70; ++step) {
            const unsigned pick = std::exchange(junk_written, false) ? 0 : rng() % 12;
            if (pick < 6) {
                _io_providers = own;
                ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1) << step;
                for (int round = 0, rounds = 1 + static_cast<int>(rng() % 3); round < rounds;
                     ++round) {
                    for (int edit = 0, edits = 1 + static_cast<int>(rng() % 3); edit < edits;
                         ++edit) {
                        const unsigned what = rng() % 8;
                        const int i = 1 + static_cast<int>(rng() % lines);
                        const std::string key = "e.set" + std::to_string(i) + ".g";
                        if (what < 1) {
                            const std::string v = "n" + std::string(rng() % 9, 'y');
                            cfg_put_cstring(h, key.c_str(), v.c_str(), static_cast<int>(v.size()));
                        } else if (what < 4) {
                            // The same length as the value it replaces on a
                            // filler line, unless a change above moved it.
                            const std::string v = "s" + std::to_string(rng() % 10);
                            cfg_put_cstring(h, key.c_str(), v.c_str(), 2);
                        } else if (what < 7) {
                            const bool selected = rng() % 4 == 0;
                            const cfg_header *hdr = h->header;
                            char *other =
                                hdr->cf_current == hdr->cf_copy_a ? hdr->cf_copy_b : hdr->cf_copy_a;
                            write_image_directly(h, selected ? other : hdr->cf_current, rng);
                        } else {
                            resize_image_directly(h, rng);
                        }
                    }
                    const std::vector<std::string> want = lines_of(h, true);
                    const std::string failure = checked_commit(h, r.path);
                    ASSERT_EQ(failure, "") << "step " << step << ", round " << round;
                    watched = watched ||
                              cfg_state_of(h).core.c_blocks.watch.watching(h->image + CFG_IMG_CF_A);
                    ASSERT_EQ(first_difference(lines_of(h, true), want), "") << step;
                }
                const std::vector<std::string> want = lines_of(h, true);
                cfg_unlock(h);
                _io_providers = &_cfg_local_def;
                ASSERT_EQ(first_difference(fresh_lines(true), want), "") << step;
            } else if (pick < 8) {
                dead_writer(scenarios[rng() % std::size(scenarios)],
                            1 + static_cast<int>(rng() % 4));
            } else if (pick < 9) {
                cfg_handle *probe = cfg_open(nullptr);
                ASSERT_NE(probe, nullptr);
                ASSERT_EQ(cfg_lock(probe, CFG_LOCK_WRITE), 1);
                const bool a = cfg_copy_a_selected(*probe->header);
                const size_t at = rng() % static_cast<size_t>(probe->header->cf_used);
                const std::string junk(1 + rng() % 300, static_cast<char>('A' + rng() % 26));
                {
                    scoped_fd fd(::open(r.path.c_str(), O_WRONLY | O_CLOEXEC));
                    const off_t where = static_cast<off_t>(CFG_HEADER_SIZE +
                                                           (a ? CFG_IMG_CF_B : CFG_IMG_CF_A) + at);
                    ASSERT_EQ(::pwrite(fd.get(), junk.data(), junk.size(), where),
                              static_cast<ssize_t>(junk.size()));
                }
                cfg_close(probe);
                junk_written = true;
            } else if (pick < 10) {
                cfg_handle *w = cfg_open(nullptr);
                ASSERT_NE(w, nullptr);
                ASSERT_EQ(cfg_lock(w, CFG_LOCK_WRITE), 1);
                ASSERT_EQ(cfg_put_cstring(w, "e.set7.f", "other-length", 12), 1);
                ASSERT_EQ(cfg_commit(w), 1);
                cfg_close(w);
            } else if (pick < 11) {
                // The handle's image, with the parent's watch over it, in a
                // child that changes and commits it.
                const unsigned seed_of_child = rng();
                const pid_t child = ::fork();
                if (child == 0) {
                    std::mt19937 child_rng(seed_of_child);
                    _io_providers = own;
                    if (cfg_lock(h, CFG_LOCK_WRITE) != 1)
                        ::_exit(2);
                    write_image_directly(h, h->header->cf_current, child_rng);
                    cfg_put_cstring(h, "e.set11.g", "child-value", 11);
                    const std::string failure = checked_commit(h, r.path);
                    if (!failure.empty())
                        std::fprintf(stderr, "child: %s\n", failure.c_str());
                    ::_exit(failure.empty() ? 0 : 1);
                }
                ASSERT_EQ(mervane_test::wait_child(child, 60), 0) << step;
            } else {
                _io_providers = own;
                ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
                cfg_unlock(h);
                _io_providers = &_cfg_local_def;
            }
        }
        if (without_watch)
            EXPECT_FALSE(watched) << "the watch was used where the kernel refused it";
        else if (!watched)
            std::printf("%s: no write watch (the kernel offers none): whole compares only\n",
                        r.what);
        cfg_close(h);
    }
}

TEST_F(DeadWriterTest, PartialCommitsAgainstAWholeCommit) { partial_commit_runs(false); }

// Makes userfaultfd fail with ENOSYS in this process and its children, as
// on a kernel without it (or, with `kill`, end the process that calls it,
// as a service manager's filter may).  False where that cannot be done.
bool deny_userfaultfd(bool kill = false) {
#if defined(__NR_userfaultfd) && defined(__x86_64__)
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_userfaultfd, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 kill ? SECCOMP_RET_KILL_PROCESS : SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    (void)kill;
    return false;
#endif
}

// The same sequences where the kernel offers no write watch: every commit
// compares and copies whole, and must leave the same.
TEST_F(DeadWriterTest, WholeComparesWithoutTheWatchAgainstAWholeCommit) {
    constexpr int no_filter = 77;
    const pid_t child = ::fork();
    if (child == 0) {
        if (!deny_userfaultfd())
            ::_exit(no_filter);
        partial_commit_runs(true);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    const int status = mervane_test::wait_child(child, 300);
    if (status == no_filter)
        GTEST_SKIP() << "needs a seccomp filter (x86-64)";
    EXPECT_EQ(status, 0) << "the run in the child failed (its output above)";
}

// A process under a filter that kills whoever calls userfaultfd (systemd's
// SystemCallFilter= without SystemCallErrorNumber=) commits as any other:
// the library tries no watch under a seccomp filter.  Before, its first
// commit ended it with SIGSYS.
TEST_F(DeadWriterTest, AProcessWhoseFilterKillsOnUserfaultfdCommitsAsAnyOther) {
    ASSERT_TRUE(seed(root.make_store()));
    constexpr int no_filter = 77;
    const pid_t child = ::fork();
    if (child == 0) {
        if (!deny_userfaultfd(true))
            ::_exit(no_filter);
        cfg_handle *h = cfg_open(nullptr);
        if (h == nullptr)
            ::_exit(1);
        for (int i = 0; i < 3; ++i) {
            const std::string value = "k" + std::to_string(i) + " v";
            if (cfg_lock(h, CFG_LOCK_WRITE) != 1 ||
                cfg_put_cstring(h, "e", value.c_str(), -1) != 1 || cfg_commit(h) != 1)
                ::_exit(2);
            cfg_unlock(h);
        }
        cfg_close(h);
        ::_exit(0);
    }
    const int status = mervane_test::wait_child(child, 60);
    if (status == no_filter)
        GTEST_SKIP() << "needs a seccomp filter (x86-64)";
    EXPECT_EQ(status, 0) << "the committing child ended otherwise (status " << status << ")";
}

} // namespace
} // namespace core_test
