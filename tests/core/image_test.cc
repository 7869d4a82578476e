// Store image: layout, header, load, commit and rewind.
#include "core_fixture.h"
#include "codec/cfg_format.h"
#include "provider/cfg_provider.h"
#include "image/cfg_core.h"
#include "codec/cfg_schema_text.h"
#include "schema/cfg_schema.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace core_test {
namespace {

using mervane_test::file_size;
using mervane_test::read_file;
using mervane_test::write_file;

// Header words of a loadable image; the words not set here, such as the state and the parser
// lengths, stay 0. The casts keep negative numbers as their 32-bit patterns, so tests can store
// sequence numbers like -5 or counts that are out of range. A used count of 5 fits one line such
// as "t: a" with its NUL.
header_words valid_words(int32_t seq_a, int32_t seq_b, int32_t cf_used, int32_t pf_used = 0) {
    header_words w{};
    w[W_MAGIC] = CFG_MAGIC;
    w[W_CF_USED] = static_cast<uint32_t>(cf_used);
    w[W_PF_USED] = static_cast<uint32_t>(pf_used);
    w[W_SEQ_A] = static_cast<uint32_t>(seq_a);
    w[W_SEQ_B] = static_cast<uint32_t>(seq_b);
    return w;
}

class ImageTest : public StoreTest {};

TEST_F(ImageTest, FirstCommitOfEmptyStoreWritesCopyBAndHeaderLast) {
    cfg_handle *h = open_handle();
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    // An empty store gives a header with both sequence numbers at 1. The tie counts copy A as the
    // loaded one, so B is the working copy that the commit will write.
    EXPECT_EQ(h->header->seq_a, 1);
    EXPECT_EQ(h->header->seq_b, 1);
    EXPECT_EQ(h->header->cf_current, h->header->cf_copy_b);
    add_cf(h, "x: a");
    ASSERT_EQ(cfg_commit(h), 1);

    // Copy B starts at 0x20404C: header 0x4C, parser text 0x4000, copy A 0x200000. The file ends
    // after the 5 bytes of "x: a" and its NUL, since no P lines follow.
    EXPECT_EQ(file_size(store), static_cast<off_t>(0x20404C + 5));
    header_words w = read_header_words(store);
    EXPECT_EQ(w[W_MAGIC], CFG_MAGIC);
    EXPECT_EQ(w[W_SEQ_A], 1u);
    // One above copy A's 1, which is what makes the next load select B.
    EXPECT_EQ(w[W_SEQ_B], 2u);
    EXPECT_EQ(w[W_CF_USED], 5u);
    EXPECT_EQ(w[W_PF_USED], 0u);
    EXPECT_EQ(w[W_TOTAL], 5u);
    // The header is written while the lock is held, so the handle's own lock bits go into the
    // file. A load does not take them over from there.
    EXPECT_EQ(w[W_STATE], unsigned{HDR_READ_LOCKED | HDR_WRITE_LOCKED});
    EXPECT_EQ(read_file(store).substr(0x20404C, 5), std::string("x: a\0", 5));

    cfg_handle *r = open_handle();
    // The first handle still holds its write lock. A second handle of the same process gets its
    // read lock all the same and sees what was committed.
    ASSERT_EQ(cfg_lock(r, CFG_LOCK_READ), 1);
    EXPECT_EQ(r->header->cf_current, r->header->cf_copy_b);
    EXPECT_EQ(cf_lines(r), std::vector<std::string>{"x: a"});
}

TEST_F(ImageTest, UnreadableImagesFailTheLoadAndGiveAFreshHeader) {
    struct Case {
        mervane_test::source_site at;
        const char *what;
        std::string bytes;
    };
    // The line is in copy B, which 1/2 selects, so this image would load if its magic were right.
    // Zeroing the first four bytes leaves the magic as the sole reason for the refusal.
    std::string wrong_magic = build_image({valid_words(1, 2, 5), "", "", area({"t: a"})});
    std::memset(wrong_magic.data(), 0, 4);
    // The first four images are too short, the last two have full-length areas but no valid magic.
    const Case cases[] = {
        {MERVANE_HERE, "empty file", ""},
        {MERVANE_HERE, "header of 40 bytes", build_image({valid_words(1, 2, 5)}).substr(0, 40)},
        {MERVANE_HERE, "header only", build_image({valid_words(1, 2, 5)}).substr(0, 76)},
        // A parser text read needs as many bytes as a header, not a whole area.
        {MERVANE_HERE, "parser text of 75 bytes",
         build_image({valid_words(1, 2, 5)}).substr(0, 76 + 75)},
        {MERVANE_HERE, "all zero bytes", std::string(CFG_STORE_SIZE, '\0')},
        {MERVANE_HERE, "another magic", wrong_magic},
    };
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        write_file(store, c.bytes);
        cfg_handle *h = open_handle();
        // cfg_read takes the address of a handle pointer, so it gets a copy and h keeps its value.
        cfg_handle *hp = h;
        // 0 means that no valid image was found. A damaged header gives -1 instead, and the two
        // must not be mixed up: the first may be treated as an empty store.
        m.eq("cfg_read(&hp)", cfg_read(&hp), 0);
        m.ne("h->header", h->header, nullptr);
        if (m.failed())
            return m.result();
        // The copy pointers are set from fixed offsets into the handle's image even when nothing
        // could be loaded, so a caller can build a new image in place.
        m.eq("h->header->cf_copy_a", h->header->cf_copy_a, h->image + CFG_IMG_CF_A);
        m.eq("h->header->cf_copy_b", h->header->cf_copy_b, h->image + CFG_IMG_CF_B);
        m.eq("h->header->pf_copy_a", h->header->pf_copy_a, h->image + CFG_IMG_PF_A);
        m.eq("h->header->pf_copy_b", h->header->pf_copy_b, h->image + CFG_IMG_PF_B);

        cfg_handle *l = open_handle();
        // The lock turns the missing image into a usable empty one: it succeeds, with a current
        // magic, sequence numbers 1/1 and no bytes used.
        m.eq("cfg_lock(l, CFG_LOCK_READ)", cfg_lock(l, CFG_LOCK_READ), 1);
        if (m.failed())
            return m.result();
        m.eq("l->header->magic", l->header->magic, CFG_MAGIC);
        m.eq("l->header->seq_a", l->header->seq_a, 1);
        m.eq("l->header->seq_b", l->header->seq_b, 1);
        m.eq("l->header->cf_used", l->header->cf_used, 0);
        m.eq("l->header->pf_used", l->header->pf_used, 0);
        m.eq("l->header->parser_len", l->header->parser_len, 0);
        m.that("cf_lines(l).empty()", cf_lines(l).empty());
        cfg_unlock(l);
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

// A valid magic with a count that cannot be right is a damaged header, not
// an empty store: every load and lock fails with EIO and a message naming
// the count, and nothing is written, whatever is tried afterwards.
TEST_F(ImageTest, DamagedCountsFailEveryLoadAndLockAndChangeNothing) {
    struct Case {
        mervane_test::source_site at;
        const char *what;
        uint32_t magic;
        int32_t parser_len, cf_used, pf_used;
        const char *message;
    };
    // The areas hold 0x200000 bytes of C lines, 0x10000 of P lines and 0x4000 of parser text, and
    // each positive count is one more than that. The negative ones must fail as well and not pass
    // as small numbers in a signed comparison with the limit.
    const Case cases[] = {
        {MERVANE_HERE, "cf_used past its area", CFG_MAGIC, 0, 0x200001, 0,
         "cfg_read: bad header - cf_used out of range"},
        {MERVANE_HERE, "negative cf_used", CFG_MAGIC, 0, -1, 0,
         "cfg_read: bad header - cf_used out of range"},
        {MERVANE_HERE, "pf_used past its area", CFG_MAGIC, 0, 0, 0x10001,
         "cfg_read: bad header - pf_used out of range"},
        {MERVANE_HERE, "negative pf_used", CFG_MAGIC, 0, 5, -7,
         "cfg_read: bad header - pf_used out of range"},
        {MERVANE_HERE, "parser_len past its area", CFG_MAGIC, 0x4001, 5, 0,
         "cfg_read: bad header - parser_len out of range"},
        {MERVANE_HERE, "negative parser_len", CFG_MAGIC, -1, 0, 0,
         "cfg_read: bad header - parser_len out of range"},
        // The older format's cf copy is smaller: a count that fits the
        // current one lies past it.
        {MERVANE_HERE, "older format, cf_used past its copy", CFG_OLD_MAGIC, 0, 0x18001, 0,
         "cfg_read: bad header - cf_used out of range"},
        {MERVANE_HERE, "older format, pf_used past its area", CFG_OLD_MAGIC, 0, 0, 0x10001,
         "cfg_read: bad header - pf_used out of range"},
    };
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        // Apart from the damaged count the image is sound: 3/2 selects copy A, which holds a line.
        // A lock that passed over the damage would have something to show.
        image_spec spec{valid_words(3, 2, c.cf_used, c.pf_used), "C:t.a\n", area({"t: kept"})};
        spec.words[W_MAGIC] = c.magic;
        // Both parser words get the same value, so the range check cannot be confused with a
        // difference between them.
        spec.words[W_PARSER_LEN] = spec.words[W_PARSER_SIZE] = static_cast<uint32_t>(c.parser_len);
        const std::string bytes = build_image(spec);
        write_file(store, bytes);

        cfg_handle *h = open_handle();
        cfg_handle *hp = h;
        m.eq("cfg_open(\"x\")", cfg_open("x"), nullptr); // a message the failure must replace
        if (m.failed())
            return m.result();
        errno = 0;
        // -1 rather than 0: the store has a magic, so it must not be taken for an empty one that a
        // writer may start afresh.
        m.eq("cfg_read(&hp)", cfg_read(&hp), -1);
        m.eq("errno", errno, EIO);
        m.streq("cfg_error(nullptr)", cfg_error(nullptr), c.message);
        // The same handle tries both modes after a failed load, so the failure has to repeat and
        // must not leave a state that a later lock accepts.
        for (int mode : {CFG_LOCK_READ, CFG_LOCK_WRITE}) {
            // Plants the other message again, so each mode has to record the damage anew.
            m.eq("cfg_open(\"x\")", cfg_open("x"), nullptr);
            if (m.failed())
                return m.result();
            errno = 0;
            m.eq("cfg_lock(h, mode)", cfg_lock(h, mode), 0)
                .because(::testing::Message() << "lock mode " << mode);
            m.eq("errno", errno, EIO).because(::testing::Message() << "lock mode " << mode);
            m.streq("cfg_error(nullptr)", cfg_error(nullptr), c.message)
                .because(::testing::Message() << "lock mode " << mode);
            // Nothing is held, so nothing can be changed or written.
            m.eq("cfg_put_cstring(h, \"t\", \"x\", 1)", cfg_put_cstring(h, "t", "x", 1), -1);
            m.eq("cfg_update_parser_config(h, \"u.b\", CFG_SECTION_C)",
                 cfg_update_parser_config(h, "u.b", CFG_SECTION_C), -1);
            m.eq("cfg_commit(h)", cfg_commit(h), 0);
            // The lock on the file must be given up on the way out, or a refused cfg_lock would
            // keep other users out.
            m.eq("probe_lock(store).type", probe_lock(store).type, F_UNLCK);
        }
        m.eq("read_file(store)", read_file(store), bytes);

        // An inspecting handle loads it as no valid image and never commits.
        cfg_handle *inspect = open_handle();
        // Set before the lock, because the lock is what loads the header and would otherwise fail
        // on it.
        cfg_allow_damaged_header(inspect);
        m.eq("cfg_lock(inspect, CFG_LOCK_WRITE)", cfg_lock(inspect, CFG_LOCK_WRITE), 1);
        if (m.failed())
            return m.result();
        // The file does hold "t: kept", but with a count that cannot be right no line is shown.
        m.that("cf_lines(inspect).empty()", cf_lines(inspect).empty());
        errno = 0;
        // Refused even though the write lock is held: a commit from the empty image would replace
        // a damaged store that could perhaps still be read.
        m.eq("cfg_commit(inspect)", cfg_commit(inspect), 0);
        m.eq("errno", errno, EPERM);
        cfg_unlock(inspect);
        m.eq("read_file(store)", read_file(store), bytes);
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

TEST_F(ImageTest, LoadSelectsTheCopyWithTheHigherSignedSequenceNumber) {
    struct Case {
        mervane_test::source_site at;
        int32_t seq_a, seq_b;
        const char *expected;
    };
    // Equal numbers select copy A. The pairs with -5 need a signed comparison: as an unsigned word
    // -5 is 0xFFFFFFFB and would beat 3.
    const Case cases[] = {
        {MERVANE_HERE, 1, 1, "t: a"}, {MERVANE_HERE, -5, 3, "t: b"}, {MERVANE_HERE, 3, -5, "t: a"},
        {MERVANE_HERE, 2, 7, "t: b"}, {MERVANE_HERE, 9, 4, "t: a"},
    };
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        // The four copies hold different lines, so the result shows which C and which P copy was
        // taken. One pair of numbers decides for both sections.
        write_file(store, build_image({valid_words(c.seq_a, c.seq_b, 5, 5), "", area({"t: a"}),
                                       area({"t: b"}), area({"p: a"}), area({"p: b"})}));
        cfg_handle *h = open_handle();
        m.eq("cfg_lock(h, CFG_LOCK_READ)", cfg_lock(h, CFG_LOCK_READ), 1);
        if (m.failed())
            return m.result();
        m.eq("cf_lines(h)", cf_lines(h), std::vector<std::string>{c.expected});
        // The P line expected has the same letter at its end: "t: b" becomes "p: b".
        std::string p = c.expected;
        p[0] = 'p';
        m.eq("pf_lines(h)", pf_lines(h), std::vector<std::string>{p});
        // Listing the lines has moved the cursor behind the one line, 4 characters and a NUL.
        m.eq("h->cf_cursor", h->cf_cursor, h->header->cf_current + 5);
        cfg_unlock(h);
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, (testing::Message() << c.seq_a << "/" << c.seq_b).GetString(),
                                check(c));
}

TEST_F(ImageTest, CommitGivesTheWrittenCopyTheNextSequenceNumber) {
    struct Case {
        mervane_test::source_site at;
        int32_t seq_a, seq_b;
        uint32_t written_a, written_b;
        const char *reloaded;
    };
    // The working copy is the older one; it is numbered one above the other
    // copy, whatever the signs, so that the next load selects it.
    const Case cases[] = {
        {MERVANE_HERE, -1, 7, 8, 7, "t: new"},
        {MERVANE_HERE, 4, 9, 10, 9, "t: new"},
        {MERVANE_HERE, 5, 3, 5, 6, "t: new"},
        {MERVANE_HERE, 3, -2, 3, 4, "t: new"},
        {MERVANE_HERE, 5, -3, 5, 6, "t: new"},
        {MERVANE_HERE, -5, -3, uint32_t(-2), uint32_t(-3), "t: new"},
        {MERVANE_HERE, -3, -5, uint32_t(-3), uint32_t(-2), "t: new"},
        {MERVANE_HERE, INT32_MIN, INT32_MIN + 1, uint32_t(INT32_MIN + 2), uint32_t(INT32_MIN + 1),
         "t: new"},
        // Nothing lies above the largest number: the other copy takes 0.
        {MERVANE_HERE, INT32_MAX, 5, 0, 1, "t: new"},
        {MERVANE_HERE, 3, INT32_MAX, 1, 0, "t: new"},
        // The largest number is given as usual; the commit after it renumbers.
        {MERVANE_HERE, 5, INT32_MAX - 1, INT32_MAX, INT32_MAX - 1, "t: new"},
    };
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        write_file(store, build_image({valid_words(c.seq_a, c.seq_b, 5), "", area({"t: a"}),
                                       area({"t: b"})}));
        cfg_handle *h = open_handle();
        m.eq("cfg_lock(h, CFG_LOCK_WRITE)", cfg_lock(h, CFG_LOCK_WRITE), 1);
        if (m.failed())
            return m.result();
        // Empties the working copy, so that the commit holds the new line and not the one that was
        // loaded.
        h->header->cf_used = 0;
        add_cf(h, "t: new");
        m.eq("cfg_commit(h)", cfg_commit(h), 1);
        if (m.failed())
            return m.result();
        header_words w = read_header_words(store);
        m.eq("w[W_SEQ_A]", w[W_SEQ_A], c.written_a);
        m.eq("w[W_SEQ_B]", w[W_SEQ_B], c.written_b);
        // Read back from the file, so this tells whether the numbers written do select the copy
        // written.
        m.eq("committed_cf_lines()", committed_cf_lines(), std::vector<std::string>{c.reloaded});
        // The handle goes on with what it committed, and a second commit
        // under the same lock is what loads.
        m.eq("cf_lines(h)", cf_lines(h), std::vector<std::string>{"t: new"});
        // Added without a new lock: the handle has to stand on a working copy that already holds
        // "t: new".
        add_cf(h, "t: more");
        // This commit goes to the copy that the first one left alone. In the row 5/2147483646 the
        // first commit gave out the largest number, so here the renumbering takes place.
        m.eq("cfg_commit(h)", cfg_commit(h), 1);
        if (m.failed())
            return m.result();
        cfg_unlock(h);
        m.eq("committed_cf_lines()", committed_cf_lines(),
             (std::vector<std::string>{"t: new", "t: more"}));
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, (testing::Message() << c.seq_a << "/" << c.seq_b).GetString(),
                                check(c));
}

TEST_F(ImageTest, OlderFormatIsConvertedOnLoadAndCommittedInTheCurrentOne) {
    const std::string cf_a = area({"t: olda"}), cf_b = area({"t: oldb"});
    const std::string pf_a = area({"p: pa"}), pf_b = area({"p: pb"});
    // 3/4 selects copy B. The used counts include the NUL of each line: 8 for "t: olda" and 6 for
    // "p: pa".
    header_words w =
        valid_words(3, 4, static_cast<int32_t>(cf_a.size()), static_cast<int32_t>(pf_a.size()));
    w[W_MAGIC] = CFG_OLD_MAGIC;
    // In the older format the second P copy follows the used bytes of the first one directly, so
    // the file ends after twice the P count instead of after two full areas.
    std::string old(CFG_HEADER_SIZE + CFG_PARSER_SIZE + 2 * CFG_OLD_CF_SIZE + 2 * pf_a.size(),
                    '\0');
    // The header is written out by hand as big-endian words, highest byte first: for b = 0 the
    // shift is 24, for b = 3 it is 0.
    for (size_t i = 0; i < CFG_HEADER_WORDS; ++i)
        for (int b = 0; b < 4; ++b)
            old[4 * i + b] = static_cast<char>(w[i] >> (24 - 8 * b));
    // CFG_OLD_CF_SIZE is 0x18000, so copy A starts at 0x404C, right behind header and parser text;
    // copy B starts at 0x1C04C and the P copies at 0x3404C.
    old.replace(0x1C04C - CFG_OLD_CF_SIZE, cf_a.size(), cf_a);
    old.replace(0x1C04C, cf_b.size(), cf_b);
    old.replace(0x3404C, pf_a.size(), pf_a);
    // The place of this copy depends on the P count, not on an area size; a reader that used a
    // fixed distance would miss it.
    old.replace(0x3404C + pf_a.size(), pf_b.size(), pf_b);
    write_file(store, old);

    cfg_handle *h = open_handle();
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    // The conversion happens in memory during the load: the handle already shows the current magic
    // and has the copies at their current places before anything is written.
    EXPECT_EQ(h->header->magic, CFG_MAGIC);
    EXPECT_EQ(std::string(h->header->cf_copy_b, cf_b.size()), cf_b);
    EXPECT_EQ(std::string(h->header->pf_copy_b, pf_b.size()), pf_b);
    EXPECT_EQ(cf_lines(h), std::vector<std::string>{"t: oldb"});
    ASSERT_EQ(cfg_commit(h), 1);
    cfg_unlock(h);

    header_words now = read_header_words(store);
    EXPECT_EQ(now[W_MAGIC], CFG_MAGIC);
    // Copy B with number 4 was loaded, so the commit writes copy A with 5.
    EXPECT_EQ(now[W_SEQ_A], 5u);
    const std::string bytes = read_file(store);
    // Copy A now holds the lines that came from the old copy B, for C at 0x404C and for P at
    // 0x40404C, the offsets of the current format.
    EXPECT_EQ(bytes.substr(0x404C, cf_b.size()), cf_b);
    EXPECT_EQ(bytes.substr(0x40404C, pf_b.size()), pf_b);
    EXPECT_EQ(committed_cf_lines(), std::vector<std::string>{"t: oldb"});
    EXPECT_EQ(committed_pf_lines(), std::vector<std::string>{"p: pb"});
}

TEST_F(ImageTest, ShortHeaderReadFillsTheRecordWithTheBytesRead) {
    // Words are 4 bytes, so word 9 covers bytes 36 to 39 and is the last one inside the 40 bytes
    // kept; word 12 starts at byte 48 and is cut off.
    header_words w = valid_words(1, 2, 5);
    w[9] = 0xA1B2C3D4;  // reserved2, within the first 40 bytes
    w[12] = 0x0BADF00D; // reserved3, beyond them
    write_file(store, build_image({w}).substr(0, 40));
    cfg_handle *h = open_handle();
    cfg_handle *hp = h;
    // Too short to be a valid image, but what was read is still put into the header record, as the
    // next checks show.
    EXPECT_EQ(cfg_read(&hp), 0);
    ASSERT_NE(h->header, nullptr);
    EXPECT_EQ(h->header->reserved2, 0xA1B2C3D4u);
    // Words beyond the end of the file read as 0.
    EXPECT_EQ(h->header->reserved3, 0u);
    EXPECT_EQ(h->header->cf_used, 5);
    // The fresh header of a lock keeps the reserved words, and a commit
    // writes them.
    cfg_handle *l = open_handle();
    // Locking starts a fresh header, so the count of 5 from the partial record is dropped while
    // the reserved words stay.
    ASSERT_EQ(cfg_lock(l, CFG_LOCK_WRITE), 1);
    EXPECT_EQ(l->header->cf_used, 0);
    ASSERT_EQ(cfg_commit(l), 1);
    EXPECT_EQ(read_header_words(store)[9], 0xA1B2C3D4u);
}

// The local provider with a seek or a read that fails at the given call
// (counted from 0; -1 never), with EIO.
int seeks_until_failure = -1;
int reads_until_failure = -1;
// Lets as many calls pass as the counter says, then fails one. With 2, two calls pass and bring it
// to 0, the third fails and leaves -1, so the calls after it work again.
bool fails_now(int &countdown) {
    if (countdown >= 0 && countdown-- == 0) {
        errno = EIO;
        return true;
    }
    return false;
}
off_t failing_seek(cfg_handle *h, off_t offset, int whence) {
    // A call that is not due to fail goes on to the local provider, so the load runs against the
    // real file up to that point.
    return fails_now(seeks_until_failure) ? -1 : _cfg_local_def.seek(h, offset, whence);
}
ssize_t failing_read(cfg_handle *h, void *buf, size_t n) {
    return fails_now(reads_until_failure) ? -1 : _cfg_local_def.read(h, buf, n);
}

// Installs the failing provider for the scope of a test step.
struct failing_medium {
    // A copy of the local table with two entries replaced. The global pointer refers to this
    // member, so the object has to stay where it is while it is installed.
    cfg_io_provider ops = _cfg_local_def;
    failing_medium(int seek_failure, int read_failure) {
        ops.seek = failing_seek;
        ops.read = failing_read;
        seeks_until_failure = seek_failure;
        reads_until_failure = read_failure;
        _io_providers = &ops;
    }
    // The counters are reset too, in case the load ended before it made the call that was to fail.
    ~failing_medium() {
        seeks_until_failure = reads_until_failure = -1;
        _io_providers = &_cfg_local_def;
    }
};

// A failed seek or read of the medium is not an empty store: the lock fails
// with the medium's errno and is released, nothing of the partial read is
// kept, and the store is untouched, so the next lock loads it whole.
TEST_F(ImageTest, MediumErrorDuringTheLoadFailsTheLockAndKeepsTheStore) {
    struct Case {
        mervane_test::source_site at;
        const char *what;
        int seek_failure, read_failure;
    };
    // Calls are counted from 0 in the order of a load. The parser text follows the header directly
    // and needs no seek of its own, so seek 1 already belongs to the C copy, while read 1 is the
    // parser text and read 2 the C copy.
    const Case cases[] = {
        // A load reads the header, the parser text and the copies that the
        // header selects (here B), nothing else.
        {MERVANE_HERE, "seek to the header", 0, -1}, {MERVANE_HERE, "header read", -1, 0},
        {MERVANE_HERE, "parser text read", -1, 1},   {MERVANE_HERE, "seek to C copy B", 1, -1},
        {MERVANE_HERE, "C copy B read", -1, 2},      {MERVANE_HERE, "seek to P copy B", 2, -1},
        {MERVANE_HERE, "P copy B read", -1, 3},
    };
    const std::string image =
        build_image({valid_words(1, 2, 5, 5), "", "", area({"t: a"}), "", area({"p: b"})});
    write_file(store, image);
    // One lock of a mode that meets the failure, then one that loads.
    auto check = [&](const Case &c, int mode) {
        mervane_test::mismatches m;
        cfg_handle *h = open_handle();
        int locked;
        {
            // The block ends the failing provider before the checks, so that the second lock below
            // meets a working medium.
            failing_medium medium(c.seek_failure, c.read_failure);
            errno = 0;
            locked = cfg_lock(h, mode);
        }
        m.eq("locked", locked, 0);
        m.eq("errno", errno, EIO);
        // The header must exist even after a failed load, as the checks that follow read it.
        m.ne("h->header", h->header, nullptr);
        if (m.failed())
            return m.result();
        // HDR_STALE alone: the lock bits are gone, and the mark makes the next lock load again
        // instead of using the partial image.
        m.eq("h->header->state", h->header->state, unsigned{HDR_STALE});
        m.eq("h->header->cf_used", h->header->cf_used, 0);
        m.eq("h->header->pf_used", h->header->pf_used, 0);
        // With no lock bit set there is nothing to commit; a commit here would write an image with
        // no lines over a good store.
        m.eq("cfg_commit(h)", cfg_commit(h), 0);
        m.eq("probe_lock(store).type", probe_lock(store).type, F_UNLCK);
        m.eq("read_file(store)", read_file(store), image);

        // The same handle recovers without being reopened, and both sections are complete again.
        m.eq("cfg_lock(h, mode)", cfg_lock(h, mode), 1);
        if (m.failed())
            return m.result();
        m.eq("cf_lines(h)", cf_lines(h), std::vector<std::string>{"t: a"});
        m.eq("pf_lines(h)", pf_lines(h), std::vector<std::string>{"p: b"});
        cfg_unlock(h);
        return m.result();
    };
    // Each failure is met under both modes and reported as one result for the row.
    for (const Case &c : cases) {
        mervane_test::mismatches m;
        m.also("read lock", check(c, CFG_LOCK_READ)).also("write lock", check(c, CFG_LOCK_WRITE));
        mervane_test::expect_at(c.at, c.what, m.result());
    }
}

// The same under a held write lock, when a lookup reloads a stale image: the
// lookup fails with the medium's errno and the lock ends, so no commit can
// write the partial image over the store.
TEST_F(ImageTest, MediumErrorOfAStaleReloadEndsTheLock) {
    struct Case {
        mervane_test::source_site at;
        const char *what;
        bool store_changed; // the reload then reads the copies
        int read_failure;
    };
    // When the store has not changed, the reload reads just its header, so read 0 is the one to
    // fail. When it has, header and parser text come first and read 2 is the C copy.
    const Case cases[] = {
        {MERVANE_HERE, "header read of an unchanged store", false, 0},
        {MERVANE_HERE, "C copy read of a changed store", true, 2},
    };
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        std::string image = build_image({valid_words(1, 2, 5), "", "", area({"t: a"})});
        write_file(store, image);
        cfg_handle *h = open_handle();
        m.eq("cfg_lock(h, CFG_LOCK_WRITE)", cfg_lock(h, CFG_LOCK_WRITE), 1);
        if (m.failed())
            return m.result();
        // The file is changed behind the handle's back while it holds the lock. The new number 3
        // makes the header differ from the loaded one.
        if (c.store_changed) {
            image = build_image({valid_words(1, 3, 5), "", "", area({"t: b"})});
            write_file(store, image);
        }
        // The stale mark makes the next lookup compare the image with the store again and load it
        // if needed.
        h->header->state |= HDR_STALE;
        char buf[16];
        int got;
        {
            failing_medium medium(-1, c.read_failure);
            errno = 0;
            got = cfg_get_cstring(h, "t.set1", buf, sizeof buf);
        }
        // The lookup must report the failure and not answer from the old image, which still had
        // "t: a".
        m.eq("got", got, -1);
        m.eq("errno", errno, EIO);
        // Both the handle's bits and the lock on the file have to go: with the bits left, the
        // commit below would pass its check.
        m.eq("h->header->state & (HDR_READ_LOCKED | HDR_WRITE_LOCKED)",
             h->header->state & (HDR_READ_LOCKED | HDR_WRITE_LOCKED), 0u);
        m.eq("probe_lock(store).type", probe_lock(store).type, F_UNLCK);
        errno = 0;
        m.eq("cfg_commit(h)", cfg_commit(h), 0);
        m.eq("errno", errno, EPERM);
        // For the changed store this is the second image, so neither the failed reload nor the
        // refused commit has written anything.
        m.eq("read_file(store)", read_file(store), image);
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

// An empty store declares nothing, whatever the process loaded before: the
// schema tables (process-wide) start empty, and no text of an earlier image
// left in the parser area comes back with the first new declaration.
TEST_F(ImageTest, FreshImageStartsWithNoDeclarations) {
    struct Case {
        mervane_test::source_site at;
        const char *what;
        bool same_store; // the store itself is damaged, or another is opened
    };
    // The two cases leave old text in different places: with another store just the process-wide
    // tables remember it, with the same store the handle's own parser area does as well.
    const Case cases[] = {Case{MERVANE_HERE, "another, empty store", false},
                          Case{MERVANE_HERE, "the store damaged", true}};
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        write_file(store, "");
        cfg_handle *first = open_handle();
        m.eq("cfg_lock(first, CFG_LOCK_WRITE)", cfg_lock(first, CFG_LOCK_WRITE), 1);
        if (m.failed())
            return m.result();
        // Two declarations are committed, one under a name that is declared again later and one
        // that is not, to see that neither survives.
        m.eq("cfg_update_parser_config(first, \"dev.path\", CFG_SECTION_C)",
             cfg_update_parser_config(first, "dev.path", CFG_SECTION_C), 1);
        if (m.failed())
            return m.result();
        m.eq("cfg_update_parser_config(first, \"old.x\", CFG_SECTION_C)",
             cfg_update_parser_config(first, "old.x", CFG_SECTION_C), 1);
        if (m.failed())
            return m.result();
        m.eq("cfg_commit(first)", cfg_commit(first), 1);
        if (m.failed())
            return m.result();
        cfg_unlock(first);

        const std::string other = root.path("/other");
        if (c.same_store) {
            // Losing the magic makes the store count as empty although its parser text is still in
            // the file.
            std::string bytes = read_file(store);
            std::memset(bytes.data(), 0, 4); // no magic: nothing valid
            write_file(store, bytes);
        } else {
            root.set_location(other);
        }
        // The damaged store is locked through the handle that made the declarations, because its
        // image still contains their text.
        cfg_handle *h = c.same_store ? first : open_handle();
        m.eq("cfg_lock(h, CFG_LOCK_WRITE)", cfg_lock(h, CFG_LOCK_WRITE), 1);
        if (m.failed())
            return m.result();
        m.eq("h->header->parser_len", h->header->parser_len, 0);
        // -1 means not found. The lock alone must have cleared the tables, before any new
        // declaration is made.
        m.eq("cfg_get_item(chead, \"old\", \"x\")", cfg_get_item(cfg_schema().chead, "old", "x"),
             -1);
        // A declaration is added to the parser text; if old text were left behind in the area, it
        // could be read again along with the new line.
        m.eq("cfg_update_parser_config(h, \"dev.mode\", CFG_SECTION_C)",
             cfg_update_parser_config(h, "dev.mode", CFG_SECTION_C), 1);
        m.eq("cfg_get_item(chead, \"dev\", \"mode\")",
             cfg_get_item(cfg_schema().chead, "dev", "mode"), 1);
        // dev exists again, but with the new item alone; path belonged to the store that is gone.
        m.eq("cfg_get_item(chead, \"dev\", \"path\")",
             cfg_get_item(cfg_schema().chead, "dev", "path"), -1);
        m.eq("cfg_get_item(chead, \"old\", \"x\")", cfg_get_item(cfg_schema().chead, "old", "x"),
             -1);
        cfg_unlock(h);
        // Both cases use the same fixture, so the location goes back to its store for the next
        // one.
        root.set_location(store);
        ::unlink(other.c_str());
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

TEST_F(ImageTest, CommitWritesOnlyTheUsedPartsOfTheWorkingCopy) {
    struct Case {
        mervane_test::source_site at;
        // For 2/1 copy A is loaded and B is written, for 1/2 the reverse.
        int32_t seq_a, seq_b; // decides the working copy: the older one
        bool with_pf;
        off_t size;
    };
    const std::string line = "t: x";
    // The size follows from the last part written. Copy B without P lines ends at 0x20404C + 5 and
    // copy A at 0x404C + 5. With P lines, P copy A starts at 0x40404C and ends after its 5 used
    // bytes, while P copy B is written to the end of the store at 0x42404C.
    const Case cases[] = {
        {MERVANE_HERE, 2, 1, false, 0x20404C + 5}, // copy B, no pf
        {MERVANE_HERE, 2, 1, true, 0x42404C},      // copy B, pf copy B written whole
        {MERVANE_HERE, 1, 2, false, 0x404C + 5},   // copy A: the file ends at the cf bytes...
        {MERVANE_HERE, 1, 2, true, 0x40404C + 5},  // ...or the used pf bytes
    };
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        // Header and parser text only: the load succeeds and keeps the
        // sequence numbers, and the file is no longer than a commit makes it.
        image_spec spec{valid_words(c.seq_a, c.seq_b, 0)};
        // Cut to 0x404C bytes. With a full-length image the file size would not change, and
        // nothing could be seen of what the commit writes.
        std::string image = build_image(spec).substr(0, CFG_HEADER_SIZE + CFG_PARSER_SIZE);
        write_file(store, image);
        cfg_handle *h = open_handle();
        m.eq("cfg_lock(h, CFG_LOCK_WRITE)", cfg_lock(h, CFG_LOCK_WRITE), 1);
        if (m.failed())
            return m.result();
        add_cf(h, line);
        if (c.with_pf)
            add_pf(h, "p: y");
        m.eq("cfg_commit(h)", cfg_commit(h), 1);
        if (m.failed())
            return m.result();
        m.eq("file_size(store)", file_size(store), c.size);
        cfg_unlock(h);
        m.eq("committed_cf_lines()", committed_cf_lines(), std::vector<std::string>{line});
        // Without P lines the commit must also leave a store that loads with an empty P section.
        m.eq("committed_pf_lines().size()", committed_pf_lines().size(), c.with_pf ? 1u : 0u);
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(
            c.at,
            (testing::Message() << c.seq_a << "/" << c.seq_b << " pf " << c.with_pf).GetString(),
            check(c));
}

TEST_F(ImageTest, CommitCountsTheTotalAsA32BitWord) {
    struct Case {
        mervane_test::source_site at;
        uint32_t parser_size;
        uint32_t total; // with 5 bytes of cf lines
    };
    // The total is parser size plus used C and P bytes, kept modulo 2^32: 0x7FFFFFFF + 5 gives
    // 0x80000004, and 0xFFFFFFFF + 5 wraps to 4. Unsigned arithmetic makes both results defined.
    const Case cases[] = {{MERVANE_HERE, 9, 14},
                          {MERVANE_HERE, 0x7FFFFFFF, 0x80000004},
                          {MERVANE_HERE, 0xFFFFFFFF, 4}};
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        image_spec spec{valid_words(2, 1, 0)};
        // Only the size word is set and the length stays 0. The range check looks at the length,
        // so the load accepts even 0xFFFFFFFF here.
        spec.words[W_PARSER_SIZE] = c.parser_size;
        write_file(store, build_image(spec));
        cfg_handle *h = open_handle();
        m.eq("cfg_lock(h, CFG_LOCK_WRITE)", cfg_lock(h, CFG_LOCK_WRITE), 1);
        if (m.failed())
            return m.result();
        add_cf(h, "t: x");
        m.eq("cfg_commit(h)", cfg_commit(h), 1);
        if (m.failed())
            return m.result();
        m.eq("read_header_words(store)[W_TOTAL]", read_header_words(store)[W_TOTAL], c.total);
        cfg_unlock(h);
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, std::to_string(c.parser_size), check(c));
}

TEST_F(ImageTest, LoadKeepsOnlyTheHandlesOwnLockBits) {
    header_words w = valid_words(1, 2, 0);
    // State bits as another writer might have left them in the file.
    w[W_STATE] = 0xE;
    write_file(store, build_image({w}));
    cfg_handle *h = open_handle();
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    // The state now reflects the lock this handle took and nothing from the file. Were bits taken
    // over, a reader could seem to hold the write lock and the commit below could go through.
    EXPECT_EQ(h->header->state, unsigned{HDR_READ_LOCKED});
    errno = 0;
    EXPECT_EQ(cfg_commit(h), 0);
    EXPECT_EQ(errno, EPERM);
}

TEST_F(ImageTest, ParserTextBeyondItsLengthIsNotLoaded) {
    image_spec spec{valid_words(1, 2, 0)};
    spec.words[W_PARSER_LEN] = 9;
    spec.words[W_PARSER_SIZE] = 9;
    // The first line with its newline is 8 bytes long, so a length of 9 ends after the C of the
    // second line.
    spec.parser = std::string("C:t.a.b\nC:partial", 17);
    write_file(store, build_image(spec));
    cfg_handle *h = open_handle();
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    EXPECT_EQ(std::string(h->image, 9), "C:t.a.b\nC");
    // The 8 bytes ":partial" are in the file but lie past the length, so the image has NUL bytes
    // in their place.
    EXPECT_EQ(std::string(h->image + 9, 8), std::string(8, '\0'));
}

// A store cut short inside a used range: the bytes the load could not read
// read as NUL bytes, never as what the handle's earlier load held there.
TEST_F(ImageTest, StoreCutShortShowsNoBytesOfAnEarlierLoad) {
    struct Case {
        mervane_test::source_site at;
        const char *what;
        size_t image_offset; // of the area in the image (file offset less the header)
        size_t cut;          // bytes of the area still in the file
    };
    // The parser text keeps 100 bytes, more than the 76 it needs for the image to count as valid.
    // The other cuts leave it whole and end inside, or right at the start of, the selected copy.
    const Case cases[] = {
        {MERVANE_HERE, "parser text", CFG_IMG_PARSER, 100},
        {MERVANE_HERE, "selected cf copy", CFG_IMG_CF_A, 7},
        {MERVANE_HERE, "selected pf copy", CFG_IMG_PF_A, 7},
        {MERVANE_HERE, "selected pf copy, nothing of it", CFG_IMG_PF_A, 0},
    };
    constexpr size_t used = 200;
    auto image_of = [&](char fill) {
        // 2/1 selects copy A, the one that is filled and cut.
        image_spec spec{valid_words(2, 1, used, used)};
        spec.words[W_PARSER_LEN] = used;
        spec.words[W_PARSER_SIZE] = used;
        spec.parser = spec.cf_a = spec.pf_a = std::string(used, fill);
        return build_image(spec);
    };
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        // The first image is all x and the second all y, so a byte left over from the first load
        // would show up as an x.
        write_file(store, image_of('x'));
        cfg_handle *h = open_handle();
        m.eq("cfg_lock(h, CFG_LOCK_READ)", cfg_lock(h, CFG_LOCK_READ), 1);
        if (m.failed())
            return m.result();
        cfg_unlock(h);
        // The header is the same in both images, so equal counts and sequence numbers must not
        // lead the second lock to keep what it loaded before.
        write_file(store, image_of('y').substr(0, CFG_HEADER_SIZE + c.image_offset + c.cut));
        m.eq("cfg_lock(h, CFG_LOCK_READ)", cfg_lock(h, CFG_LOCK_READ), 1);
        if (m.failed())
            return m.result();
        // With a cut of 7 this is seven y and then 193 NUL bytes; with a cut of 0 it is 200 NUL
        // bytes.
        m.eq("std::string(h->image + c.image_offset, used)",
             std::string(h->image + c.image_offset, used),
             std::string(c.cut, 'y') + std::string(used - c.cut, '\0'));
        cfg_unlock(h);
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

// What a read lock of a store shows: its result and both sections' lines.
struct seen {
    // -1 until a lock has been tried, so it differs from both results of cfg_lock.
    int locked = -1;
    std::vector<std::string> cf, pf;
    // Compares the lock result and the lines of both sections, so two loads are equal only if all
    // three agree.
    bool operator==(const seen &) const = default;
    friend void PrintTo(const seen &s, std::ostream *os) {
        *os << "{locked " << s.locked << ", C " << ::testing::PrintToString(s.cf) << ", P "
            << ::testing::PrintToString(s.pf) << "}";
    }
};

// A device smaller than a store holds its first bytes only, as a regular
// file cut at the same length does: its loads read what lies past its end
// as the file's do (nothing, so used bytes there are NUL bytes), before and
// after a writer that died before its header and a foreign writer's commit.
// Neither can it grow: every commit to it fails (ENOSPC) and leaves it as
// it was, where the file's commit grows the file.
TEST_F(ImageTest, ADeviceSmallerThanAStoreLoadsAsAFileCutAtItsEnd) {
    struct Case {
        mervane_test::source_site at;
        const char *what;
        size_t size; // of the device and of the file, whole pages
    };
    // The store's C copies start at 0x404C and 0x20404C. A size of 0x6000 leaves 0x1FB4 bytes of
    // copy A, 0x20C000 leaves 0x7FB4 bytes of copy B, and the last one, 0x424000, lacks the final
    // 76 bytes of P copy B.
    const Case cases[] = {
        {MERVANE_HERE, "parser text and part of C copy A", 0x6000},
        {MERVANE_HERE, "1 MiB: C copy A", 1 << 20},
        {MERVANE_HERE, "C copy A and part of copy B", 0x20C000},
        {MERVANE_HERE, "one page short of a store", CFG_STORE_SIZE / 4096 * 4096},
    };
    // Copy B selected; every area holds lines, C copy B one past a long one.
    image_spec spec{valid_words(1, 2, 0, 9)};
    spec.parser = "C:t.a\nP:p.a\n";
    spec.words[W_PARSER_LEN] = spec.words[W_PARSER_SIZE] = 12;
    spec.cf_a = area({"t: a1", "t: a2"});
    // The long line puts "t: b2" at 0x10007 in the copy. A device that ends 0x7FB4 bytes into it
    // has the first line but not the last, so one load meets both real lines and missing bytes.
    spec.cf_b = area({"t: b1", std::string(0x10000, 'x'), "t: b2"});
    spec.words[W_CF_USED] = static_cast<uint32_t>(spec.cf_b.size());
    spec.pf_a = area({"p: pa", "p:"});
    spec.pf_b = area({"p: pb", "p:"});
    const std::string image = build_image(spec);
    // A foreign writer's commit to copy A: its lines, then a header that
    // selects them.
    header_words select_a = spec.words;
    select_a[W_SEQ_A] = 3;
    select_a[W_CF_USED] = 12;
    const std::string foreign_lines = area({"t: f1", "t: f2"});
    const std::string header_a = build_image({select_a}).substr(0, CFG_HEADER_SIZE);

    // Takes a read lock, lists both sections and lets go, so that each step has to load anew.
    auto look = [&](cfg_handle *h) {
        seen s;
        s.locked = cfg_lock(h, CFG_LOCK_READ);
        if (s.locked == 1) {
            s.cf = cf_lines(h);
            s.pf = pf_lines(h);
        }
        cfg_unlock(h);
        return s;
    };
    auto write_at = [](const std::string &path, off_t offset, const std::string &bytes) {
        // Opened without O_CREAT or O_TRUNC: the bytes are changed in place, and the rest of the
        // file or device stays as it is.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), offset) ==
                                       static_cast<ssize_t>(bytes.size());
        if (fd >= 0)
            ::close(fd);
        return ok;
    };
    // The steps on one medium holding the image's first `size` bytes.
    auto steps_on = [&](const std::string &path, size_t size, bool device,
                        mervane_test::mismatches &m) {
        // Collects one load for each state of the medium: as written, after the dead writer, after
        // the foreign commit and after the handle's own commit.
        std::vector<seen> steps;
        m.eq("image written", write_at(path, 0, image.substr(0, size)), true);
        root.set_location(path);
        // Closes the handle on each way out of the function.
        std::unique_ptr<cfg_handle, decltype(&cfg_close)> h(cfg_open(nullptr), &cfg_close);
        if (h == nullptr) {
            m.eq("cfg_open", std::string(cfg_error(nullptr)), "");
            return steps;
        }
        steps.push_back(look(h.get()));
        // Overwrites lines in copy A while the header still selects B, which is how a writer that
        // stops before its header leaves the store. The load after it must be the same as before.
        m.eq("dead writer", write_at(path, CFG_HEADER_SIZE + CFG_IMG_CF_A, "t: junk"), true);
        steps.push_back(look(h.get()));
        // Lines first, header second: until the header is written, readers still select the other
        // copy.
        m.eq("foreign commit", write_at(path, CFG_HEADER_SIZE + CFG_IMG_CF_A, foreign_lines), true);
        m.eq("foreign header", write_at(path, 0, header_a), true);
        steps.push_back(look(h.get()));
        // What the medium holds before the commit, limited to the size of the device, to compare
        // with afterwards.
        const std::string before = read_file(path).substr(0, size);
        m.eq("cfg_lock(h, CFG_LOCK_WRITE)", cfg_lock(h.get(), CFG_LOCK_WRITE), 1);
        add_cf(h.get(), "t: new");
        errno = 0;
        const int committed = cfg_commit(h.get());
        if (device) {
            m.eq("committed to the device", committed, 0);
            m.eq("errno", errno, ENOSPC);
            m.eq("cfg_error", std::string(cfg_error(nullptr)),
                 "cfg_commit: the device is smaller than a store");
            // Compared here and passed on as a bool, so a mismatch reports true or false and not
            // the whole contents.
            m.eq("device unchanged", read_file(path).substr(0, size) == before, true);
        } else {
            m.eq("committed to the file", committed, 1);
        }
        cfg_unlock(h.get());
        steps.push_back(look(h.get()));
        return steps;
    };
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        // write_at does not shorten a file, so what an earlier case made it grow to has to go
        // first.
        write_file(store, "");
        const std::vector<seen> file_steps = steps_on(store, c.size, false, m);
        mervane_test::loop_device loop(root.path("/backing"), c.size);
        const std::vector<seen> device_steps = steps_on(loop.path(), c.size, true, m);
        m.eq("steps", device_steps.size(), 4u).eq("steps of the file", file_steps.size(), 4u);
        // The checks below index the steps up to 3, and a medium that could not be opened has
        // returned fewer.
        if (m.failed())
            return m.result();
        // The first three loads alike; the dead writer shows in none.
        m.eq("device loads", std::vector(device_steps.begin(), device_steps.end() - 1),
             std::vector(file_steps.begin(), file_steps.end() - 1));
        m.eq("load after a dead writer", file_steps[1], file_steps[0]);
        m.eq("lines of the foreign commit", file_steps[2].cf,
             std::vector<std::string>{"t: f1", "t: f2"});
        // The device kept the foreign commit's lines, the file took the new one.
        m.eq("device after its commit failed", device_steps[3], device_steps[2]);
        m.eq("file after its commit", file_steps[3].cf,
             std::vector<std::string>{"t: f1", "t: f2", "t: new"});
        return m.result();
    };
    // One small device is tried first. It lives only in this if statement, so it is given up
    // before the cases ask for their own.
    if (mervane_test::loop_device probe(root.path("/probe"), 4096); probe.path().empty())
        GTEST_SKIP() << "needs root and a free loop device (/dev/loop-control)";
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, c.what, check(c));
}

TEST_F(ImageTest, CommitIsRefusedWithoutTheWriteLockOrWithABadMagic) {
    write_file(store, "");
    cfg_handle *h = open_handle();
    errno = 0;
    EXPECT_EQ(cfg_commit(h), 0); // never locked: no header
    EXPECT_EQ(errno, EPERM);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    // A read lock gives the handle a header, but a commit needs the write lock, and the file stays
    // empty.
    errno = 0;
    EXPECT_EQ(cfg_commit(h), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(file_size(store), 0);

    // The handle goes from its read lock to the write lock without unlocking in between.
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    // Changed in memory only: the commit checks the handle's own header before it writes, so the
    // file is still empty afterwards.
    h->header->magic = CFG_OLD_MAGIC;
    EXPECT_EQ(cfg_commit(h), 0);
    int severity = 0;
    EXPECT_STREQ(cfg_error(&severity), "cfg_commit: bad header - commit failed");
    EXPECT_EQ(severity, 1);
    EXPECT_EQ(file_size(store), 0);
}

TEST_F(ImageTest, EveryCommitUnderOneLockWritesTheOtherCopyWithTheNextNumber) {
    cfg_handle *h = open_handle();
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    add_cf(h, "t: 1");
    add_cf(h, "t: 2");
    add_cf(h, "t: 3");
    const std::string before_a = read_file(store);
    for (int commit = 1; commit <= 3; ++commit) {
        SCOPED_TRACE(commit);
        // The copy this commit writes. Afterwards the handle must have moved on to the other one,
        // or the next commit would overwrite what readers now load.
        char *working = h->header->cf_current;
        ASSERT_EQ(cfg_commit(h), 1);
        header_words w = read_header_words(store);
        // Fresh header 1/1: B gets 2, then A 3, then B 4.
        EXPECT_EQ(commit % 2 == 1 ? w[W_SEQ_B] : w[W_SEQ_A], unsigned(commit + 1));
        EXPECT_NE(h->header->cf_current, working);
        // The lines are carried over into the new working copy, so a further commit loses nothing,
        // and the file shows the same three.
        EXPECT_EQ(cf_lines(h), (std::vector<std::string>{"t: 1", "t: 2", "t: 3"}));
        EXPECT_EQ(committed_cf_lines(), (std::vector<std::string>{"t: 1", "t: 2", "t: 3"}));
    }
}

TEST_F(ImageTest, CursorsWalkOnAfterACommit) {
    cfg_handle *h = open_handle();
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    add_cf(h, "t: 1");
    add_cf(h, "t: 2");
    // Room for the longest line and its NUL.
    char buf[CFG_MAX_LINE + 1];
    ASSERT_NE(_io_providers->readcf(h, buf), nullptr);
    EXPECT_STREQ(buf, "t: 1");
    // The commit changes the working copy, so the cursor has to move to the same offset in the
    // other one: 5, right behind "t: 1". Left as it was, it would point into the copy just
    // committed.
    ASSERT_EQ(cfg_commit(h), 1);
    ASSERT_NE(_io_providers->readcf(h, buf), nullptr);
    EXPECT_STREQ(buf, "t: 2");
    // cf_last marks where the line just read begins, inside the new copy and not the old one.
    EXPECT_EQ(h->cf_last, h->header->cf_current + 5);
    EXPECT_EQ(_io_providers->readcf(h, buf), nullptr);
}

TEST_F(ImageTest, RewindMovesOnlyTheChosenCursors) {
    write_file(store,
               build_image({valid_words(1, 2, 5, 5), "", "", area({"t: a"}), "", area({"p: a"})}));
    cfg_handle *h = open_handle();
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    char buf[CFG_MAX_LINE + 1];
    // Moves both cursors off the start, as a rewind of a cursor that is there already would show
    // nothing.
    auto read_both = [&] {
        _io_providers->readcf(h, buf);
        _io_providers->readpf(h, buf);
    };
    struct Case {
        mervane_test::source_site at;
        int which;
        bool cf_moves, pf_moves;
    };
    // A section is chosen by its exact value; 3 and -1 name none, so both cursors stay.
    const Case cases[] = {{MERVANE_HERE, CFG_SECTION_C, true, false},
                          {MERVANE_HERE, CFG_SECTION_P, false, true},
                          {MERVANE_HERE, CFG_SECTION_BOTH, true, true},
                          {MERVANE_HERE, 3, false, false},
                          {MERVANE_HERE, -1, false, false}};
    auto check = [&](const Case &c) {
        mervane_test::mismatches m;
        read_both();
        // Noted after the reads and before the rewind, to tell a cursor that stayed from one that
        // went back to the start of its copy.
        char *cf = h->cf_cursor, *pf = h->pf_cursor;
        cfg_rewind(h, c.which);
        m.eq("h->cf_cursor", h->cf_cursor, c.cf_moves ? h->header->cf_current : cf);
        m.eq("h->pf_cursor", h->pf_cursor, c.pf_moves ? h->header->pf_current : pf);
        return m.result();
    };
    for (const Case &c : cases)
        mervane_test::expect_at(c.at, std::to_string(c.which), check(c));
}

TEST(Header, EncodesBigEndianWordsAndNeverStoresPointers) {
    cfg_header hdr{};
    hdr.magic = CFG_MAGIC;
    hdr.state = HDR_READ_LOCKED;
    hdr.commit_time = 0x01020304;
    hdr.total = 77;
    hdr.parser_len = 10;
    hdr.parser_size = 10;
    hdr.cf_used = 60;
    hdr.pf_used = 7;
    hdr.seq_a = -5;
    hdr.seq_b = 3;
    // The pointer fields get a real address, so that an encoder that copied them would leave
    // nonzero bytes in their words.
    char dummy = 0;
    hdr.cf_current = hdr.pf_current = hdr.cf_copy_a = hdr.cf_copy_b = &dummy;
    hdr.pf_copy_a = hdr.pf_copy_b = &dummy;
    std::array<unsigned char, CFG_HEADER_SIZE> raw{};
    cfg_encode_header(hdr, raw);
    // The magic's highest byte comes first in the file, whatever the byte order of the machine,
    // which is why it can be read as text.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(raw.data()), 4), "QELM");
    // The commit time is word 2, bytes 8 to 11: 0x01020304 is stored as 01 02 03 04.
    EXPECT_EQ(raw[8], 0x01);
    EXPECT_EQ(raw[11], 0x04);
    // The six words that stand for pointers, for example bytes 28 to 31 for word 7. An address has
    // no meaning to another process, so they are written as 0 and a load sets the pointers from
    // its own image.
    for (size_t word : {7u, 10u, 13u, 14u, 15u, 16u})
        for (size_t b = 0; b < 4; ++b)
            EXPECT_EQ(raw[4 * word + b], 0) << "word " << word;
    cfg_header back{};
    cfg_decode_header(raw, back);
    EXPECT_EQ(back.magic, hdr.magic);
    EXPECT_EQ(back.commit_time, hdr.commit_time);
    EXPECT_EQ(back.cf_used, 60);
    EXPECT_EQ(back.pf_used, 7);
    // The negative number survives the way through an unsigned word, which the signed choice
    // between the copies relies on.
    EXPECT_EQ(back.seq_a, -5);
    EXPECT_EQ(back.seq_b, 3);
    // Decoding leaves the pointer null; it is for the load to set it.
    EXPECT_EQ(back.cf_current, nullptr);
}

} // namespace
} // namespace core_test
