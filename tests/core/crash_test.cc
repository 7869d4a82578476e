// Crash consistency of the commit: a fault-injecting provider fails, cuts
// short or cuts to nothing the N-th write of a commit; a fresh load must
// then give exactly the last committed state or exactly the new one.
#include "core_fixture.h"
#include "codec/cfg_format.h"
#include "codec/cfg_scoped_fd.h"
#include "provider/cfg_provider.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core_test {
namespace {

enum class fault { fail, cut_short, cut_to_nothing };

// The provider under test: the local provider, with writes that can fail.
struct fault_plan {
    int fail_at = 0; // 1-based write number within the armed commit; 0 = none
    fault kind = fault::fail;
    int writes = 0;
    int fail_seek_at = 0; // 1-based seek number that fails with EINVAL; 0 = none
    int seeks = 0;
    int fail_sync_at = 0; // 1-based flush number that fails with EIO; 0 = none
    int syncs = 0;
    std::vector<std::string> *log = nullptr; // medium operations, when set
    bool later_writes_fail = false;          // every write after the armed one fails
    int later_errno = EIO;                   // with this errno
};
fault_plan plan;
cfg_io_provider faulty;

off_t faulty_seek(cfg_handle *h, off_t offset, int whence) {
    if (plan.log != nullptr)
        plan.log->push_back("seek " + std::to_string(offset) +
                            (whence == SEEK_SET   ? " set"
                             : whence == SEEK_CUR ? " cur"
                                                  : " ?"));
    if (plan.fail_seek_at != 0 && ++plan.seeks == plan.fail_seek_at) {
        errno = EINVAL;
        return -1;
    }
    return _cfg_local_def.seek(h, offset, whence);
}

ssize_t faulty_write(cfg_handle *h, const void *buf, size_t count) {
    if (plan.log != nullptr)
        plan.log->push_back("write " + std::to_string(count));
    if (plan.fail_at != 0 && plan.later_writes_fail && plan.writes >= plan.fail_at) {
        errno = plan.later_errno;
        return -1;
    }
    if (plan.fail_at == 0 || ++plan.writes != plan.fail_at)
        return _cfg_local_def.write(h, buf, count);
    switch (plan.kind) {
    case fault::fail:
        errno = EIO;
        return -1;
    case fault::cut_short:
        return _cfg_local_def.write(h, buf, count / 2);
    case fault::cut_to_nothing:
        return 0;
    }
    return -1;
}

int faulty_sync(cfg_handle *h) {
    if (plan.log != nullptr)
        plan.log->push_back("sync");
    if (plan.fail_sync_at != 0 && ++plan.syncs == plan.fail_sync_at) {
        errno = EIO;
        return -1;
    }
    return _cfg_local_def.sync(h);
}

// One committed state: the parser text, and the lines of both sections.
struct state {
    std::string parser;
    std::vector<std::string> cf, pf;
};

// States of different sizes, so that a count of one state applied to the
// lines of another shows.
state make_state(int i) {
    state s;
    for (int d = 0; d <= i; ++d)
        s.parser += "C:t" + std::to_string(d) + ".f\n";
    for (int l = 0; l < 2 + i; ++l)
        s.cf.push_back("t: state" + std::to_string(i) + " line" + std::to_string(l) +
                       std::string(static_cast<size_t>(i) * 7, 'x'));
    for (int l = 0; l < 1 + (i % 3); ++l)
        s.pf.push_back("p: state" + std::to_string(i) + " " + std::to_string(l));
    return s;
}

// Replaces the handle's working contents with a state.
void apply(cfg_handle *h, const state &s) {
    std::memcpy(h->image, s.parser.data(), s.parser.size());
    h->header->parser_len = h->header->parser_size = static_cast<int32_t>(s.parser.size());
    h->header->cf_used = 0;
    h->header->pf_used = 0;
    for (const std::string &l : s.cf)
        add_cf(h, l);
    for (const std::string &l : s.pf)
        add_pf(h, l);
}

class CrashTest : public StoreTest {
  protected:
    void SetUp() override {
        cfg_handle *h = open_handle(); // runs the start-up
        faulty = _cfg_local_def;
        faulty.write = faulty_write;
        faulty.seek = faulty_seek;
        faulty.sync = faulty_sync;
        _io_providers = &faulty;
        plan = {};
        ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
        apply(h, make_state(0));
        ASSERT_EQ(cfg_commit(h), 1);
        cfg_unlock(h);
    }

