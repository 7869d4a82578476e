// Lookups of the C++ interface hand out whole values, however long, where
// the C lookups copy in the manner of strncpy (no terminator when the value
// fills the buffer).
#include "cxx_fixture.h"

#include <cstring>
#include <vector>

namespace {

// A value of `n` characters without spaces, different at every position.
std::string value_of(size_t n) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789.:=/_";
    std::string v(n, 'x');
    for (size_t i = 0; i < n; ++i)
        v[i] = alphabet[(i * 7 + n) % (sizeof alphabet - 1)];
    return v;
}

// What the C lookup gives with a buffer larger than any line.
std::string c_lookup(cfg_handle *h, int section, const char *key) {
    std::vector<char> buf(4096, '\0');
    cfg_rewind(h, section);
    const int r = section == CFG_SECTION_P ? cfg_get_pstring(h, key, buf.data(), 4096)
                                           : cfg_get_cstring(h, key, buf.data(), 4096);
    return r < 0 ? std::string("<none>") : std::string(buf.data());
}

struct SectionCase {
    mervane_test::source_site at;
    const char *name;
    mervane::section sec;
    const char *schema;
    const char *field_key; // the key a put changes
    const char *read_keys[2];
};

const SectionCase kSections[] = {
    {MERVANE_HERE, "C", mervane::section::c, "C:t.v", "t.set1.v", {"t.set1.v", "t.set1"}},
    {MERVANE_HERE, "P", mervane::section::p, "P:t.v", "t.v", {"t.v", "t.set1"}},
};

void PrintTo(const SectionCase &c, std::ostream *os) { *os << c.name; }

} // namespace

class CxxLongValuesTest : public CxxStoreTest, public ::testing::WithParamInterface<SectionCase> {};

// Every length a line allows: the field and the whole set read back whole;
// a longer value is refused and leaves the last one in place.
TEST_P(CxxLongValuesTest, ReadBackWholeAtEveryLength) {
    const SectionCase &c = GetParam();
    auto check = [&] {
        mervane_test::mismatches m;
        declare({c.schema});
        add(static_cast<int>(c.sec), {"t x"});
        mervane::store s;
        mervane::write_lock lock(s);
        m.that("lock", lock);
        if (m.failed())
            return m.result();
        const int which = static_cast<int>(c.sec);
        size_t longest = 0;
        for (size_t n = 1; n <= 1023; ++n) {
            const std::string v = value_of(n);
            const std::error_code put = s.put(c.field_key, v, c.sec);
            if (put) {
                m.eq("s.get(c.read_keys[0], c.sec)", s.get(c.read_keys[0], c.sec),
                     value_of(longest))
                    .because(::testing::Message() << "after a refused put of " << n);
                continue;
            }
            m.eq("longest", longest, n - 1)
                .because(::testing::Message() << "a put of " << n << " worked after a refused one");
            if (m.failed())
                return m.result();
            longest = n;
            std::error_code ec;
            m.eq("s.get(c.read_keys[0], c.sec, ec)", s.get(c.read_keys[0], c.sec, ec), v)
                .because(::testing::Message() << n << ": " << ec.message());
            const auto whole = s.get(c.read_keys[1], c.sec, ec);
            m.that("whole.has_value()", whole.has_value()).because(::testing::Message() << n);
            if (m.failed())
                return m.result();
            m.eq("*whole", *whole, c_lookup(s.native_handle(), which, c.read_keys[1]))
                .because(::testing::Message() << n);
            m.ne("whole->find(v)", whole->find(v), std::string::npos)
                .because(::testing::Message() << n);
        }
        // A line holds at most 1023 characters, "t: " and the value among them.
        m.ge("longest", longest, 1000u);
        m.le("longest", longest, 1020u);
        return m.result();
    };
    mervane_test::expect_at(c.at, c.name, check());
}

INSTANTIATE_TEST_SUITE_P(Sections, CxxLongValuesTest, ::testing::ValuesIn(kSections),
                         [](const auto &info) { return std::string(info.param.name); });

// The growing buffer, from first sizes below, at and above the value's
// length: a buffer the value fills is never taken as the whole value.
TEST_F(CxxStoreTest, TheBufferGrowsUntilTheValueFits) {
    declare({"C:t.v"});
    add(CFG_SECTION_C, {"t x"});
    mervane::store s;
    mervane::write_lock lock(s);
    ASSERT_TRUE(lock);
    cfg_handle *h = s.native_handle();
    for (size_t n : {1, 2, 3, 15, 16, 17, 255, 256, 511, 512, 1000}) {
        const std::string v = value_of(n);
        ASSERT_FALSE(s.put("t.set1.v", v)) << n;
        for (size_t first : {size_t{1}, size_t{2}, n - 1, n, n + 1, size_t{16}}) {
            if (first == 0)
                continue;
            int calls = 0;
            std::error_code ec;
            const auto got = mervane::detail::read_value(
                [&](char *buf, int len) {
                    ++calls;
                    return cfg_get_cstring(h, "t.set1.v", buf, len);
                },
                [h] { cfg_rewind(h, CFG_SECTION_C); }, ec, first);
            EXPECT_EQ(got, v) << n << " from " << first << ": " << ec.message();
            EXPECT_FALSE(ec);
            // Doubling from `first` until more than n bytes fit.
            int expected_calls = 1;
            for (size_t size = first; size <= n; size *= 2)
                ++expected_calls;
            EXPECT_EQ(calls, expected_calls) << n << " from " << first;
        }
    }
}

// The store's handle carries CFG_HINT_CONTINUE; a lookup still starts at
// the section's first line, and so do the puts and option calls.
TEST_F(CxxStoreTest, RepeatedLookupsFindTheSameSet) {
    declare({"C:t.v.o", "P:p.v"});
    add(CFG_SECTION_C, {"t a -", "t b -", "t c -"});
    add(CFG_SECTION_P, {"p x", "p y"});
    mervane::store s;
    ASSERT_NE(cfg_hint(s.native_handle(), 0) & CFG_HINT_CONTINUE, 0);
    mervane::write_lock lock(s);
    ASSERT_TRUE(lock);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.get("t.set1.v"), "a");
        EXPECT_EQ(s.get("t.set2.v"), "b");
        EXPECT_EQ(s.get("p.v", mervane::section::p), "x");
    }
    EXPECT_FALSE(s.put("t.set2.v", "B"));
    EXPECT_FALSE(s.put("t.set2.v", "BB"));
    EXPECT_FALSE(s.add_option("t.set3.o", "k", "1"));
    EXPECT_FALSE(s.add_option("t.set3.o", "l", "2"));
    EXPECT_FALSE(s.put("p.v", "X", mervane::section::p));
    cfg_handle *h = s.native_handle();
    EXPECT_EQ(c_lookup(h, CFG_SECTION_C, "t.set1"), " a -");
    EXPECT_EQ(c_lookup(h, CFG_SECTION_C, "t.set2.v"), "BB");
    EXPECT_EQ(c_lookup(h, CFG_SECTION_C, "t.set3.o"), "k=1;l=2;");
    EXPECT_EQ(c_lookup(h, CFG_SECTION_P, "p.v"), "X");
    auto list = s.options("t.set3.o");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), 2u);
}
