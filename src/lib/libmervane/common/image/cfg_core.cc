// image/cfg_core.cc - the store image of a handle: start-up, handle records,
// the well-known location file, load, commit, working copy, rewind.
#include "image/cfg_core.h"
#include "lease/cfg_lease.h"
#include "codec/cfg_format.h"
#include "codec/cfg_io.h"
#include "codec/cfg_scoped_fd.h"
#include "provider/cfg_provider.h"
#include "base/cfg_error.h"
#include "image/cfg_lineindex.h"
#include "schema/cfg_schema.h"
#include "lock/cfg_lock.h"
#include "cluster/cfg_cluster.h"
#include "codec/cfg_paths.h"
#include "image/cfg_handle_state.h"
#include "image/cfg_write_watch.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace mervane {

namespace {
// Process-wide state of the store core (image/cfg_core.h).
cfg_core_process_state process_state;
} // namespace

cfg_core_process_state &cfg_core_process() { return process_state; }

namespace {

// Replaces the location file's content with `path` through a temporary file
// in the same directory renamed over it, so that a failed write leaves the
// previous content in place.  A location file that is a symbolic link stays
// one: the file it names is replaced.  `st` is the status of the present
// file, whose permissions and (where permitted) owner the new one takes.
bool replace_location_file(const char *file, std::string_view path, const struct stat &st) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(file, nullptr),
                                                               &std::free);
    if (resolved == nullptr)
        return false;
    const std::string target = resolved.get();
    std::string temp = target + ".XXXXXX";
    scoped_fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    // The owner of the present file stays.  Only a privileged caller can give
    // the new file another owner.
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
        // Not permitted: the new file keeps the caller as its owner.
    }
    bool ok = ::fchmod(fd.get(), st.st_mode & 07777) == 0 && write_whole(fd.get(), path) &&
              ::fsync(fd.get()) == 0;
    if (ok && ::close(fd.release()) != 0)
        ok = false;
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0)
        ok = false;
    if (!ok)
        keeping_errno([&] { return ::unlink(temp.c_str()); });
    return ok;
}

// Reads the location file's first bytes into the location buffer.  The path ends
// at the first newline: editors end the file with one, and it is no part
// of the path.
char *read_location(int fd) {
    std::memset(process_state.location, 0, sizeof process_state.location);
    ssize_t n = -1;
    if (fd >= 0) {
        n = retry_on_eintr(
            [&] { return ::pread(fd, process_state.location, CFG_LOCATION_MAX, 0); });
    }
    if (n < 0) {
        cfg_set_error("cfg_location: read from well known failed");
        return nullptr;
    }
    if (char *newline = std::strchr(process_state.location, '\n'); newline != nullptr)
        std::memset(
            newline, 0,
            static_cast<size_t>(process_state.location + sizeof process_state.location - newline));
    return process_state.location;
}

// Reads one area: 1 when at least `minimum` bytes came, 0 when fewer did,
// -1 (errno from the read) when the read failed.  Of the first `in_use`
// bytes (what the header counts as used), those a short read did not reach
// are cleared: a store cut short must not show, in place of its missing
// lines, what an earlier load of the handle left there.
int read_area(cfg_handle *h, char *dst, size_t count, size_t minimum, size_t in_use) {
    ssize_t n = _io_providers->read(h, dst, count);
    if (n < 0)
        return -1;
    const size_t got = std::min(static_cast<size_t>(n), count);
    const size_t used = std::min(in_use, count);
    if (got < used)
        std::memset(dst + got, 0, used - got);
    return got >= minimum ? 1 : 0;
}

