// The image kept across locks: a lock of a store unchanged since the
// handle's last load or commit reads only the header, and leaves the handle
// exactly as a load from the medium leaves it; a store changed by anyone
// else is read again.
#include "core_fixture.h"
#include "codec/cfg_format.h"
#include "codec/cfg_scoped_fd.h"
#include "provider/cfg_provider.h"
#include "codec/cfg_schema_text.h"
#include "schema/cfg_schema.h"
#include "image/cfg_handle_state.h"

#include <algorithm>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace core_test {
namespace {

using mervane_test::read_file;
using mervane_test::write_file;

// The local provider, counting the bytes read; with `forgetful` every
// identity differs from the one before, so no load can keep the image.
struct medium_counter {
    size_t reads = 0, bytes = 0;
    bool forgetful = false;
    long identities = 0;
};
medium_counter counter;
cfg_io_provider counting;

ssize_t counting_read(cfg_handle *h, void *buf, size_t n) {
    const ssize_t got = _cfg_local_def.read(h, buf, n);
    ++counter.reads;
    if (got > 0)
        counter.bytes += static_cast<size_t>(got);
    return got;
}
int counting_identity(cfg_handle *h, cfg_medium_id *id) {
    const int r = _cfg_local_def.identity(h, id);
    if (counter.forgetful)
        id->ino = static_cast<ino_t>(++counter.identities);
    return r;
}

// What a caller and the library can see of a handle after a step.
struct seen {
    bool cf_b = false, pf_b = false;
    ptrdiff_t cf_cursor = 0, pf_cursor = 0, cf_last = 0, pf_last = 0;
    uint32_t magic = 0, state = 0;
    int32_t seq_a = 0, seq_b = 0, cf_used = 0, pf_used = 0, parser_len = 0, parser_size = 0;
    int32_t total = 0;
    std::string parser, cf, pf;
    std::vector<int> tables; // field counts of the probed tags
    bool operator==(const seen &) const = default;
};

ptrdiff_t off(const char *p, const char *base) { return p == nullptr ? -1 : p - base; }

seen look(cfg_handle *h) {
    seen s;
    const cfg_header *hdr = h->header;
    s.cf_b = hdr->cf_current == hdr->cf_copy_b;
    s.pf_b = hdr->pf_current == hdr->pf_copy_b;
    s.cf_cursor = off(h->cf_cursor, hdr->cf_current);
    s.pf_cursor = off(h->pf_cursor, hdr->pf_current);
    s.cf_last = off(h->cf_last, hdr->cf_current);
    s.pf_last = off(h->pf_last, hdr->pf_current);
    s.magic = hdr->magic;
    s.state = hdr->state;
    s.seq_a = hdr->seq_a;
    s.seq_b = hdr->seq_b;
    s.cf_used = hdr->cf_used;
    s.pf_used = hdr->pf_used;
    s.parser_len = hdr->parser_len;
    s.parser_size = hdr->parser_size;
    s.total = hdr->total;
    // The commit time is left out: the two runs may lie in different seconds.
    s.parser.assign(h->image + CFG_IMG_PARSER, CFG_PARSER_SIZE);
    s.cf.assign(hdr->cf_current, static_cast<size_t>(std::max(hdr->cf_used, 0)));
    s.pf.assign(hdr->pf_current, static_cast<size_t>(std::max(hdr->pf_used, 0)));
    for (const char *tag : {"t", "u", "w"})
        s.tables.push_back(cfg_get_num_flds(cfg_schema().chead, tag));
    s.tables.push_back(cfg_get_num_flds(cfg_schema().phead, "p"));
    return s;
}

using action = std::function<void(cfg_handle *)>;
// A step of a sequence: a call, adding what went wrong.
using step = std::function<void(cfg_handle *, mervane_test::mismatches &)>;
step lock_r = [](cfg_handle *h, mervane_test::mismatches &m) {
    m.eq("read lock", cfg_lock(h, CFG_LOCK_READ), 1);
};
step lock_w = [](cfg_handle *h, mervane_test::mismatches &m) {
    m.eq("write lock", cfg_lock(h, CFG_LOCK_WRITE), 1);
};
step unlock = [](cfg_handle *h, mervane_test::mismatches &) { cfg_unlock(h); };
step commit = [](cfg_handle *h, mervane_test::mismatches &m) { m.eq("commit", cfg_commit(h), 1); };
step put_c(const char *key, const char *value) {
    return [=](cfg_handle *h, mervane_test::mismatches &m) {
        m.eq(std::string("put of ") + key,
             cfg_put_cstring(h, key, value, static_cast<int>(strlen(value))), 1);
    };
}
step put_p(const char *key, const char *value) {
    return [=](cfg_handle *h, mervane_test::mismatches &m) {
        m.eq(std::string("put of ") + key,
             cfg_put_pstring(h, key, value, static_cast<int>(strlen(value))), 1);
    };
}
step delete_c(const char *key) {
    return [=](cfg_handle *h, mervane_test::mismatches &m) {
        m.eq(std::string("delete of ") + key, cfg_put_cstring(h, key, nullptr, 0), 1);
    };
}
step get_c(const char *key) {
    return [=](cfg_handle *h, mervane_test::mismatches &) {
        char buf[64];
        cfg_get_cstring(h, key, buf, sizeof buf);
    };
}
step get_p(const char *key) {
    return [=](cfg_handle *h, mervane_test::mismatches &) {
        char buf[64];
        cfg_get_pstring(h, key, buf, sizeof buf);
    };
}
step declare(const char *spec) {
    return [=](cfg_handle *h, mervane_test::mismatches &m) {
        m.eq(std::string("declaration of ") + spec,
             cfg_update_parser_config(h, spec, CFG_SECTION_C), 1);
    };
}

class KeptImageTest : public StoreTest {
  protected:
    void SetUp() override {
        cfg_handle *h = open_handle();
        counting = _cfg_local_def;
        counting.read = counting_read;
        counting.identity = counting_identity;
        counter = {};
        _io_providers = &counting;
        ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
        ASSERT_EQ(cfg_update_parser_config(h, "t.a.b", CFG_SECTION_C), 1);
        ASSERT_EQ(cfg_update_parser_config(h, "p.x.y", CFG_SECTION_P), 1);
        ASSERT_EQ(cfg_commit(h), 1);
        ASSERT_EQ(cfg_put_cstring(h, "t", "one two", 7), 1);
        ASSERT_EQ(cfg_put_cstring(h, "t", "three four", 10), 1);
        ASSERT_EQ(cfg_put_pstring(h, "p", "five six", 8), 1);
        ASSERT_EQ(cfg_commit(h), 1);
        cfg_unlock(h);
    }
    void TearDown() override {
        StoreTest::TearDown();
        _io_providers = &_cfg_local_def;
    }
};

// The same calls on a handle that keeps its image and on one that loads from
// the medium at every lock end the same, step by step.
TEST_F(KeptImageTest, KeptImageEndsExactlyAsALoad) {
    struct Case {
        mervane_test::source_site at;
        const char *what;
        std::vector<step> steps;
    };
    // clang-format off
    const Case cases[] = {
        {MERVANE_HERE, "read locks with lookups",
         {lock_r, get_c("t.set2.b"), get_p("p.y"), unlock, lock_r, get_c("t.set1"), unlock, lock_r}},
        {MERVANE_HERE, "puts dropped by an unlock",
         {lock_w, put_c("t", "x y"), put_c("t.set1.a", "changed"), put_p("p.x", "px"), unlock,
          lock_r, get_c("t.set3"), unlock, lock_w}},
        {MERVANE_HERE, "a deleted line dropped by an unlock, under the write lock again",
         {lock_w, delete_c("t.set1"), unlock, lock_w, get_c("t.set2.a"), unlock, lock_w,
          delete_c("t.set2"), put_c("t", "same len"), unlock, lock_w}},
        {MERVANE_HERE, "a declaration dropped by an unlock",
         {lock_w, declare("u.f"), declare("w.g.h"), unlock, lock_w, get_c("t.set1.a"), unlock,
          lock_r}},
        {MERVANE_HERE, "a declaration dropped by a lookup's reload",
         {lock_w, declare("u.f"), get_c("t.set1.a"), put_c("t", "after reload"), unlock, lock_r}},
        {MERVANE_HERE, "commits, then changes dropped",
         {lock_w, put_c("t", "c1 c1"), commit, put_c("t.set1.b", "lost"), unlock, lock_r,
          get_c("t.set3.a"), unlock, lock_w, put_p("p", "q r"), commit, commit, unlock, lock_w,
          put_c("t", "lost too"), unlock, lock_r}},
        {MERVANE_HERE, "a write lock taken down to a read lock",
         {lock_w, put_c("t", "kept"), lock_r, get_c("t.set3.a"), unlock, lock_r, unlock, lock_w}},
        {MERVANE_HERE, "the hint continues from the cursor across locks",
         {lock_r, [](cfg_handle *h, mervane_test::mismatches &) { cfg_hint(h, CFG_HINT_CONTINUE); }, get_c("t.set1.a"),
          unlock, lock_r, get_c("t.set1.a"), unlock, lock_r}},
    };
    // clang-format on
    const std::string initial = read_file(store);
    // The schema tables belong to the process: the two handles run one
    // after the other, each from the same store.
    auto run = [&](const std::vector<step> &steps, bool forgetful, mervane_test::mismatches &m) {
        write_file(store, initial);
        ::usleep(20000); // past the tick of that write: a load is remembered
        counter.forgetful = forgetful;
        cfg_handle *h = open_handle();
        std::vector<seen> out;
        for (const step &s : steps) {
            mervane_test::mismatches did;
            s(h, did);
            m.also(std::string(forgetful ? "loading" : "kept") + ", step " +
                       std::to_string(out.size() + 1),
                   did.result());
            out.push_back(look(h));
        }
        cfg_unlock(h);
        counter.forgetful = false;
        return out;
    };
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        const std::vector<seen> kept = run(c.steps, false, m);
        const std::vector<seen> loads = run(c.steps, true, m);
        m.eq("kept.size()", kept.size(), loads.size());
        if (m.failed())
            return m.result();
        for (size_t i = 0; i < kept.size(); ++i) {
            mervane_test::mismatches step;
            const seen &k = kept[i], &l = loads[i];
            step.that("k == l", k == l);
            step.eq("k.cf", k.cf, l.cf);
            step.eq("k.pf", k.pf, l.pf);
            step.eq("k.cf_last", k.cf_last, l.cf_last);
            step.eq("k.pf_last", k.pf_last, l.pf_last);
            step.eq("k.cf_cursor", k.cf_cursor, l.cf_cursor);
            step.eq("k.tables", k.tables, l.tables);
            step.eq("k.parser_len", k.parser_len, l.parser_len);
            step.eq("k.cf_b", k.cf_b, l.cf_b);
            m.also("step " + std::to_string(i + 1), step.result());
        }
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

// The schema tables belong to the process: a lock builds them from its own
// handle's text again whenever anything built them since, whether another
// handle declared a tag or loaded another text.
TEST_F(KeptImageTest, LockRebuildsTablesThatAnotherHandleChanged) {
    cfg_handle *a = open_handle();
    cfg_handle *b = open_handle();
    struct Case {
        mervane_test::source_site at;
        const char *what;
        action on_b;
    };
    const Case cases[] = {
        {MERVANE_HERE, "a declaration of the other handle, held",
         [](cfg_handle *x) {
             ASSERT_EQ(cfg_lock(x, CFG_LOCK_WRITE), 1);
             ASSERT_EQ(cfg_update_parser_config(x, "u.f.g", CFG_SECTION_C), 1);
         }},
        {MERVANE_HERE, "a declaration of the other handle, dropped by its unlock",
         [](cfg_handle *x) {
             ASSERT_EQ(cfg_lock(x, CFG_LOCK_WRITE), 1);
             ASSERT_EQ(cfg_update_parser_config(x, "w.f", CFG_SECTION_C), 1);
             cfg_unlock(x);
         }},
    };
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        m.eq("cfg_lock(a, CFG_LOCK_READ)", cfg_lock(a, CFG_LOCK_READ), 1);
        if (m.failed())
            return m.result();
        m.eq("cfg_get_num_flds(chead, \"t\")", cfg_get_num_flds(cfg_schema().chead, "t"), 2);
        m.eq("cfg_get_num_flds(chead, \"u\") + cfg_get_num_flds(chead, \"w\")",
             cfg_get_num_flds(cfg_schema().chead, "u") + cfg_get_num_flds(cfg_schema().chead, "w"),
             0);
        c.on_b(b);
        m.gt("cfg_get_num_flds(chead, \"u\") + cfg_get_num_flds(chead, \"w\")",
             cfg_get_num_flds(cfg_schema().chead, "u") + cfg_get_num_flds(cfg_schema().chead, "w"),
             0);
        cfg_unlock(a);
        m.eq("cfg_lock(a, CFG_LOCK_READ)", cfg_lock(a, CFG_LOCK_READ), 1);
        if (m.failed())
            return m.result();
        m.eq("cfg_get_num_flds(chead, \"t\")", cfg_get_num_flds(cfg_schema().chead, "t"), 2);
        m.eq("cfg_get_num_flds(chead, \"u\") + cfg_get_num_flds(chead, \"w\")",
             cfg_get_num_flds(cfg_schema().chead, "u") + cfg_get_num_flds(cfg_schema().chead, "w"),
             0);
        m.eq("cfg_get_num_flds(phead, \"p\")", cfg_get_num_flds(cfg_schema().phead, "p"), 2);
        cfg_unlock(a);
        cfg_unlock(b);
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

// A lock of an unchanged store reads its header and nothing else, under
// either lock and after the handle's own commit; a store another handle
// committed meanwhile is read, but only its used bytes.
TEST_F(KeptImageTest, UnchangedStoreReadsOnlyItsHeader) {
    cfg_handle *h = open_handle();
    ::usleep(20000); // past the tick of the set-up's commit
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    cfg_unlock(h);
    struct Case {
        mervane_test::source_site at;
        const char *what;
        action before; // run on the handle before its lock
        int mode;
        bool reads_all;
    };
    const Case cases[] = {
        {MERVANE_HERE, "read lock", [](cfg_handle *) {}, CFG_LOCK_READ, false},
        {MERVANE_HERE, "write lock", [](cfg_handle *) {}, CFG_LOCK_WRITE, false},
        {MERVANE_HERE, "after its own commit",
         [](cfg_handle *x) {
             ASSERT_EQ(cfg_lock(x, CFG_LOCK_WRITE), 1);
             ASSERT_EQ(cfg_put_cstring(x, "t", "own commit", 10), 1);
             ASSERT_EQ(cfg_commit(x), 1);
             cfg_unlock(x);
         },
         CFG_LOCK_READ, false},
        {MERVANE_HERE, "after another handle's commit",
         [this](cfg_handle *) {
             cfg_handle *o = open_handle();
             ASSERT_EQ(cfg_lock(o, CFG_LOCK_WRITE), 1);
             ASSERT_EQ(cfg_put_cstring(o, "t", "other commit", 12), 1);
             ASSERT_EQ(cfg_commit(o), 1);
             cfg_unlock(o);
         },
         CFG_LOCK_READ, true},
    };
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        c.before(h);
        // Past the tick of the last change, so that the load is remembered.
        ::usleep(20000);
        counter.reads = counter.bytes = 0;
        m.eq("cfg_lock(h, c.mode)", cfg_lock(h, c.mode), 1);
        if (m.failed())
            return m.result();
        if (c.reads_all) {
            // The header, the parser text (at least a header's length of
            // it) and the used bytes of both selected copies: far less than
            // the image.
            const size_t used = CFG_HEADER_SIZE +
                                std::max<size_t>(CFG_HEADER_SIZE, h->header->parser_len) +
                                static_cast<size_t>(h->header->cf_used + h->header->pf_used);
            m.eq("counter.bytes", counter.bytes, used);
        } else if (c.mode == CFG_LOCK_WRITE) {
            // The header, and at most the P copy B that the next commit
            // writes whole, once, when it becomes the working copy.
            m.le("counter.reads", counter.reads, 2u);
            m.le("counter.bytes", counter.bytes, CFG_HEADER_SIZE + CFG_PF_SIZE);
        } else {
            m.eq("counter.reads", counter.reads, 1u);
            m.eq("counter.bytes", counter.bytes, CFG_HEADER_SIZE);
        }
        cfg_unlock(h);
        // The next lock keeps what this one loaded.
        ::usleep(20000);
        counter.reads = counter.bytes = 0;
        m.eq("cfg_lock(h, CFG_LOCK_READ)", cfg_lock(h, CFG_LOCK_READ), 1);
        if (m.failed())
            return m.result();
        m.eq("counter.bytes", counter.bytes, CFG_HEADER_SIZE);
        cfg_unlock(h);
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

// Whatever an outside writer does to the file (no lock, no commit), the
// next lock sees it: a header of its own, the same header over other
// entries of the same length, a file cut short, all at once after a load.
TEST_F(KeptImageTest, OutsideWritersChangeIsAlwaysSeen) {
    const std::string before = read_file(store);
    struct Case {
        mervane_test::source_site at;
        const char *what;
        std::function<std::string(std::string)> change;
        bool wait_a_tick; // the write comes in a later tick than the load
    };
    auto other_entry = [](std::string bytes) {
        const size_t at = bytes.find("one two");
        bytes.replace(at, 7, "ONE TWO");
        return bytes;
    };
    auto other_header = [](std::string bytes) {
        // seq_b from 2 to 4: copy B, of the first commit, is selected.
        return bytes.replace(CFG_HEADER_SIZE - 1, 1, 1, '\x04');
    };
    auto cut_short = [](std::string bytes) { return bytes.substr(0, bytes.find("one two") + 3); };
    const Case cases[] = {
        {MERVANE_HERE, "same header, other entry, same tick", other_entry, false},
        {MERVANE_HERE, "same header, other entry, later tick", other_entry, true},
        {MERVANE_HERE, "another header", other_header, false},
        {MERVANE_HERE, "cut short", cut_short, false},
    };
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        write_file(store, before);
        if (c.wait_a_tick)
            ::usleep(20000);
        cfg_handle *h = open_handle();
        m.eq("cfg_lock(h, CFG_LOCK_READ)", cfg_lock(h, CFG_LOCK_READ), 1);
        if (m.failed())
            return m.result();
        const std::vector<std::string> lines = cf_lines(h);
        cfg_unlock(h);
        if (c.wait_a_tick)
            ::usleep(20000);
        // Written in place, as cp does over an existing file.
        const std::string after = c.change(before);
        {
            scoped_fd fd(::open(store.c_str(), O_WRONLY | O_TRUNC));
            m.eq("::write(fd.get(), after.data(), after.size())",
                 ::write(fd.get(), after.data(), after.size()), static_cast<ssize_t>(after.size()));
            if (m.failed())
                return m.result();
        }
        m.eq("cfg_lock(h, CFG_LOCK_READ)", cfg_lock(h, CFG_LOCK_READ), 1);
        if (m.failed())
            return m.result();
        cfg_handle *fresh = open_handle();
        m.eq("cfg_lock(fresh, CFG_LOCK_READ)", cfg_lock(fresh, CFG_LOCK_READ), 1);
        if (m.failed())
            return m.result();
        m.eq("cf_lines(h)", cf_lines(h), cf_lines(fresh));
        m.eq("pf_lines(h)", pf_lines(h), pf_lines(fresh));
        m.eq("h->header->seq_b", h->header->seq_b, fresh->header->seq_b);
        m.ne("cf_lines(h)", cf_lines(h), lines);
        cfg_unlock(h);
        cfg_unlock(fresh);
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

// Outside writes in the tick of the load before them, one after the other
// with a lock between each: every lock sees the store as a fresh handle
// does.  Where the file system stamps changes finely (the store's time lies
// past the start of the current clock tick), a load made in that tick is
// kept: the next lock reads only the header.
TEST_F(KeptImageTest, WritesInTheTickOfALoadAreSeenAndFineTimesKeepTheLoad) {
    const std::string before = read_file(store);
    cfg_handle *h = open_handle();
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    cfg_unlock(h);
    const char *const texts[] = {"ONE TWO", "one Two", "oNe two", "one two"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        std::string after = before;
        after.replace(after.find("one two"), 7, text);
        {
            scoped_fd fd(::open(store.c_str(), O_WRONLY));
            ASSERT_EQ(::pwrite(fd.get(), after.data(), after.size(), 0),
                      static_cast<ssize_t>(after.size()));
        }
        ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
        cfg_handle *fresh = open_handle();
        ASSERT_EQ(cfg_lock(fresh, CFG_LOCK_READ), 1);
        EXPECT_EQ(cf_lines(h), cf_lines(fresh));
        EXPECT_EQ(cf_lines(h)[0], std::string("t: ") + text);
        cfg_unlock(fresh);
        cfg_unlock(h);
    }
    struct stat st {};
    timespec now{};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const bool fine = st.st_ctim.tv_sec > now.tv_sec ||
                      (st.st_ctim.tv_sec == now.tv_sec && st.st_ctim.tv_nsec > now.tv_nsec);
    if (!fine)
        GTEST_SKIP() << "no fine file times here (or a tick passed): a load in the tick of the "
                        "last change is read again";
    counter.reads = counter.bytes = 0;
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    EXPECT_EQ(counter.bytes, CFG_HEADER_SIZE);
    cfg_unlock(h);
}

} // namespace
} // namespace core_test