    state load_fresh() {
        cfg_handle *h = cfg_open(nullptr);
        EXPECT_NE(h, nullptr);
        state s;
        if (h == nullptr)
            return s;
        EXPECT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
        s.parser.assign(h->image, static_cast<size_t>(h->header->parser_len));
        s.cf = cf_lines(h);
        s.pf = pf_lines(h);
        cfg_close(h);
        return s;
    }

    static ::testing::AssertionResult state_matches(const state &got, const state &want) {
        mervane_test::mismatches m;
        m.eq("parser text", got.parser, want.parser)
            .eq("C lines", got.cf, want.cf)
            .eq("P lines", got.pf, want.pf);
        return m.result();
    }
    void expect_state(const state &got, const state &want,
                      mervane_test::source_site at = mervane_test::source_site::caller()) {
        mervane_test::expect_at(at, "", state_matches(got, want));
    }
};

// The writes of one commit: the changed blocks of the parser text, the cf
// copy and the pf copy, then the header; their number varies, so every
// table below injects its fault at write n for n = 1, 2, ... until a commit
// makes fewer than n writes.
TEST_F(CrashTest, InterruptedCommitLeavesTheLastCommittedState) {
    for (int commits = 1; commits <= 3; ++commits) {
        for (int n = 1;; ++n) {
            bool armed = false;
            for (fault kind : {fault::fail, fault::cut_short, fault::cut_to_nothing}) {
                SCOPED_TRACE(testing::Message() << "commit " << commits << " of one lock, write "
                                                << n << ", fault " << static_cast<int>(kind));
                // Start every round from state 0 on the medium.
                {
                    cfg_handle *h = cfg_open(nullptr);
                    ASSERT_NE(h, nullptr);
                    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
                    apply(h, make_state(0));
                    ASSERT_EQ(cfg_commit(h), 1);
                    cfg_close(h);
                }
                cfg_handle *h = cfg_open(nullptr);
                ASSERT_NE(h, nullptr);
                ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
                header_words before = read_header_words(store);
                for (int c = 1; c < commits; ++c) {
                    apply(h, make_state(c));
                    ASSERT_EQ(cfg_commit(h), 1);
                    header_words w = read_header_words(store);
                    const uint32_t top = std::max(w[W_SEQ_A], w[W_SEQ_B]);
                    EXPECT_EQ(top, std::max(before[W_SEQ_A], before[W_SEQ_B]) + 1);
                    before = w;
                }
                apply(h, make_state(commits));
                plan = {n, kind, 0};
                const int result = cfg_commit(h);
                armed = plan.writes >= n;
                plan = {};
                // A write that comes back short is completed at once: that
                // commit succeeds.  Every other fault fails it.
                const bool completed = !armed || kind == fault::cut_short;
                EXPECT_EQ(result, completed ? 1 : 0);
                if (!completed) {
                    expect_state(load_fresh(), make_state(commits - 1));
                    // The failed commit kept its working copy: a retry commits it.
                    ASSERT_EQ(cfg_commit(h), 1);
                }
                header_words w = read_header_words(store);
                EXPECT_EQ(std::max(w[W_SEQ_A], w[W_SEQ_B]),
                          std::max(before[W_SEQ_A], before[W_SEQ_B]) + 1);
                expect_state(load_fresh(), make_state(commits));
                cfg_close(h);
            }
            if (!armed)
                break;
        }
    }
}

// A declaration and the entries put after it under the same lock go into
// one commit: a crash at any of its writes leaves neither or both.
TEST_F(CrashTest, InterruptedCommitOfADeclarationAndItsEntriesLeavesNeitherOrBoth) {
    const state old_state = make_state(0);
    state new_state = old_state;
    new_state.parser += "C:fresh.a.b\n";
    new_state.cf.push_back("fresh: v1 v2");
    new_state.cf.push_back("fresh: w1 - ");
    for (int n = 1;; ++n) {
        bool armed = false;
        for (fault kind : {fault::fail, fault::cut_to_nothing}) {
            SCOPED_TRACE(testing::Message()
                         << "write " << n << ", fault " << static_cast<int>(kind));
            {
                cfg_handle *h = cfg_open(nullptr);
                ASSERT_NE(h, nullptr);
                ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
                apply(h, old_state);
                ASSERT_EQ(cfg_commit(h), 1);
                cfg_close(h);
            }
            cfg_handle *h = cfg_open(nullptr);
            ASSERT_NE(h, nullptr);
            ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
            ASSERT_EQ(cfg_update_parser_config(h, "fresh.a.b", CFG_SECTION_C), 1);
            ASSERT_EQ(cfg_put_cstring(h, "fresh", "v1 v2", 5), 1);
            ASSERT_EQ(cfg_put_cstring(h, "fresh", "w1", 2), 1);
            plan = {n, kind, 0};
            const int result = cfg_commit(h);
            armed = plan.writes >= n;
            plan = {};
            EXPECT_EQ(result, armed ? 0 : 1);
            expect_state(load_fresh(), armed ? old_state : new_state);
            if (armed) {
                // The handle kept the declaration and the entries: a retry stores both.
                ASSERT_EQ(cfg_commit(h), 1);
                expect_state(load_fresh(), new_state);
            }
            cfg_close(h);
        }
        if (!armed)
            break;
    }
}

// A flush that fails: before the header, the commit fails and the old state
// stays; after it, the header is on the medium but not known durable, so the
// commit fails and the handle moves on to the other copy, which a retry
// writes with the next number.
TEST_F(CrashTest, FailedFlushFailsTheCommitAndARetryNeverRewritesTheSelectedCopy) {
    struct Case {
        mervane_test::source_site at;
        const char *what;
        int sync;
        const char *message;
        bool header_reached;
    };
    const Case cases[] = {
        {MERVANE_HERE, "data flush", 1, "cfg_commit: data write failed", false},
        {MERVANE_HERE, "header flush", 2, "cfg_commit: header write failed", true},
    };
    int i = 0;
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        cfg_handle *h = cfg_open(nullptr);
        m.ne("open", h, nullptr);
        if (m.failed())
            return m.result();
        m.eq("write lock", cfg_lock(h, CFG_LOCK_WRITE), 1);
        if (m.failed())
            return m.result();
        const state before = load_fresh();
        const state next = make_state(++i + 3);
        apply(h, next);
        const header_words w0 = read_header_words(store);
        const uint32_t top0 = std::max(w0[W_SEQ_A], w0[W_SEQ_B]);
        std::vector<std::string> ops;
        plan = {};
        plan.fail_sync_at = c.sync;
        plan.log = &ops;
        errno = 0;
        m.eq("commit", cfg_commit(h), 0).eq("errno", errno, EIO);
        m.streq("message", cfg_error(nullptr), c.message);
        plan = {};
        m.eq("last operation", ops.back(), "sync"); // nothing after the failed flush
        m.also("stored after the failure",
               state_matches(load_fresh(), c.header_reached ? next : before));
        const header_words w1 = read_header_words(store);
        m.eq("top sequence number", std::max(w1[W_SEQ_A], w1[W_SEQ_B]),
             top0 + (c.header_reached ? 1 : 0));
        m.eq("retried commit", cfg_commit(h), 1);
        if (m.failed())
            return m.result();
        const header_words w2 = read_header_words(store);
        m.eq("top sequence number after the retry", std::max(w2[W_SEQ_A], w2[W_SEQ_B]),
             top0 + (c.header_reached ? 2 : 1));
        if (c.header_reached) // the retry wrote the other copy
            m.ne("copy A selected after the retry", w2[W_SEQ_A] > w2[W_SEQ_B],
                 w1[W_SEQ_A] > w1[W_SEQ_B]);
        m.also("stored after the retry", state_matches(load_fresh(), next));
        cfg_close(h);
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

// The very first commit of a store: until its header is written the store
// holds no image, and a load finds it empty.
TEST_F(CrashTest, InterruptedFirstCommitOfAnEmptyStoreLeavesItEmpty) {
    for (int n = 1; n <= 4; ++n) { // parser text, cf copy, pf copy, header
        for (fault kind : {fault::fail, fault::cut_short, fault::cut_to_nothing}) {
            SCOPED_TRACE(testing::Message()
                         << "write " << n << ", fault " << static_cast<int>(kind));
            mervane_test::write_file(store, "");
            cfg_handle *h = cfg_open(nullptr);
            ASSERT_NE(h, nullptr);
            ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
            apply(h, make_state(1));
            plan = {n, kind, 0};
            const bool completed = kind == fault::cut_short;
            EXPECT_EQ(cfg_commit(h), completed ? 1 : 0);
            plan = {};
            if (!completed) {
                expect_state(load_fresh(), state{});
                ASSERT_EQ(cfg_commit(h), 1);
            }
            expect_state(load_fresh(), make_state(1));
            EXPECT_EQ(read_header_words(store)[W_SEQ_B], 2u);
            cfg_close(h);
        }
    }
}

TEST_F(CrashTest, FailedDataWriteEndsTheCommitBeforeTheHeaderWithItsErrno) {
    cfg_handle *h = open_handle();
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    apply(h, make_state(1));
    const std::string header_before = mervane_test::read_file(store).substr(0, CFG_HEADER_SIZE);
    plan = {2, fault::fail, 0};
    errno = 0;
    EXPECT_EQ(cfg_commit(h), 0);
    EXPECT_EQ(errno, EIO);
    EXPECT_STREQ(cfg_error(nullptr), "cfg_commit: data write failed");
    EXPECT_EQ(plan.writes, 2); // nothing written after the failed one
    plan = {};
    EXPECT_EQ(mervane_test::read_file(store).substr(0, CFG_HEADER_SIZE), header_before);
}

// A medium that fills up answers a write short and the next one with
// ENOSPC: the commit finishes the short write, so the error it reports is
// the medium's own, with a message, and the store keeps its last state.
TEST_F(CrashTest, FullMediumIsReportedWithItsOwnErrorAndKeepsTheLastState) {
    for (int n = 1; n < 4; ++n) { // the data writes: parser text, cf copy, pf copy
        SCOPED_TRACE(testing::Message() << "medium full at write " << n);
        cfg_handle *h = cfg_open(nullptr);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
        const state before = load_fresh();
        apply(h, make_state(n + 2));
        ASSERT_EQ(cfg_open("x"), nullptr); // a message the failure must replace
        plan = {n, fault::cut_short, 0};
        plan.later_writes_fail = true;
        plan.later_errno = ENOSPC;
        errno = 0;
        EXPECT_EQ(cfg_commit(h), 0);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_STREQ(cfg_error(nullptr), "cfg_commit: data write failed");
        plan = {};
        expect_state(load_fresh(), before);
        // Room again: the same handle commits its working copy.
        ASSERT_EQ(cfg_commit(h), 1);
        expect_state(load_fresh(), make_state(n + 2));
        cfg_close(h);
    }
}

// The same on a real full file system: a small tmpfs mounted in a private
// mount namespace of a child holds the store; a file filling it makes the
// commit's writes run out of room part way.
TEST(FullFileSystem, CommitReportsENOSPCWithAMessageAndKeepsTheLastState) {
    mervane_test::TestRoot root;
    const std::string dir = root.path("/small");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    enum : int { ok = 0, no_namespace = 77 };
    const int status = mervane_test::run_in_child([&]() -> int {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0)
            return no_namespace;
        const std::string store = dir + "/store";
        root.set_location(store);
        auto lines_now = [] {
            cfg_handle *r = cfg_open(nullptr);
            std::vector<std::string> out;
            if (r != nullptr && cfg_lock(r, CFG_LOCK_READ) == 1)
                out = cf_lines(r);
            cfg_close(r);
            return out;
        };
        cfg_handle *h = cfg_open(nullptr);
        if (h == nullptr || cfg_lock(h, CFG_LOCK_WRITE) != 1)
            return 1;
        add_cf(h, "t: first");
        if (cfg_commit(h) != 1)
            return 2;
        // Fill what is left of the file system.
        const std::string filler = dir + "/filler";
        {
            scoped_fd fd(::open(filler.c_str(), O_WRONLY | O_CREAT, 0600));
            const std::string block(4096, 'f');
            while (::write(fd.get(), block.data(), block.size()) > 0) {
            }
        }
        for (int i = 0; i < 200; ++i)
            add_cf(h, "t: line" + std::to_string(i) + " " + std::string(500, 'x'));
        const std::vector<std::string> wanted = cf_lines(h);
        ::cfg_open("x"); // a message the failure must replace
        errno = 0;
        if (cfg_commit(h) != 0)
            return 3;
        if (errno != ENOSPC)
            return 4;
        if (std::string(cfg_error(nullptr)) != "cfg_commit: data write failed")
            return 5;
        if (lines_now() != std::vector<std::string>{"t: first"})
            return 6;
        // Room again: the working copy commits.
        ::unlink(filler.c_str());
        if (cfg_commit(h) != 1)
            return 7;
        cfg_close(h);
        return lines_now() == wanted ? ok : 8;
    });
    if (status == no_namespace)
        GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs root)";
    EXPECT_EQ(status, ok);
}