// Writes a whole block through the provider.  A write that comes back short
// is finished with further writes: a full medium then answers the next one
// with its real error (ENOSPC), which stays in errno.  A write that writes
// nothing and reports no error ends it with EIO.  The message is set for
// either failure.
bool write_block(cfg_handle *h, const char *src, size_t count) {
    while (count > 0) {
        const ssize_t n = retry_on_eintr([&] { return _io_providers->write(h, src, count); });
        if (n <= 0 || static_cast<size_t>(n) > count) {
            if (n >= 0)
                errno = EIO;
            keeping_errno([] { cfg_set_error("cfg_commit: data write failed"); });
            return false;
        }
        src += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Writes the header record whole.  A write that comes back short has put
// the first words of the new header over the old one; left so, the header
// would pair the new used counts with the old sequence numbers, and a load
// would read the previous copy with the counts of the new one.  So the rest
// is written straight after; only a write that fails or writes nothing ends
// the header write.
bool write_header(cfg_handle *h, std::span<const unsigned char> raw) {
    while (!raw.empty()) {
        const ssize_t n = _io_providers->write(h, raw.data(), raw.size());
        if (n <= 0 || static_cast<size_t>(n) > raw.size())
            return false;
        raw = raw.subspan(static_cast<size_t>(n));
    }
    return true;
}

bool seek_to(cfg_handle *h, off_t offset, int whence) {
    return _io_providers->seek(h, offset, whence) >= 0;
}

// Numbers the copy a commit writes one above the other copy's number, so
// that the next load selects it whatever the signs of the two numbers.  No
// number lies above the largest one: when the other copy has it, the other
// copy takes 0 and the written one 1.
void number_written_copy(int32_t &own, int32_t &other) {
    if (other == INT32_MAX) {
        own = 1;
        other = 0;
    } else {
        own = other + 1;
    }
}

// The two copies of one section in the image.
struct section_copies {
    char *a;
    char *b;
    size_t size;
};

// Moves a pointer of a section to the same offset in `target`, one of the
// section's copies.  A pointer inside either copy keeps its offset there;
// the copies are taken as half-open ranges, since the first byte past copy
// A is copy B's first (and the first past the last P copy lies past the
// image).  A cursor may also stand at the end of `from`, the copy it walked:
// it stays at the end.  Any other pointer is no pointer into the section and
// becomes null.
void move_pointer(char *&p, const section_copies &s, const char *from, char *target, bool cursor) {
    if (p == nullptr)
        return;
    if (cursor && from != nullptr && p == from + s.size) {
        p = target + s.size;
        return;
    }
    for (const char *base : {s.a, s.b}) {
        if (p >= base && p < base + s.size) {
            p = target + (p - base);
            return;
        }
    }
    p = nullptr;
}

// Makes the given copies current.  Every cursor and last-line pointer of the
// handle moves with them, so none is left in a copy that is no longer
// current (or outside its section).
void make_current(cfg_handle *h, char *cf_target, char *pf_target) {
    cfg_header *hdr = h->header;
    const section_copies cf{hdr->cf_copy_a, hdr->cf_copy_b, CFG_CF_SIZE};
    const section_copies pf{hdr->pf_copy_a, hdr->pf_copy_b, CFG_PF_SIZE};
    move_pointer(h->cf_cursor, cf, hdr->cf_current, cf_target, true);
    move_pointer(h->cf_last, cf, hdr->cf_current, cf_target, false);
    move_pointer(h->pf_cursor, pf, hdr->pf_current, pf_target, true);
    move_pointer(h->pf_last, pf, hdr->pf_current, pf_target, false);
    hdr->cf_current = cf_target;
    hdr->pf_current = pf_target;
}

void select_newer_copy(cfg_handle *h) {
    cfg_header *hdr = h->header;
    const bool b_newer = !cfg_copy_a_selected(*hdr);
    make_current(h, b_newer ? hdr->cf_copy_b : hdr->cf_copy_a,
                 b_newer ? hdr->pf_copy_b : hdr->pf_copy_a);
}

cfg_handle_block *block_of(const cfg_handle *h) {
    return reinterpret_cast<cfg_handle_block *>(const_cast<cfg_handle *>(h));
}

} // namespace

cfg_handle_state &cfg_state_of(cfg_handle *h) {
    return *static_cast<cfg_handle_state *>(cfg_handle_part(h, cfg_part::image));
}
const cfg_handle_state &cfg_state_of(const cfg_handle *h) {
    return *static_cast<const cfg_handle_state *>(cfg_handle_part(h, cfg_part::image));
}

cfg_handle *cfg_handle_new() {
    auto *block = new (std::nothrow) cfg_handle_block{};
    if (block == nullptr)
        return nullptr;
    auto *state = new (std::nothrow) cfg_handle_state{};
    if (state == nullptr) {
        delete block;
        return nullptr;
    }
    // Each layer's part, where that layer finds it (base/cfg_handle_parts.h).
    block->parts[static_cast<size_t>(cfg_part::provider)] = &state->provider;
    block->parts[static_cast<size_t>(cfg_part::lease)] = &state->lease;
    block->parts[static_cast<size_t>(cfg_part::image)] = state;
    return &block->pub;
}

void cfg_handle_delete(cfg_handle *h) {
    if (h == nullptr)
        return;
    cfg_handle_block *block = block_of(h);
    delete &cfg_state_of(h);
    delete block;
}

int cfg_lib_init() {
    if (process_state.lib_inited != 0)
        return 0;
    (void)cfg_cluster_init();
    cfg_local_init();
    ++process_state.lib_inited;
    return 0;
}

// ---------------------------------------------------------------------------
// Header and image
// ---------------------------------------------------------------------------

void cfg_allow_damaged_header(cfg_handle *h) {
    cfg_state_of(h).core.damaged_header_as_empty = true;
}

void cfg_set_memorymap(cfg_handle **hp) {
    cfg_handle *h = *hp;
    cfg_header *hdr = h->header;
    hdr->cf_copy_a = h->image + CFG_IMG_CF_A;
    hdr->cf_copy_b = hdr->cf_copy_a + CFG_CF_SIZE;
    hdr->pf_copy_a = hdr->cf_copy_b + CFG_CF_SIZE;
    hdr->pf_copy_b = hdr->pf_copy_a + CFG_PF_SIZE;
}

namespace {

// The areas of the image that a commit writes, in the order of the medium.
enum area : size_t { parser_area, cf_a_area, cf_b_area, pf_a_area, pf_b_area, area_count };
constexpr std::array<size_t, area_count> area_offset = {CFG_IMG_PARSER, CFG_IMG_CF_A, CFG_IMG_CF_B,
                                                        CFG_IMG_PF_A, CFG_IMG_PF_B};
constexpr off_t medium_offset(area a, size_t at = 0) {
    return static_cast<off_t>(CFG_HEADER_SIZE + area_offset[a] + at);
}

bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_medium(const cfg_medium_id &a, const cfg_medium_id &b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
           same_time(a.ctime, b.ctime);
}

cfg_core_state &core_of(cfg_handle *h) { return cfg_state_of(h).core; }

// Forgets what the handle knew of the medium: the next load reads it and the
// next commit compares with what it reads there.
void forget_medium(cfg_handle *h) {
    cfg_core_state &core = core_of(h);
    core.synced = false;
    core.medium_quiet = false;
    core.medium_confirmed = false;
    core.pf_b_tail_synced = false;
    core.medium_bytes.known.fill(0);
    for (auto &stale : core.c_blocks.shadow_stale)
        stale.reset();
}

// Records the medium as it stands now, its header being `raw`: the image's
// parser text and selected copies hold what it holds.  File times may tick
// coarsely: a file stamped with the current tick may be changed again in
// that tick without its times showing it.  Such a load is not remembered
// (the next load reads again), unless this handle itself wrote what the
// medium holds.  A time past the current tick's start is no coarse stamp:
// the file system stamps changes finely once their times were asked for
// (as the identity just did), so a later change shows, and the load is
// remembered.
void remember_medium(cfg_handle *h, std::span<const unsigned char, CFG_HEADER_SIZE> raw,
                     bool own_commit) {
    cfg_core_state &core = core_of(h);
    core.synced = _io_providers->identity(h, &core.medium) == 0;
    core.medium_quiet = false;
    if (core.synced && core.medium.ctime.tv_sec != 0) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        const bool this_tick = same_time(core.medium.ctime, now);
        if (!own_commit)
            core.synced = !this_tick;
        // A change time past the tick's start was stamped finely: the file
        // system then stamps every change after a query of the times finely,
        // so that one stamped in this tick shows too.
        const bool fine =
            core.medium.ctime.tv_sec > now.tv_sec ||
            (core.medium.ctime.tv_sec == now.tv_sec && core.medium.ctime.tv_nsec > now.tv_nsec);
        if (fine) {
            core.fine_times = true;
            core.fine_times_dev = core.medium.dev;
        }
        core.medium_quiet =
            !this_tick || (core.fine_times && core.fine_times_dev == core.medium.dev);
    }
    std::copy(raw.begin(), raw.end(), core.header.begin());
}

// Reads `count` bytes at `offset` of the medium: the number read (short at
// the end of a regular file), or -1 with errno.
ssize_t read_at(cfg_handle *h, off_t offset, char *dst, size_t count) {
    if (!seek_to(h, offset, SEEK_SET))
        return -1;
    return _io_providers->read(h, dst, count);
}

// Reads the used bytes of one selected copy.  Used bytes that a store cut
// short does not hold are cleared.
bool read_selected_copy(cfg_handle *h, area a, size_t used) {
    if (!seek_to(h, medium_offset(a), SEEK_SET))
        return false;
    // The read writes the copy's pages: lifted first, they do not fault one
    // by one in the kernel's copy (they count as written either way).
    core_of(h).c_blocks.watch.will_write(h->image + area_offset[a], used);
    return read_area(h, h->image + area_offset[a], used, 0, used) == 1;
}

// The load of the older packed format: every area in turn, whole.
int read_older_format(cfg_handle *h) {
    cfg_header *hdr = h->header;
    for (char *copy : {hdr->cf_copy_a, hdr->cf_copy_b})
        if (read_area(h, copy, CFG_OLD_CF_SIZE, 0, static_cast<size_t>(hdr->cf_used)) != 1)
            return -1;
    const auto pf_count = static_cast<size_t>(hdr->pf_used);
    for (char *copy : {hdr->pf_copy_a, hdr->pf_copy_b})
        if (read_area(h, copy, pf_count, 0, pf_count) != 1)
            return -1;
    return 1;
}

// Clears the parser area from `from` on, up to `to`: only the committed
// length is in use, and a declaration appended since (or one that an
// interrupted commit wrote partly beyond it) must never be read.
void clear_parser_tail(cfg_handle *h, size_t from, size_t to) {
    if (to > from)
        std::memset(h->image + CFG_IMG_PARSER + from, 0, to - from);
}

// Whether the current copy is a working copy that no line was changed in
// since it was prepared: its used bytes are those of the copy it was
// prepared from.
bool current_is_unedited_working_copy(cfg_handle *h) {
    const cfg_header *hdr = h->header;
    const cfg_core_state &core = core_of(h);
    const cfg_core_state::preparation &p = core.prepared;
    return hdr != nullptr && p.valid && p.cf_work == hdr->cf_current && p.cf_used == hdr->cf_used &&
           p.pf_used == hdr->pf_used && p.line_edits == cfg_provider_state_of(h).line_edits;
}

int load_image(cfg_handle **hp) {
    cfg_handle *h = *hp;
    // The current copy before the load: a line index built on it survives a
    // load that leaves the medium as the handle knew it, when that copy stays
    // current or is an unedited working copy of the copy the load selects
    // (the index holds offsets, which are the same in both).
    const char *current_before = h->header != nullptr ? h->header->cf_current : nullptr;
    const bool index_fits_selected = current_is_unedited_working_copy(h);
    if (h->header == nullptr) {
        h->header = static_cast<cfg_header *>(std::calloc(1, sizeof(cfg_header)));
        if (h->header == nullptr)
            return 0;
    }
    cfg_header *hdr = h->header;
    cfg_core_state &core = core_of(h);
    // A seek that fails counts as a failed header read: the record is then
    // set up below all the same, and the medium's errno is reported.
    const bool at_start = seek_to(h, 0, SEEK_SET);

    const uint32_t lock_bits = hdr->state & (HDR_READ_LOCKED | HDR_WRITE_LOCKED);
    const auto edited_parser_len =
        static_cast<size_t>(std::clamp<int32_t>(hdr->parser_len, 0, CFG_PARSER_SIZE));
    // Counts that moved since the working copy was prepared (a deleted line
    // changes no line through the provider) mean it was edited; the record's
    // counts are about to come back from the medium.
    if (hdr->cf_used != core.prepared.cf_used || hdr->pf_used != core.prepared.pf_used)
        core.prepared.valid = false;
    // The bytes read replace the record's; a short read leaves the rest of
    // the record as it was.
    std::array<unsigned char, CFG_HEADER_SIZE> raw{};
    cfg_encode_header(*hdr, raw);
    ssize_t got = at_start ? _io_providers->read(h, raw.data(), raw.size()) : -1;
    const int medium_errno = errno;
    if (got > 0)
        cfg_decode_header(raw, *hdr);
    hdr->state = lock_bits;
    cfg_set_memorymap(hp);
    // The medium is the same as at the handle's last load or commit when its
    // header and identity are; the image then holds what a read would give.
    cfg_medium_id now{};
    const bool unchanged = got == static_cast<ssize_t>(CFG_HEADER_SIZE) && core.synced &&
                           std::equal(raw.begin(), raw.end(), core.header.begin()) &&
                           _io_providers->identity(h, &now) == 0 && same_medium(now, core.medium);
    core.medium_confirmed = unchanged;
    // Another writer changed the store: the line index goes, unless the
    // copy this load selects holds the lines it describes at the same
    // offsets (checked once that copy is read).
    struct index_check {
        cfg_handle *h;
        bool pending = false;
        ~index_check() {
            if (pending)
                cfg_index_forget(h);
        }
    } index_after_read{h};
    if (!unchanged) {
        forget_medium(h);
        core.prepared.valid = false;
        index_after_read.pending = true;
    }
    const char *moved_index_base = nullptr;
    if (got < 0) {
        errno = medium_errno;
        return -1;
    }
    if (got != static_cast<ssize_t>(CFG_HEADER_SIZE))
        return 0;
    if (hdr->magic != CFG_MAGIC && hdr->magic != CFG_OLD_MAGIC)
        return 0;

    const bool old_format = hdr->magic == CFG_OLD_MAGIC;
    // A count past its area would make later walks leave the image.  The
    // header is damaged, not absent: taking it for an empty store would let
    // the next commit write an empty image over everything it holds.
    if (const cfg_count_fault bad = cfg_header_bad_count(*hdr); bad.field != nullptr) {
        if (core.damaged_header_as_empty)
            return 0;
        cfg_set_error(bad.message);
        errno = EIO;
        return -1;
    }
    if (old_format)
        hdr->magic = CFG_MAGIC;
    const auto parser_len = static_cast<size_t>(hdr->parser_len);

    if (unchanged) {
        // Only what this handle changed since is undone: the parser text
        // past the committed length.  The selected copies are never edited
        // (edits go to the other copy), and the header record came back
        // from the medium's bytes above.
        clear_parser_tail(h, parser_len, std::max(edited_parser_len, parser_len));
    } else {
        // The position is at the parser text, just past the header.  Only
        // its used bytes are read, but at least as many as a header has: a
        // store that holds fewer past its header holds no image.
        const size_t parser_read =
            old_format ? CFG_PARSER_SIZE : std::max(parser_len, CFG_HEADER_SIZE);
        if (const int r =
                read_area(h, h->image + CFG_IMG_PARSER, parser_read, CFG_HEADER_SIZE, parser_len);
            r != 1)
            return r;
        clear_parser_tail(h, parser_len, CFG_PARSER_SIZE);
        if (old_format) {
            if (read_older_format(h) != 1)
                return -1;
        } else {
            // Only the copies a load selects are read; the others are filled
            // by a write lock's preparation before anything reads them.
            const bool a = cfg_copy_a_selected(*hdr);
            // The load reads into the copy the line index was built on (the
            // store was committed to more than once since the handle's last
            // load): the lines it describes move to the other copy first,
            // which nothing reads before a preparation fills it again, so
            // that the index can still be checked against what is read.
            char *selected = a ? hdr->cf_copy_a : hdr->cf_copy_b;
            const cfg_line_index &index = cfg_state_of(h).line_index;
            if (index_after_read.pending && current_before == selected && index.covered() > 0 &&
                static_cast<int32_t>(index.used()) == hdr->cf_used &&
                (lock_bits & HDR_WRITE_LOCKED) == 0) {
                char *other = a ? hdr->cf_copy_b : hdr->cf_copy_a;
                core_of(h).c_blocks.watch.will_write(other, index.used());
                std::memcpy(other, selected, index.used());
                moved_index_base = other;
            }
            if (!read_selected_copy(h, a ? cf_a_area : cf_b_area,
                                    static_cast<size_t>(hdr->cf_used)) ||
                !read_selected_copy(h, a ? pf_a_area : pf_b_area,
                                    static_cast<size_t>(hdr->pf_used)))
                return -1;
            remember_medium(h, raw, false);
        }
    }

    select_newer_copy(h);
    // The lines the index was built on: the copy that was current, or, when
    // the load read into that one and it was an unedited working copy, the
    // copy it was made from.  Intact only where the load read the selected
    // copies alone and into another.
    const char *index_base = moved_index_base != nullptr ? moved_index_base : current_before;
    if (index_base == hdr->cf_current && index_fits_selected)
        index_base = hdr->cf_current == hdr->cf_copy_a ? hdr->cf_copy_b : hdr->cf_copy_a;
    if (index_after_read.pending && !old_format && index_base != nullptr &&
        index_base != hdr->cf_current && cfg_state_of(h).line_index.holds_for(h, index_base))
        index_after_read.pending = false; // only values changed
    else if (hdr->cf_current != current_before && !(unchanged && index_fits_selected))
        cfg_index_forget(h);
    h->cf_cursor = hdr->cf_current;
    h->pf_cursor = hdr->pf_current;
    return 1;
}

// Builds the schema tables from the handle's parser text, unless they were
// built from the same text and not since.  The tables depend on the text up
// to its length only: a load leaves the rest of the area NUL bytes.
std::string_view parser_text_of(const cfg_handle *h) {
    const auto len =
        static_cast<size_t>(std::clamp<int32_t>(h->header->parser_len, 0, CFG_PARSER_SIZE));
    return {h->image + CFG_IMG_PARSER, len};
}

// Records that the tables were just built from the handle's parser text.
void note_tables_built_from(const cfg_handle *h) {
    try {
        process_state.tables_text.assign(parser_text_of(h));
        process_state.tables_builds = cfg_schema().generation;
    } catch (const std::bad_alloc &) {
        process_state.tables_builds = ~uint64_t{0};
    }
}

void build_tables_for(cfg_handle *h) {
    if (process_state.tables_builds == cfg_schema().generation &&
        process_state.tables_text == parser_text_of(h))
        return;
    cfg_read_parser_config(h);
    note_tables_built_from(h);
}

// ---------------------------------------------------------------------------
// Partial commits of the C copies
//
// A commit writes the blocks of the working C copy that differ from what the
// medium holds there (the shadow), and the preparation after it makes the
// other copy equal to the committed one.  Comparing and copying the whole
// used copy costs more than the two flushes once the store is large, so the
// handle keeps, per 4 KiB block of the medium, which blocks may differ
// (cfg_core_state::c_copy_blocks), and only those are compared and copied.
// Why that leaves exactly what the whole compare and copy leave:
//  - unlike_medium[c] holds every block where copy c of the image may differ
//    from the shadow, unlike_other every block where copy A may differ from
//    copy B; both are full when the watch starts.
//  - The image's C copies change only by writes to their memory, and every
//    such write - the library's, a caller's through h->image, the kernel's
//    read() of a load - marks its pages in the kernel's watch
//    (image/cfg_write_watch.h), whose blocks are added to both sets before
//    either is used.  No record of the library's own changes is trusted: a
//    put only lifts the protection of the pages it is about to move, which
//    makes them count as written all the same.
//  - The shadow changes only where a commit copies the image's bytes into it
//    (they are then equal) and where learn_medium reads the medium into it
//    (those blocks are added to unlike_medium).
//  - After a commit's compare the image equals the shadow in every block
//    below the used count; after a preparation's copy the copies are equal
//    in every block below it.
// Without a watch of this process over the handle's present image (none
// offered by the kernel, a child after fork, an image the caller replaced)
// or without a shadow, every block is a candidate: the whole compare and
// copy, as before.
// ---------------------------------------------------------------------------

using block_set = cfg_core_state::c_copy_blocks::set;
constexpr size_t block_size = 4096;
constexpr size_t block_count = cfg_core_state::c_copy_blocks::count;
// Where the medium's pages fall in a C copy: the same for both copies.
constexpr size_t cf_lead = (CFG_HEADER_SIZE + CFG_IMG_CF_A) % block_size;
static_assert((CFG_HEADER_SIZE + CFG_IMG_CF_B) % block_size == cf_lead);
static_assert((cf_lead + CFG_CF_SIZE + block_size - 1) / block_size <= block_count);

constexpr size_t block_at(size_t offset) { return (offset + cf_lead) / block_size; }
constexpr size_t block_start(size_t b) { return b == 0 ? 0 : b * block_size - cf_lead; }
constexpr size_t block_end(size_t b) {
    return std::min(CFG_CF_SIZE, (b + 1) * block_size - cf_lead);
}

void mark_blocks(block_set &set, size_t from, size_t to) {
    if (from >= to)
        return;
    for (size_t b = block_at(from); b <= block_at(to - 1); ++b)
        set.set(b);
}

// Forgets the blocks that lie wholly below `count`.
void clear_blocks_below(block_set &set, size_t count) {
    for (size_t b = 0; b < block_count && block_end(b) <= count && block_start(b) < CFG_CF_SIZE;
         ++b)
        set.reset(b);
}

// The C copy an area is: 0 for copy A, 1 for copy B, -1 for another area.
int c_copy_of(area a) { return a == cf_a_area ? 0 : a == cf_b_area ? 1 : -1; }

// Adds bytes [from, to) of the two C copies (copy A's first byte is 0) as
// written; `copied` when the only writes were a copy from the other copy,
// which leaves the copies equal there.
void note_written(cfg_core_state::c_copy_blocks &cb, size_t from, size_t to, bool copied) {
    for (size_t c = 0; c < 2; ++c) {
        const size_t base = c * CFG_CF_SIZE;
        const size_t f = std::max(from, base);
        const size_t t = std::min(to, base + CFG_CF_SIZE);
        if (f < t) {
            mark_blocks(cb.unlike_medium[c], f - base, t - base);
            if (!copied)
                mark_blocks(cb.unlike_other, f - base, t - base);
        }
    }
}

// Whether the block sets bound what differs below `used` in the C copy
// `copy` (0 or 1), or in both (-1), with every write there since the sets
// were last brought up to date added.  A watch that is not running for this
// process and this image is started, with full sets.
bool blocks_watched(cfg_handle *h, size_t used, int copy) {
    cfg_core_state &core = core_of(h);
    cfg_core_state::c_copy_blocks &cb = core.c_blocks;
    if (core.medium_bytes.bytes == nullptr)
        return false;
    char *copies = h->image + CFG_IMG_CF_A;
    if (!cb.watch.watching(copies)) {
        if (!cb.watch.start(copies, 2 * CFG_CF_SIZE))
            return false;
        cb.unlike_medium[0].set();
        cb.unlike_medium[1].set();
        cb.unlike_other.set();
        return true;
    }
    for (size_t c = 0; c < 2; ++c) {
        if (copy >= 0 && static_cast<size_t>(copy) != c)
            continue;
        const size_t base = c * CFG_CF_SIZE;
        if (!cb.watch.take_written(
                [&cb](cfg_write_watch::span s) { note_written(cb, s.from, s.to, false); },
                {base, base + used}))
            return false;
    }
    return true;
}

// Makes the working C copy `to` an exact copy of the used bytes of `from`.
void copy_used_c(cfg_handle *h, const char *from, char *to, size_t used) {
    cfg_core_state::c_copy_blocks &cb = core_of(h).c_blocks;
    block_set &unlike = cb.unlike_other;
    if (!blocks_watched(h, used, -1)) {
        std::memcpy(to, from, used);
        clear_blocks_below(unlike, used);
    } else {
        for (size_t b = 0; b < block_count && block_start(b) < used;) {
            if (!unlike.test(b)) {
                ++b;
                continue;
            }
            size_t e = b + 1;
            while (e < block_count && block_start(e) < used && unlike.test(e))
                ++e;
            const size_t start = block_start(b);
            const size_t end = std::min(used, block_end(e - 1));
            cb.watch.will_write(to + start, end - start);
            std::memcpy(to + start, from + start, end - start);
            b = e;
        }
        clear_blocks_below(unlike, used);
        // The sets were up to date before the copy, so every page written
        // since is the copy's own: the copies are equal there, and the
        // working copy may differ from its shadow.
        const size_t base = to == h->header->cf_copy_a ? 0 : CFG_CF_SIZE;
        (void)cb.watch.take_written(
            [&cb](cfg_write_watch::span s) { note_written(cb, s.from, s.to, true); },
            {base, base + used});
    }
}

// The shadow of the medium's areas, allocated when first needed; null when
// memory is short (a commit then writes its areas whole).
char *medium_shadow(cfg_handle *h) {
    cfg_core_state::shadow &s = core_of(h).medium_bytes;
    if (s.bytes == nullptr) {
        s.bytes = static_cast<char *>(std::malloc(CFG_IMAGE_SIZE));
        s.known.fill(0);
    }
    return s.bytes;
}

// Makes the shadow of area `a` know its first `count` bytes, reading from
// the medium what it does not know yet.  Bytes past the end of a regular
// file stay unknown.  False (errno set) when the medium failed.
bool learn_medium(cfg_handle *h, area a, size_t count) {
    cfg_core_state::shadow &s = core_of(h).medium_bytes;
    char *shadow = medium_shadow(h);
    size_t &known = s.known[a];
    if (shadow == nullptr || known >= count)
        return true;
    const ssize_t n =
        read_at(h, medium_offset(a, known), shadow + area_offset[a] + known, count - known);
    if (n < 0)
        return false;
    const size_t learned = std::min(static_cast<size_t>(n), count - known);
    if (const int c = c_copy_of(a); c >= 0)
        mark_blocks(core_of(h).c_blocks.unlike_medium[static_cast<size_t>(c)], known,
                    known + learned);
    known += learned;
    return true;
}

// Gives P copy B, before it becomes the working copy, what the medium holds
// past the bytes the preparation copies over it: a commit to copy B writes
// it whole, and so must write there what a full load would have read.
void restore_pf_b_tail(cfg_handle *h, size_t from) {
    cfg_core_state &core = core_of(h);
    if (core.pf_b_tail_synced || from >= CFG_PF_SIZE)
        return;
    const errno_kept kept;
    if (learn_medium(h, pf_b_area, CFG_PF_SIZE) && core.medium_bytes.bytes != nullptr) {
        const size_t known = core.medium_bytes.known[pf_b_area];
        char *tail = h->header->pf_copy_b + from;
        if (known > from)
            std::memcpy(tail, core.medium_bytes.bytes + CFG_IMG_PF_B + from, known - from);
        // Past the end of a file: what a load of a short store leaves.
        if (known < CFG_PF_SIZE)
            std::memset(h->header->pf_copy_b + std::max(known, from), 0,
                        CFG_PF_SIZE - std::max(known, from));
    }
}

// One area a commit writes: its first `count` bytes.
struct commit_area {
    area a;
    size_t count;
};

// Writes the bytes of an area that differ from what the medium holds (the
// shadow), in blocks aligned as the medium's pages, in ascending order.
// Sets `wrote` when anything was written.  False with errno (and for a
// write, the message) when a seek, read or write failed.
bool write_changed(cfg_handle *h, const commit_area &c, bool &wrote) {
    constexpr size_t block = 4096;
    if (c.count == 0)
        return true;
    if (!learn_medium(h, c.a, c.count))
        return false;
    cfg_core_state::shadow &s = core_of(h).medium_bytes;
    const char *image = h->image + area_offset[c.a];
    char *shadow = s.bytes != nullptr ? s.bytes + area_offset[c.a] : nullptr;
    const size_t known = shadow != nullptr ? s.known[c.a] : 0;
    const auto base = static_cast<size_t>(medium_offset(c.a));
    const int copy = c_copy_of(c.a);
    block_set *unlike =
        copy >= 0 ? &core_of(h).c_blocks.unlike_medium[static_cast<size_t>(copy)] : nullptr;
    const bool bounded = unlike != nullptr && blocks_watched(h, c.count, copy);
    block_set *stale =
        copy >= 0 ? &core_of(h).c_blocks.shadow_stale[static_cast<size_t>(copy)] : nullptr;
    auto differs = [&](size_t from, size_t to) {
        if (to > known)
            return true;
        if (bounded && !unlike->test(block_at(from)))
            return false;
        if (stale != nullptr && stale->test(block_at(from)))
            return true;
        return std::memcmp(image + from, shadow + from, to - from) != 0;
    };
    size_t run_start = 0;
    bool in_run = false;
    // Block boundaries fall on multiples of the block size on the medium.
    for (size_t at = 0; at < c.count;) {
        const size_t end = std::min(c.count, (base + at) / block * block + block - base);
        const bool changed = differs(at, end);
        if (changed && !in_run) {
            run_start = at;
            in_run = true;
        }
        const bool last = end == c.count;
        if (in_run && (!changed || last)) {
            const size_t run_end = changed ? end : at;
            if (!seek_to(h, static_cast<off_t>(base + run_start), SEEK_SET) ||
                !write_block(h, image + run_start, run_end - run_start))
                return false;
            // While the watch bounds the compares, a block written here is
            // compared again only once it was written since, and is then
            // written whatever the shadow holds: the shadow need not learn it.
            if (bounded)
                mark_blocks(*stale, run_start, run_end);
            else if (shadow != nullptr)
                std::memcpy(shadow + run_start, image + run_start, run_end - run_start);
            wrote = true;
            in_run = false;
        }
        at = end;
    }
    if (shadow != nullptr) {
        s.known[c.a] = std::max(known, c.count);
        if (unlike != nullptr)
            clear_blocks_below(*unlike, c.count);
    }
    return true;
}

void set_error_keeping_errno(const char *msg) {
    keeping_errno([msg] { cfg_set_error(msg); });
}

enum class commit_outcome {
    not_written,        // failed before the header: the medium keeps the old state
    header_not_durable, // the header was written but its flush failed
    durable,
};

// The write sequence of a commit: the changed data, one flush, the header,
// one flush.  errno and the message are set for a failure.
commit_outcome write_commit(cfg_handle *h, std::span<const commit_area> areas,
                            std::span<const unsigned char, CFG_HEADER_SIZE> raw) {
    bool wrote = false;
    for (const commit_area &c : areas)
        if (!write_changed(h, c, wrote))
            return commit_outcome::not_written;
    if (wrote && _io_providers->sync(h) != 0) {
        set_error_keeping_errno("cfg_commit: data write failed");
        return commit_outcome::not_written;
    }
    // The data went to the copy the header does not select: the header is
    // what another node would read, and only written while the cluster
    // lease is still held.
    if (!cfg_lease_write_allowed(h))
        return commit_outcome::not_written;
    if (!seek_to(h, 0, SEEK_SET))
        return commit_outcome::not_written;
    if (!write_header(h, raw)) {
        set_error_keeping_errno("cfg_commit: header write failed");
        return commit_outcome::not_written;
    }
    if (_io_providers->sync(h) != 0) {
        set_error_keeping_errno("cfg_commit: header write failed");
        return commit_outcome::header_not_durable;
    }
    return commit_outcome::durable;
}

} // namespace

