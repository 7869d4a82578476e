// Where the cursors and last-line pointers of a handle stand after loads,
// locks, working-copy preparations and commits: each is null or inside the
// current copy of its own section (a cursor also at that copy's end), and a
// pointer keeps its offset when the handle moves to the other copy.
#include "core_fixture.h"
#include "codec/cfg_format.h"

#include <functional>
#include <optional>

namespace core_test {
namespace {

// A pointer as an offset into the current copy of its section; nullopt for
// a null pointer.  An offset outside [0, size] shows a pointer that left it.
struct placed {
    std::optional<ptrdiff_t> offset;
    bool inside = true;
};

placed place(const char *p, const char *current, size_t size, bool cursor) {
    if (p == nullptr)
        return {};
    const ptrdiff_t off = p - current;
    const bool inside = off >= 0 && (cursor ? off <= static_cast<ptrdiff_t>(size)
                                            : off < static_cast<ptrdiff_t>(size));
    return {off, inside};
}

::testing::AssertionResult all_inside(cfg_handle *h) {
    mervane_test::mismatches m;
    const cfg_header *hdr = h->header;
    m.ne("header", hdr, nullptr);
    if (m.failed())
        return m.result();
    // The current copies are copies of their own sections.
    m.that("C current copy is copy A or B",
           hdr->cf_current == hdr->cf_copy_a || hdr->cf_current == hdr->cf_copy_b);
    m.that("P current copy is copy A or B",
           hdr->pf_current == hdr->pf_copy_a || hdr->pf_current == hdr->pf_copy_b);
    m.that("C cursor inside its copy",
           place(h->cf_cursor, hdr->cf_current, CFG_CF_SIZE, true).inside);
    m.that("C last-line pointer inside its copy",
           place(h->cf_last, hdr->cf_current, CFG_CF_SIZE, false).inside);
    m.that("P cursor inside its copy",
           place(h->pf_cursor, hdr->pf_current, CFG_PF_SIZE, true).inside);
    m.that("P last-line pointer inside its copy",
           place(h->pf_last, hdr->pf_current, CFG_PF_SIZE, false).inside);
    return m.result();
}

// Checks the pointers at the caller's line.
void expect_all_inside(cfg_handle *h, const std::string &step,
                       mervane_test::source_site at = mervane_test::source_site::caller()) {
    mervane_test::expect_at(at, step, all_inside(h));
}

// One step of a sequence; `cf_last`, `pf_last` are the offsets expected
// afterwards (nullopt: not checked, -1: null).
struct step {
    const char *name;
    // Runs the step, adding what went wrong.
    std::function<void(cfg_handle *, mervane_test::mismatches &)> run;
    std::optional<ptrdiff_t> cf_last{}, pf_last{};
    bool places_pointer = false; // the step itself puts a pointer anywhere
};

ptrdiff_t offset_or_null(const char *p, const char *current) {
    return p == nullptr ? -1 : p - current;
}

step lock(int mode) {
    return {
        mode == CFG_LOCK_WRITE ? "write lock" : "read lock",
        [mode](cfg_handle *h, mervane_test::mismatches &m) { m.eq("lock", cfg_lock(h, mode), 1); }};
}
step unlock() {
    return {"unlock", [](cfg_handle *h, mervane_test::mismatches &) { cfg_unlock(h); }};
}
step commit() {
    return {"commit",
            [](cfg_handle *h, mervane_test::mismatches &m) { m.eq("commit", cfg_commit(h), 1); }};
}
step declare(const char *spec, int section) {
    return {"declare", [=](cfg_handle *h, mervane_test::mismatches &m) {
                m.eq("declaration", cfg_update_parser_config(h, spec, section), 1);
            }};
}
step put(int section, const char *key, const char *value) {
    return {"put", [=](cfg_handle *h, mervane_test::mismatches &m) {
                const int r = section == CFG_SECTION_C
                                  ? cfg_put_cstring(h, key, value, static_cast<int>(strlen(value)))
                                  : cfg_put_pstring(h, key, value, static_cast<int>(strlen(value)));
                m.eq("put", r, 1);
            }};
}
step get(int section, const char *key) {
    return {"get", [=](cfg_handle *h, mervane_test::mismatches &m) {
                char buf[64];
                const int r = section == CFG_SECTION_C ? cfg_get_cstring(h, key, buf, sizeof buf)
                                                       : cfg_get_pstring(h, key, buf, sizeof buf);
                m.ge("lookup", r, 0);
            }};
}
// Sets a last-line pointer to a byte of the image: at the start or the end of
// one of the section's copies (what a stale pointer of an earlier copy looks
// like), keeping every other pointer.
enum class spot { a_start, a_end, b_start, b_end };
step point_last(bool cf, spot where) {
    return {"point last-line pointer",
            [=](cfg_handle *h, mervane_test::mismatches &) {
                cfg_header *hdr = h->header;
                char *a = cf ? hdr->cf_copy_a : hdr->pf_copy_a;
                char *b = cf ? hdr->cf_copy_b : hdr->pf_copy_b;
                const size_t size = cf ? CFG_CF_SIZE : CFG_PF_SIZE;
                char *p = where == spot::a_start   ? a
                          : where == spot::a_end   ? a + size - 1
                          : where == spot::b_start ? b
                                                   : b + size - 1;
                (cf ? h->cf_last : h->pf_last) = p;
            },
            {},
            {},
            true};
}
step expect_offsets(std::optional<ptrdiff_t> cf_last, std::optional<ptrdiff_t> pf_last) {
    return {"offsets", [](cfg_handle *, mervane_test::mismatches &) {}, cf_last, pf_last};
}

class PointerTest : public StoreTest {};

TEST_F(PointerTest, EveryPointerStaysInsideTheCurrentCopyOfItsSection) {
    constexpr ptrdiff_t cf_end = CFG_CF_SIZE - 1, pf_end = CFG_PF_SIZE - 1;
    struct Case {
        mervane_test::source_site at;
        const char *what;
        std::vector<step> steps;
    };
    // clang-format off
    const Case cases[] = {
        {MERVANE_HERE, "P section: declare, commit, put, get, commit, unlock, write lock",
         {lock(CFG_LOCK_WRITE), declare("l.v.w", CFG_SECTION_P), commit(), put(CFG_SECTION_P, "l.w", "x"),
          get(CFG_SECTION_P, "l.w"), expect_offsets(std::nullopt, 0), commit(),
          expect_offsets(std::nullopt, 0), unlock(), lock(CFG_LOCK_WRITE),
          expect_offsets(std::nullopt, 0)}},
        {MERVANE_HERE, "C section: the same sequence",
         {lock(CFG_LOCK_WRITE), declare("l.v.w", CFG_SECTION_C), commit(),
          put(CFG_SECTION_C, "l", "x y"), get(CFG_SECTION_C, "l.set1.w"),
          expect_offsets(0, std::nullopt), commit(), expect_offsets(0, std::nullopt), unlock(),
          lock(CFG_LOCK_WRITE), expect_offsets(0, std::nullopt)}},
        {MERVANE_HERE, "C pointer at each copy's start and last byte, through prepare and load",
         {lock(CFG_LOCK_WRITE), point_last(true, spot::b_start), commit(), expect_offsets(0, {}),
          point_last(true, spot::a_end), commit(), expect_offsets(cf_end, {}), unlock(),
          lock(CFG_LOCK_READ), expect_offsets(cf_end, {}), point_last(true, spot::b_end),
          lock(CFG_LOCK_WRITE), expect_offsets(cf_end, {}), point_last(true, spot::a_start),
          commit(), expect_offsets(0, {}), unlock(), lock(CFG_LOCK_READ),
          expect_offsets(0, {})}},
        {MERVANE_HERE, "P pointer at each copy's start and last byte, through prepare and load",
         {lock(CFG_LOCK_WRITE), point_last(false, spot::b_start), commit(), expect_offsets({}, 0),
          point_last(false, spot::b_end), commit(), expect_offsets({}, pf_end), unlock(),
          lock(CFG_LOCK_READ), expect_offsets({}, pf_end), point_last(false, spot::a_start),
          lock(CFG_LOCK_WRITE), expect_offsets({}, 0), point_last(false, spot::a_end), commit(),
          expect_offsets({}, pf_end), unlock(), lock(CFG_LOCK_WRITE),
          expect_offsets({}, pf_end)}},
        {MERVANE_HERE, "pointers past the image or before it become null",
         {lock(CFG_LOCK_WRITE),
          {"point outside", [](cfg_handle *h, mervane_test::mismatches &) {
               h->pf_last = h->image + CFG_IMAGE_SIZE;
               h->cf_last = h->image; // the parser text, not a C copy
           },
           {}, {}, true},
          commit(), expect_offsets(-1, -1)}},
    };
    // clang-format on
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        mervane_test::write_file(store, "");
        cfg_handle *h = open_handle();
        m.ne("h", h, nullptr);
        if (m.failed())
            return m.result();
        int n = 0;
        for (const step &s : c.steps) {
            const std::string name = std::to_string(++n) + ": " + s.name;
            mervane_test::mismatches run;
            s.run(h, run);
            m.also(name, run.result());
            if (!s.places_pointer)
                m.also(name, all_inside(h));
            if (s.cf_last) {
                m.eq("offset_or_null(h->cf_last, h->header->cf_current)",
                     offset_or_null(h->cf_last, h->header->cf_current), *s.cf_last)
                    .because(::testing::Message() << name);
            }
            if (s.pf_last) {
                m.eq("offset_or_null(h->pf_last, h->header->pf_current)",
                     offset_or_null(h->pf_last, h->header->pf_current), *s.pf_last)
                    .because(::testing::Message() << name);
            }
        }
        cfg_unlock(h);
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

// Another process's commit moves the selected copy: a load of this handle
// takes its pointers along.
TEST_F(PointerTest, ALoadAfterAnotherCommitMovesThePointersToTheSelectedCopy) {
    cfg_handle *h = open_handle();
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    ASSERT_EQ(cfg_update_parser_config(h, "t.a", CFG_SECTION_C), 1);
    ASSERT_EQ(cfg_commit(h), 1);
    ASSERT_EQ(cfg_put_cstring(h, "t", "v", 1), 1);
    ASSERT_EQ(cfg_commit(h), 1);
    cfg_unlock(h);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    char buf[16];
    ASSERT_EQ(cfg_get_cstring(h, "t.set1.a", buf, sizeof buf), 1);
    const char *was = h->header->cf_current;
    ASSERT_EQ(h->cf_last, was);
    cfg_unlock(h);
    for (int round = 0; round < 2; ++round) {
        cfg_handle *other = open_handle();
        ASSERT_EQ(cfg_lock(other, CFG_LOCK_WRITE), 1);
        ASSERT_EQ(cfg_put_cstring(other, "t", "w", 1), 1);
        ASSERT_EQ(cfg_commit(other), 1);
        cfg_unlock(other);
        ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
        expect_all_inside(h, "after the load");
        EXPECT_EQ(h->cf_last, h->header->cf_current);
        EXPECT_NE(h->header->cf_current, round == 0 ? was : nullptr);
        cfg_unlock(h);
    }
}

} // namespace
} // namespace core_test