// Write-locks a new handle whose working copy is copy B (or A): when the
// lock made the other copy the working one, a commit moves it.
cfg_handle *lock_with_working_copy(bool copy_b) {
    cfg_handle *h = cfg_open(nullptr);
    EXPECT_NE(h, nullptr);
    if (h == nullptr)
        return nullptr;
    EXPECT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    if ((h->header->cf_current == h->header->cf_copy_b) != copy_b) {
        EXPECT_EQ(cfg_commit(h), 1);
    }
    EXPECT_EQ(h->header->cf_current == h->header->cf_copy_b, copy_b);
    return h;
}

// The writes of a commit and the seeks that place them: only the blocks
// that differ from the medium, in ascending order, one flush, the header,
// one flush.  Reads (and the seeks before them) are left out.
std::vector<std::string> writes_of(const std::vector<std::string> &ops) {
    std::vector<std::string> out;
    for (size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].rfind("write", 0) == 0) {
            if (i > 0 && ops[i - 1].rfind("seek", 0) == 0)
                out.push_back(ops[i - 1]);
            out.push_back(ops[i]);
        } else if (ops[i] == "sync") {
            out.push_back(ops[i]);
        }
    }
    return out;
}

TEST_F(CrashTest, CommitWritesTheChangedBlocksInAscendingOrderFlushesAndWritesTheHeaderLast) {
    struct Case {
        mervane_test::source_site at;
        const char *what;
        bool copy_b, with_pf;
        std::vector<std::string> writes;
    };
    // C copy A at 0x404C, B at 0x20404C; P copy A at 0x40404C, B at
    // 0x41404C (written whole: here only its first block, up to 0x415000,
    // differs from the medium).
    const std::string cf_a = "seek 16460 set", cf_b = "seek 2113612 set";
    const std::string pf_a = "seek 4210764 set", pf_b = "seek 4276300 set";
    const std::vector<std::string> header = {"sync", "seek 0 set", "write 76", "sync"};
    auto with_header = [&](std::vector<std::string> v) {
        v.insert(v.end(), header.begin(), header.end());
        return v;
    };
    const Case cases[] = {
        {MERVANE_HERE, "copy A with pf", false, true,
         with_header({cf_a, "write 5", pf_a, "write 5"})},
        {MERVANE_HERE, "copy A without pf", false, false, with_header({cf_a, "write 5"})},
        {MERVANE_HERE, "copy B with pf", true, true,
         with_header({cf_b, "write 5", pf_b, "write 4020"})},
        {MERVANE_HERE, "copy B without pf", true, false, with_header({cf_b, "write 5"})},
        {MERVANE_HERE, "parser text changed", false, false,
         with_header({"seek 76 set", "write 4020", cf_a, "write 5"})},
    };
    int i = 0;
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        cfg_handle *h = lock_with_working_copy(c.copy_b);
        m.ne("locked handle", h, nullptr);
        if (m.failed())
            return m.result();
        h->header->cf_used = h->header->pf_used = 0;
        // Lines the medium holds nowhere yet.
        const std::string n = std::to_string(++i);
        add_cf(h, "t: " + n);
        if (c.with_pf)
            add_pf(h, "p: " + n);
        if (std::string(c.what) == "parser text changed") {
            m.eq("schema change", cfg_update_parser_config(h, "x.y", CFG_SECTION_C), 1);
            if (m.failed())
                return m.result();
        }
        std::vector<std::string> ops;
        plan.log = &ops;
        m.eq("commit", cfg_commit(h), 1);
        plan = {};
        m.eq("writes", writes_of(ops), c.writes);
        cfg_close(h);
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

// Whatever the commit leaves out, the medium ends exactly as a commit that
// writes every area whole leaves it: the whole parser text, the used bytes of
// the working C copy, of the working P copy its used bytes (copy A) or all
// of it (copy B), and the header; the other copies untouched.
TEST_F(CrashTest, ChangedBlocksLeaveTheBytesOfAWholeCommit) {
    cfg_handle *h = cfg_open(nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    ASSERT_EQ(cfg_update_parser_config(h, "t.a.b", CFG_SECTION_C), 1);
    ASSERT_EQ(cfg_update_parser_config(h, "p.x", CFG_SECTION_P), 1);
    ASSERT_EQ(cfg_commit(h), 1);
    auto whole_commit_of = [](cfg_handle *w, std::string bytes) {
        const cfg_header *hdr = w->header;
        auto put = [&](size_t at, const char *src, size_t n) {
            if (bytes.size() < at + n)
                bytes.resize(at + n, '\0');
            bytes.replace(at, n, src, n);
        };
        const bool copy_a = hdr->cf_current == hdr->cf_copy_a;
        put(CFG_HEADER_SIZE, w->image, CFG_PARSER_SIZE);
        put(CFG_HEADER_SIZE + (copy_a ? CFG_IMG_CF_A : CFG_IMG_CF_B), hdr->cf_current,
            static_cast<size_t>(hdr->cf_used));
        // P lines only grow here, so past the used bytes of copy B a whole
        // commit writes what the medium held there (a full load read it).
        if (hdr->pf_used != 0) {
            const size_t at = CFG_HEADER_SIZE + (copy_a ? CFG_IMG_PF_A : CFG_IMG_PF_B);
            if (!copy_a && bytes.size() < at + CFG_PF_SIZE)
                bytes.resize(at + CFG_PF_SIZE, '\0');
            put(at, hdr->pf_current, static_cast<size_t>(hdr->pf_used));
        }
        return bytes;
    };
    std::string value = "v";
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // Puts that change a field in place, grow a line, add lines, add a
        // declaration, or change nothing; now and then another handle
        // commits in between, or the lock is taken again.
        switch (round % 6) {
        case 0:
            ASSERT_EQ(cfg_put_cstring(h, "t", "a b", 3), 1);
            break;
        case 1:
            value[0] = static_cast<char>('a' + round % 26);
            ASSERT_EQ(cfg_put_cstring(h, "t.set1.a", value.c_str(), 1), 1);
            break;
        case 2:
            value += "w";
            ASSERT_EQ(cfg_put_cstring(h, "t.set1.b", value.c_str(), static_cast<int>(value.size())),
                      1);
            break;
        case 3:
            ASSERT_EQ(cfg_put_pstring(h, "p", value.c_str(), static_cast<int>(value.size())), 1);
            break;
        case 4: {
            cfg_unlock(h);
            cfg_handle *other = cfg_open(nullptr);
            ASSERT_EQ(cfg_lock(other, CFG_LOCK_WRITE), 1);
            ASSERT_EQ(cfg_put_cstring(other, "t", "o o", 3), 1);
            ASSERT_EQ(cfg_commit(other), 1);
            cfg_close(other);
            ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
            break;
        }
        default:
            if (round % 12 == 5) {
                ASSERT_EQ(cfg_update_parser_config(h, ("u" + std::to_string(round) + ".f").c_str(),
                                                   CFG_SECTION_C),
                          1);
            }
            break;
        }
        const std::string expected = whole_commit_of(h, mervane_test::read_file(store));
        ASSERT_EQ(cfg_commit(h), 1);
        const std::string now = mervane_test::read_file(store);
        ASSERT_EQ(now.size(), expected.size());
        // The header's time word aside, every byte is the whole commit's.
        EXPECT_TRUE(now.compare(CFG_HEADER_SIZE, std::string::npos, expected, CFG_HEADER_SIZE,
                                std::string::npos) == 0);
        const header_words w = read_header_words(store);
        EXPECT_EQ(w[W_CF_USED], static_cast<uint32_t>(h->header->cf_used));
        EXPECT_EQ(w[W_PF_USED], static_cast<uint32_t>(h->header->pf_used));
        EXPECT_EQ(w[W_PARSER_LEN], static_cast<uint32_t>(h->header->parser_len));
    }
    cfg_close(h);
}

TEST_F(CrashTest, FailedSeekEndsTheCommitBeforeTheHeaderWithItsErrno) {
    for (bool copy_b : {false, true}) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << (copy_b ? "copy B" : "copy A") << ", seek " << n);
            cfg_handle *h = lock_with_working_copy(copy_b);
            ASSERT_NE(h, nullptr);
            apply(h, make_state(n));
            const state before = load_fresh();
            const std::string header_before =
                mervane_test::read_file(store).substr(0, CFG_HEADER_SIZE);
            ASSERT_EQ(cfg_open("x"), nullptr); // a message to keep
            std::vector<std::string> ops;
            plan = {};
            plan.fail_seek_at = n;
            plan.log = &ops;
            errno = 0;
            const int result = cfg_commit(h);
            const int error = errno;
            const bool armed = plan.seeks >= n;
            plan = {};
            if (!armed) { // the commit made fewer than n seeks: all were tried
                EXPECT_EQ(result, 1);
                EXPECT_GE(n, 5);
                cfg_close(h);
                break;
            }
            EXPECT_EQ(result, 0);
            EXPECT_EQ(error, EINVAL);
            EXPECT_EQ(ops.back().rfind("seek", 0), 0u); // nothing after the failed seek
            EXPECT_EQ(mervane_test::read_file(store).substr(0, CFG_HEADER_SIZE), header_before);
            expect_state(load_fresh(), before);
            EXPECT_STREQ(cfg_error(nullptr), "cfg_open: non-standard location not supported");
            // The handle is unchanged: a retry commits the new state.
            ASSERT_EQ(cfg_commit(h), 1);
            cfg_close(h);
            expect_state(load_fresh(), make_state(n));
        }
    }
}