int cfg_read(cfg_handle **hp) {
    const int loaded = load_image(hp);
    // What a failed load left is not the store: the next lock loads again.
    if (loaded < 0 && (*hp)->header != nullptr)
        (*hp)->header->state |= HDR_STALE; // sets no errno
    return loaded;
}

void cfg_init_header(cfg_handle *h) {
    cfg_header *hdr = h->header;
    hdr->magic = CFG_MAGIC;
    hdr->commit_time = static_cast<int32_t>(std::time(nullptr));
    hdr->seq_a = 1;
    hdr->seq_b = 1;
    hdr->reserved1 = 0;
    hdr->parser_len = 0;
    hdr->parser_size = 0;
    hdr->cf_used = 0;
    hdr->pf_used = 0;
}

void cfg_prepare_working_copy(cfg_handle *h) {
    cfg_header *hdr = h->header;
    // The newer copy is the one a load selects; the other becomes the
    // working copy and starts as an exact copy of what a reader sees.
    const bool a_newer = cfg_copy_a_selected(*hdr);
    char *cf_newer = a_newer ? hdr->cf_copy_a : hdr->cf_copy_b;
    char *cf_work = a_newer ? hdr->cf_copy_b : hdr->cf_copy_a;
    char *pf_newer = a_newer ? hdr->pf_copy_a : hdr->pf_copy_b;
    char *pf_work = a_newer ? hdr->pf_copy_b : hdr->pf_copy_a;
    const auto pf_used = static_cast<size_t>(hdr->pf_used);
    cfg_core_state &core = core_of(h);
    cfg_core_state::preparation &last = core.prepared;
    // A working copy that no line was changed in since it was prepared from
    // the same selected copy (nothing loaded into that since) already is
    // its exact copy: a write lock after an unlock that dropped nothing
    // copies nothing.
    const bool still_prepared = last.valid && last.cf_work == cf_work &&
                                last.cf_used == hdr->cf_used && last.pf_used == hdr->pf_used &&
                                last.line_edits == cfg_provider_state_of(h).line_edits;
    if (!still_prepared) {
        if (a_newer)
            restore_pf_b_tail(h, pf_used);
        copy_used_c(h, cf_newer, cf_work, static_cast<size_t>(hdr->cf_used));
        std::memcpy(pf_work, pf_newer, pf_used);
        // Edits of copy B from now on are on no medium.
        if (a_newer)
            core.pf_b_tail_synced = false;
        last = {true, cf_work, hdr->cf_used, hdr->pf_used, cfg_provider_state_of(h).line_edits};
    }

    // The line index describes the current copy by offsets: it holds for a
    // working copy made from it, not for one made from another copy.
    if (hdr->cf_current != cf_newer)
        cfg_index_forget(h);
    // Cursors and last-line pointers keep their offsets in the working copy.
    make_current(h, cf_work, pf_work);
}

