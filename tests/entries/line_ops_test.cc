// Line operations of the local provider: reading, appending and rewriting
// the lines of both entry areas in place, and what each does to the
// section's cursor, last-line pointer and used count.
#include "entries_fixture.h"
#include "codec/cfg_format.h"
#include "provider/cfg_provider.h"

#include <cstring>

namespace entries_test {
namespace {

// One section as the line operations see it.
struct section_ops {
    // Printed with each failed check, since both sections run through the same test bodies.
    const char *name;
    char *(*cfg_io_provider::*read)(cfg_handle *, char *);
    void (*cfg_io_provider::*add)(cfg_handle *, const char *);
    void (*cfg_io_provider::*replace)(cfg_handle *, const char *);
    char *cfg_handle::*cursor;
    char *cfg_handle::*last;
    char *cfg_header::*current;
    int32_t cfg_header::*used;
    // Size of one area in bytes. The append test uses it to find the area's end, because the used
    // count only tells how much is filled.
    size_t capacity;
    void (*set_lines)(cfg_handle *, const lines &);
};

// Each test loops over both rows, so a check added to a test covers both sections. A row must take
// all its members from one section: the cf and pf members have the same types, so a mixed row
// would still compile.
const section_ops sections[] = {
    {"C", &cfg_io_provider::readcf, &cfg_io_provider::addcf, &cfg_io_provider::replacecf,
     &cfg_handle::cf_cursor, &cfg_handle::cf_last, &cfg_header::cf_current, &cfg_header::cf_used,
     CFG_CF_SIZE, set_cf_lines},
    {"P", &cfg_io_provider::readpf, &cfg_io_provider::addpf, &cfg_io_provider::replacepf,
     &cfg_handle::pf_cursor, &cfg_handle::pf_last, &cfg_header::pf_current, &cfg_header::pf_used,
     CFG_PF_SIZE, set_pf_lines},
};

// Calls the provider's line operations directly on the fixture's handle, so cursor, last-line
// pointer and used count can be checked after each single step.
class LineOpsTest : public EntriesTest {
  protected:
    // The call passes no buffer length, so buf needs room for CFG_MAX_LINE characters and the NUL.
    char *read(const section_ops &s, char *buf) { return (_io_providers->*s.read)(h, buf); }
    void add(const section_ops &s, const char *line) { (_io_providers->*s.add)(h, line); }
    void replace(const section_ops &s, const char *line) { (_io_providers->*s.replace)(h, line); }
    char *area(const section_ops &s) { return h->header->*s.current; }
    // Returned by reference so that a test can also set the count and stage areas that were not
    // built line by line.
    int32_t &used(const section_ops &s) { return h->header->*s.used; }
    // Starts a walk from the first line, as a rewind does.
    void rewind(const section_ops &s) { h->*s.cursor = area(s); }
};

TEST_F(LineOpsTest, ReadingAnEmptyAreaEndsAtOnce) {
    for (const section_ops &s : sections) {
        s.set_lines(h, {});
        rewind(s);
        char *last_before = h->*s.last;
        // The marker text shows whether a read that finds no line still writes to the buffer.
        char buf[CFG_MAX_LINE + 1] = "keep";
        EXPECT_EQ(read(s, buf), nullptr) << s.name;
        EXPECT_EQ(h->*s.last, last_before) << s.name;
        EXPECT_EQ(h->*s.cursor, area(s)) << s.name;
        EXPECT_STREQ(buf, "keep") << s.name;
    }
}

TEST_F(LineOpsTest, ReadingEveryLineInOrder) {
    // With their NULs the lines take 5, 1 and 9 bytes, so they start at offsets 0, 5 and 6 and the
    // area ends at 15. The empty line in the middle must be returned as a line and not taken for
    // the end.
    const lines text = {"a: 1", "", "bb: 2 3 "};
    for (const section_ops &s : sections) {
        s.set_lines(h, text);
        rewind(s);
        char *expected = area(s);
        for (const std::string &line : text) {
            char buf[CFG_MAX_LINE + 1];
            // Without the filler, a NUL already in the buffer could hide a missing terminator; the
            // comparison below includes that byte.
            std::memset(buf, '#', sizeof buf);
            ASSERT_EQ(read(s, buf), expected) << s.name << " " << line;
            EXPECT_EQ(std::string(buf, line.size() + 1), line + '\0') << s.name;
            EXPECT_EQ(h->*s.last, expected) << s.name;
            expected += line.size() + 1;
            EXPECT_EQ(h->*s.cursor, expected) << s.name;
        }
        char *last_line = h->*s.last;
        char buf[CFG_MAX_LINE + 1];
        EXPECT_EQ(read(s, buf), nullptr) << s.name;
        EXPECT_EQ(h->*s.last, last_line) << s.name; // still the last line
        EXPECT_EQ(h->*s.cursor, area(s) + used(s)) << s.name;
    }
}

TEST_F(LineOpsTest, UnterminatedLastLineEndsAtTheArea) {
    for (const section_ops &s : sections) {
        // The explicit length keeps the embedded NUL and drops the literal's final one. The second
        // line starts at offset 5 and ends with the area at 9, so the read must stop at the used
        // count and add the NUL to the buffer itself.
        const std::string bytes = std::string("x: 1\0y: 2", 9);
        std::memcpy(area(s), bytes.data(), bytes.size());
        used(s) = static_cast<int32_t>(bytes.size());
        rewind(s);
        char buf[CFG_MAX_LINE + 1];
        ASSERT_NE(read(s, buf), nullptr);
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(read(s, buf), area(s) + 5) << s.name;
        EXPECT_EQ(std::string(buf, 5), std::string("y: 2\0", 5)) << s.name;
        EXPECT_EQ(h->*s.cursor, area(s) + used(s)) << s.name;
        EXPECT_EQ(read(s, buf), nullptr) << s.name;
    }
}

TEST_F(LineOpsTest, AppendingLandsAfterTheUsedBytes) {
    for (const section_ops &s : sections) {
        s.set_lines(h, {"a: 1"});
        rewind(s);
        char *cursor = h->*s.cursor, *last = h->*s.last;
        add(s, "b: 2");
        add(s, ""); // an empty line is a single NUL
        // 5 bytes for the first line, 5 for "b: 2" and 1 for the empty line.
        EXPECT_EQ(used(s), 11) << s.name;
        EXPECT_EQ(std::string(area(s), 11), std::string("a: 1\0b: 2\0\0", 11)) << s.name;
        EXPECT_EQ(h->*s.cursor, cursor) << s.name;
        EXPECT_EQ(h->*s.last, last) << s.name;
    }
}

TEST_F(LineOpsTest, AppendingPastTheCopyWritesNothing) {
    for (const section_ops &s : sections) {
        char *copy_end = area(s) + s.capacity;
        // Marks the last two bytes of the area, so even a partial write by the refused append
        // would show.
        copy_end[-2] = copy_end[-1] = '#';
        used(s) = static_cast<int32_t>(s.capacity - 2);
        add(s, "ab"); // three bytes into a gap of two
        EXPECT_EQ(used(s), static_cast<int32_t>(s.capacity - 2)) << s.name;
        EXPECT_EQ(std::string(copy_end - 2, 2), "##") << s.name;
        add(s, "a"); // exactly fills the copy
        EXPECT_EQ(used(s), static_cast<int32_t>(s.capacity)) << s.name;
        EXPECT_EQ(std::string(copy_end - 2, 2), std::string("a\0", 2)) << s.name;
        // The raised count covered bytes that were never written as lines, so the area is emptied
        // again.
        used(s) = 0;
    }
}

TEST_F(LineOpsTest, RewritingTheLastLineRead) {
    for (const section_ops &s : sections) {
        s.set_lines(h, {"a: 1", "b: 2", "c: 3"});
        rewind(s);
        char buf[CFG_MAX_LINE + 1];
        read(s, buf);
        // After two reads the last-line pointer is at offset 5 and the cursor at 10. The rewrites
        // must land on the former, the line already read, and not on the line that comes next.
        char *second = read(s, buf);
        ASSERT_NE(second, nullptr);
        char *cursor = h->*s.cursor;
        const int32_t count = used(s);

        replace(s, ""); // writes nothing at all, not even a NUL
        EXPECT_EQ(std::string(area(s), 15), std::string("a: 1\0b: 2\0c: 3\0", 15)) << s.name;
        replace(s, "B: 9"); // exactly n + 1 bytes at the line's start
        EXPECT_EQ(std::string(area(s), 15), std::string("a: 1\0B: 9\0c: 3\0", 15)) << s.name;
        // Three bytes go over a slot of five, so the old "9" and its NUL stay at offsets 8 and 9
        // and would read as a line of their own. Replace neither moves the tail nor changes the
        // used count; a caller that changes a line's length has to do both.
        replace(s, "Q:"); // the caller keeps the rest of the area in place
        EXPECT_EQ(std::string(area(s), 15), std::string("a: 1\0Q:\09\0c: 3\0", 15)) << s.name;
        EXPECT_EQ(h->*s.last, second) << s.name;
        EXPECT_EQ(h->*s.cursor, cursor) << s.name;
        EXPECT_EQ(used(s), count) << s.name;
    }
}

} // namespace
} // namespace entries_test