// Only a header write that fails or writes nothing fails the commit; one
// that comes back short is completed, since a header left half new would
// pair the new counts with the old sequence numbers.
TEST_F(CrashTest, HeaderWriteFailureIsReportedAndAShortOneIsCompleted) {
    struct Case {
        mervane_test::source_site at;
        const char *what;
        fault kind;
        bool rest_fails;
        int result;
    };
    const Case cases[] = {
        {MERVANE_HERE, "fails", fault::fail, false, 0},
        {MERVANE_HERE, "writes nothing", fault::cut_to_nothing, false, 0},
        {MERVANE_HERE, "cut short, the rest fails", fault::cut_short, true, 0},
        {MERVANE_HERE, "cut short", fault::cut_short, false, 1},
    };
    int i = 0;
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        cfg_handle *h = cfg_open(nullptr);
        m.ne("open", h, nullptr);
        if (m.failed())
            return m.result();
        m.eq("write lock", cfg_lock(h, CFG_LOCK_WRITE), 1);
        if (m.failed())
            return m.result();
        const state before = load_fresh();
        const state next = make_state(++i);
        apply(h, next);
        // A message the failure must replace.
        m.eq("open of another location", cfg_open("x"), nullptr);
        if (m.failed())
            return m.result();
        plan = {4, c.kind, 0}; // the header: after parser text, cf copy, pf copy
        plan.later_writes_fail = c.rest_fails;
        m.eq("commit", cfg_commit(h), c.result);
        plan = {};
        int severity = 0;
        m.streq("message", cfg_error(&severity),
                c.result == 0 ? "cfg_commit: header write failed"
                              : "cfg_open: non-standard location not supported");
        m.eq("severity", severity, 1);
        if (c.result == 0) {
            if (!c.rest_fails) // nothing of the new header reached the medium
                m.also("stored after the failure", state_matches(load_fresh(), before));
            m.eq("retried commit", cfg_commit(h), 1);
            if (m.failed())
                return m.result();
        }
        m.also("stored", state_matches(load_fresh(), next));
        cfg_close(h);
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

} // namespace
} // namespace core_test