void cfg_start_fresh_image(cfg_handle *h) {
    cfg_index_forget(h);
    core_of(h).prepared.valid = false;
    cfg_init_header(h);
    select_newer_copy(h);
    // No declaration either: text left in the parser area by an earlier
    // load (or a partial read) would otherwise be read after the first new
    // declaration.
    std::memset(h->image + CFG_IMG_PARSER, 0, CFG_PARSER_SIZE);
}

void cfg_distrust_unselected_areas(cfg_handle *h) {
    cfg_core_state &core = core_of(h);
    // Nothing at all was written to a regular file whose identity is still
    // the one taken when the handle last loaded or committed, at a time a
    // later write was bound to show in it: what the handle knew of every
    // area still holds, and the next commit need not read them back.  A
    // cluster's store may be written by another node, which this node's view
    // of its times need not show.
    // The load that the lock made just before may have found it so already.
    const bool confirmed = std::exchange(core.medium_confirmed, false);
    if (core.synced && core.medium_quiet && !cfg_lease_state_of(h).leased) {
        cfg_medium_id now{};
        if (confirmed || (_io_providers->identity(h, &now) == 0 && same_medium(now, core.medium)))
            return;
    }
    // Only the copies the header selects are known to hold what the handle
    // read or wrote: every writer writes the parser text and the other
    // copies before its header.
    const bool a_selected = cfg_copy_a_selected(*h->header);
    auto &known = core.medium_bytes.known;
    known[parser_area] = 0;
    known[a_selected ? cf_b_area : cf_a_area] = 0;
    core.c_blocks.shadow_stale[a_selected ? 1 : 0].reset();
    known[a_selected ? pf_b_area : pf_a_area] = 0;
    if (a_selected)
        core.pf_b_tail_synced = false;
}

