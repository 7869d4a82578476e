// The kernel's record of written pages (image/cfg_write_watch.h): every
// write shows, whoever makes it, and only once per write; the partial pages
// at the ends always count as written; a page the library lifts the
// protection of counts as written; a child after fork watches nothing of
// its parent's, and the parent still sees its own writes.
#include "image/cfg_write_watch.h"
#include "mervane_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace core_test {
namespace {

using mervane::cfg_write_watch;

constexpr size_t page = 4096;

// A watched block of memory that starts and ends inside a page, as a
// handle's C copies lie in its image.
class WriteWatchTest : public ::testing::Test {
  protected:
    static constexpr size_t lead = 76; // bytes of the first page outside the range
    static constexpr size_t length = 64 * page;
    char *memory = nullptr;
    char *range = nullptr;
    cfg_write_watch watch;

    void SetUp() override {
        memory = static_cast<char *>(std::aligned_alloc(page, length + 2 * page));
        ASSERT_NE(memory, nullptr);
        std::memset(memory, 0, length + 2 * page);
        range = memory + lead;
        if (!watch.start(range, length))
            GTEST_SKIP() << "needs userfaultfd's asynchronous write protection and PAGEMAP_SCAN "
                            "(Linux 6.7)";
    }
    void TearDown() override {
        watch.stop();
        std::free(memory);
    }

    // The pages (counted from the range's first whole page) written since
    // the last call, without the two partial pages at the ends.
    std::set<size_t> written_pages() {
        std::set<size_t> pages;
        const size_t first_whole = page - lead;
        const bool ok = watch.take_written([&](cfg_write_watch::span s) {
            if (s.from < first_whole || s.to > first_whole + (length / page - 1) * page)
                return; // an end
            for (size_t at = s.from; at < s.to; at += page)
                pages.insert((at - first_whole) / page);
        });
        EXPECT_TRUE(ok);
        return pages;
    }
    char *whole_page(size_t i) { return range + (page - lead) + i * page; }
};

TEST_F(WriteWatchTest, EveryWriteShowsOnce) {
    EXPECT_EQ(written_pages(), std::set<size_t>{});
    whole_page(0)[5] = 1;
    whole_page(3)[page - 1] = 2;
    whole_page(40)[0] = 3;
    EXPECT_EQ(written_pages(), (std::set<size_t>{0, 3, 40}));
    EXPECT_EQ(written_pages(), std::set<size_t>{});
    // A write that leaves the byte as it was is a write all the same.
    volatile char *same = whole_page(3) + 7;
    *same = *same;
    EXPECT_EQ(written_pages(), std::set<size_t>{3});
    // The kernel's writes: a read() into the range.
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GT(::read(fd, whole_page(10) + 100, 64), 0);
    ::close(fd);
    EXPECT_EQ(written_pages(), std::set<size_t>{10});
    // A large write across pages.
    std::memset(whole_page(20), 'x', 5 * page);
    EXPECT_EQ(written_pages(), (std::set<size_t>{20, 21, 22, 23, 24}));
}

TEST_F(WriteWatchTest, EndsAlwaysCountAsWritten) {
    size_t at_start = 0, at_end = 0;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(watch.take_written([&](cfg_write_watch::span s) {
            at_start += s.from == 0 ? 1 : 0;
            at_end += s.to == length ? 1 : 0;
        }));
    }
    EXPECT_EQ(at_start, 2u);
    EXPECT_EQ(at_end, 2u);
}

TEST_F(WriteWatchTest, LiftedProtectionCountsAsWritten) {
    (void)written_pages();
    watch.will_write(whole_page(8), 6 * page);
    // Written or not, the pages show once.
    whole_page(9)[1] = 1;
    EXPECT_EQ(written_pages(), (std::set<size_t>{8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(written_pages(), std::set<size_t>{});
    whole_page(12)[1] = 1;
    EXPECT_EQ(written_pages(), std::set<size_t>{12});
    // Lifted again after the scan protected them again, overlapping and
    // beside what is lifted already: all of them count once more.
    watch.will_write(whole_page(8), 6 * page);
    watch.will_write(whole_page(4), 6 * page);
    watch.will_write(whole_page(12), 6 * page);
    watch.will_write(whole_page(9), 2 * page); // inside: nothing to lift
    std::set<size_t> lifted;
    for (size_t i = 4; i < 18; ++i)
        lifted.insert(i);
    EXPECT_EQ(written_pages(), lifted);
    EXPECT_EQ(written_pages(), std::set<size_t>{});
}

TEST_F(WriteWatchTest, APartKeepsTheWritesOutsideItForLater) {
    (void)written_pages();
    whole_page(2)[0] = 1;
    whole_page(30)[0] = 1;
    std::set<size_t> seen;
    const size_t first_whole = page - lead;
    ASSERT_TRUE(watch.take_written(
        [&](cfg_write_watch::span s) {
            if (s.from >= first_whole)
                seen.insert((s.from - first_whole) / page);
        },
        {first_whole + 10 * page, first_whole + 40 * page}));
    EXPECT_EQ(seen, std::set<size_t>{30});
    EXPECT_EQ(written_pages(), std::set<size_t>{2});
}

TEST_F(WriteWatchTest, AChildWatchesNothingAndTheParentKeepsItsWatch) {
    (void)written_pages();
    const pid_t child = ::fork();
    if (child == 0) {
        // The child's copy of the memory is not watched: the watch says so,
        // rather than reporting nothing written.
        whole_page(2)[0] = 1;
        ::_exit(watch.watching(range) ? 1 : 0);
    }
    ASSERT_EQ(mervane_test::wait_child(child, 30), 0);
    EXPECT_TRUE(watch.watching(range));
    EXPECT_EQ(written_pages(), std::set<size_t>{});
    whole_page(2)[0] = 1; // after fork, a copy on write
    EXPECT_EQ(written_pages(), std::set<size_t>{2});
}

TEST_F(WriteWatchTest, StopsForAnotherRange) {
    EXPECT_TRUE(watch.watching(range));
    EXPECT_FALSE(watch.watching(range + 1));
    watch.stop();
    EXPECT_FALSE(watch.watching(range));
    whole_page(1)[0] = 1; // no longer protected: nothing to see, nothing faults
}

} // namespace
} // namespace core_test