void cfg_image_will_write(cfg_handle *h, char *p, size_t len) {
    core_of(h).c_blocks.watch.will_write(p, len);
}

void cfg_mark_declared(cfg_handle *h) {
    note_tables_built_from(h);
    h->header->state |= HDR_STALE;
    core_of(h).declared_under_lock = true;
}

cfg_image_result cfg_bring_image_up_to_date(cfg_handle *h, bool rebuild_tables) {
    cfg_core_state &core = core_of(h);
    // Only a load of this call confirms the medium to the lock that follows.
    core.medium_confirmed = false;
    if (h->header != nullptr && (h->header->state & HDR_STALE) == 0)
        return cfg_image_result::current;
    const bool declared = std::exchange(core.declared_under_lock, false);
    if (declared && h->header != nullptr && (h->header->state & HDR_WRITE_LOCKED) != 0) {
        // Nobody else can have committed under the lock the declaration was
        // made under: the handle's image is the newest state there is.  The
        // tables were built from its parser text when it was declared.
        h->header->state &= ~static_cast<uint32_t>(HDR_STALE);
        if (rebuild_tables)
            build_tables_for(h);
        h->cf_cursor = h->header->cf_current;
        h->pf_cursor = h->header->pf_current;
        return cfg_image_result::current;
    }
    const int loaded = cfg_read(&h);
    if (h->header == nullptr)
        return cfg_image_result::no_header;
    cfg_image_result result = cfg_image_result::loaded;
    if (loaded < 0) {
        // What was read is not the store, and a commit from it would write
        // over the store: an empty image, still stale, so that nothing of a
        // partial read is interpreted and the next lock loads again.  The
        // caller gives up the lock.
        keeping_errno([h] {
            cfg_start_fresh_image(h);
            h->header->state |= HDR_STALE;
        });
        return cfg_image_result::medium_error;
    }
    if (loaded == 0) {
        // Nothing valid on the medium: go on from an empty image, never from
        // counts that a failed load left behind.  An empty store declares
        // nothing either.
        cfg_start_fresh_image(h);
        result = cfg_image_result::fresh;
    }
    if (rebuild_tables)
        build_tables_for(h);
    if ((h->header->state & HDR_WRITE_LOCKED) != 0)
        cfg_prepare_working_copy(h);
    h->cf_cursor = h->header->cf_current;
    h->pf_cursor = h->header->pf_current;
    return result;
}

int cfg_reload_stale(cfg_handle *h) {
    switch (cfg_bring_image_up_to_date(h, false)) {
    case cfg_image_result::medium_error:
    case cfg_image_result::no_header: {
        // What was read is not the store: end the lock rather than let a
        // commit from it write over the store.
        keeping_errno([h] { cfg_release_store_lock(h); });
        return -1;
    }
    case cfg_image_result::fresh:
        return 0;
    default:
        return 1;
    }
}

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

cfg_handle *cfg_make_handle(const char *path) {
    cfg_handle local{};
    if (_io_providers->open(&local, path) == nullptr)
        return nullptr;
    local.lock_fd = -1;
    local.image = static_cast<char *>(std::calloc(1, CFG_IMAGE_SIZE));
    if (local.image == nullptr) {
        _io_providers->close(&local);
        errno = ENOMEM;
        return nullptr;
    }
    cfg_handle *h = cfg_handle_new();
    if (h == nullptr) {
        _io_providers->close(&local);
        std::free(local.image);
        errno = ENOMEM;
        return nullptr;
    }
    *h = local;
    if (h->store_size > CFG_STORE_SIZE) {
        cfg_free_handle(h);
        errno = ENOMEM;
        return nullptr;
    }
    return h;
}

void cfg_free_handle(cfg_handle *h) {
    _io_providers->close(h);
    // The watch's protection must not outlive the image's memory.
    core_of(h).c_blocks.watch.stop();
    std::free(h->image);
    std::free(h->header);
    std::free(h->resource);
    cfg_handle_delete(h);
}

// ---------------------------------------------------------------------------
// The well-known location file
// ---------------------------------------------------------------------------

char *cfg_location_file(const char *path, int mode) {
    const char *file = paths::location_file();
    size_t path_len = 0;
    if (mode == 0) {
        // Refused before the file is touched, so nothing is created or cut.
        if (path == nullptr || (path_len = std::strlen(path)) > CFG_LOCATION_MAX) {
            cfg_set_error("cfg_location: filename too big or missing");
            return nullptr;
        }
    }
    const int flags = (mode == 1 ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC;
    scoped_fd fd(::open(file, flags, 0644));
    if (fd.get() < 0)
        return nullptr;
    if (mode != 0)
        return read_location(fd.get());

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 ||
        !replace_location_file(file, std::string_view(path, path_len), st)) {
        cfg_set_error("cfg_location: write to well known failed");
        return nullptr;
    }
    // Read back what now stands under the name.
    scoped_fd fresh(::open(file, O_RDONLY | O_CLOEXEC));
    return read_location(fresh.get());
}

// ---------------------------------------------------------------------------
// Commit and rewind
// ---------------------------------------------------------------------------

bool cfg_commit_refused(cfg_handle *h) {
    // No handle: the lock check that follows refuses it.
    if (h == nullptr || !core_of(h).damaged_header_as_empty)
        return false;
    errno = EPERM;
    return true;
}

int cfg_commit_image(cfg_handle *h) {
    cfg_header *hdr = h->header;
    if (hdr->magic != CFG_MAGIC) {
        cfg_set_error("cfg_commit: bad header - commit failed");
        return 0;
    }
    // A medium that cannot hold a whole store (a device smaller than one)
    // takes no commit, whichever copy this one would write: one that fits
    // would only be followed by one that does not.
    if (h->store_size != 0 && h->store_size < CFG_STORE_SIZE) {
        cfg_set_error("cfg_commit: the device is smaller than a store");
        errno = ENOSPC;
        return 0;
    }

    // The header to write; the handle's record takes it only when the commit
    // succeeded, so a failed commit can simply be retried.
    cfg_header next = *hdr;
    // parser_size is never checked on load: a corrupt value wraps like the
    // 32-bit word it is.
    next.total = static_cast<int32_t>(static_cast<uint32_t>(next.parser_size) +
                                      static_cast<uint32_t>(next.cf_used) +
                                      static_cast<uint32_t>(next.pf_used));
    next.commit_time = static_cast<int32_t>(std::time(nullptr));
    const bool copy_a = hdr->cf_current == hdr->cf_copy_a;
    if (copy_a)
        number_written_copy(next.seq_a, next.seq_b);
    else
        number_written_copy(next.seq_b, next.seq_a);
    std::array<unsigned char, CFG_HEADER_SIZE> raw{};
    cfg_encode_header(next, raw);

    // What the medium must hold afterwards: the whole parser text, the used
    // bytes of the working C copy, and of the working P copy its used bytes
    // (copy A) or all of it (copy B), nothing when none is used.  The copy
    // the header selects is never written.
    const auto pf_used = static_cast<size_t>(hdr->pf_used);
    const size_t pf_written = pf_used == 0 ? 0 : copy_a ? pf_used : CFG_PF_SIZE;
    const commit_area areas[] = {
        {parser_area, CFG_PARSER_SIZE},
        {copy_a ? cf_a_area : cf_b_area, static_cast<size_t>(hdr->cf_used)},
        {copy_a ? pf_a_area : pf_b_area, pf_written},
    };
    const commit_outcome outcome = write_commit(h, areas, raw);
    // errno from the commit's last step, whatever the steps after it set.
    const errno_kept kept;
    if (outcome == commit_outcome::not_written) {
        // errno and the message from the step that failed; whatever part of
        // the data reached the medium, the header there is the old one.
        forget_medium(h);
        return 0;
    }
    hdr->total = next.total;
    hdr->commit_time = next.commit_time;
    hdr->seq_a = next.seq_a;
    hdr->seq_b = next.seq_b;
    if (outcome == commit_outcome::durable) {
        remember_medium(h, raw, true);
        if (!copy_a && pf_used != 0)
            core_of(h).pf_b_tail_synced = true;
    } else {
        forget_medium(h);
    }
    // The committed copy is now the one the medium selects: further edits
    // under this lock go to the other copy, so no later commit rewrites it.
    // That holds also when the header's flush failed (the medium may select
    // it): a retry then writes the other copy.
    core_of(h).prepared.valid = false;
    cfg_prepare_working_copy(h);
    return outcome == commit_outcome::durable ? 1 : 0;
}

void cfg_rewind_cursors(cfg_handle *h, int which) {
    if (h == nullptr || h->header == nullptr)
        return;
    if (which == CFG_SECTION_C || which == CFG_SECTION_BOTH)
        h->cf_cursor = h->header->cf_current;
    if (which == CFG_SECTION_P || which == CFG_SECTION_BOTH)
        h->pf_cursor = h->header->pf_current;
}

} // namespace mervane
