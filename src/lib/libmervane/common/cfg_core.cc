// cfg_core.cc - store core: handles, start-up, last error, the well-known
// location file, and the store image (load, commit, rewind).
#include "cfg_private.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libintl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace mervane {

// Process-wide state of the store core.
const char *cfg_perror_str = nullptr;
int cfg_severity = 0;
int _cfg_lib_inited = 0;
int cfg_lockd = 0;

namespace {

// The location buffer: the path last read, NUL-terminated.
constexpr size_t CFG_LOCATION_MAX = 80;
char config_file[CFG_LOCATION_MAX + 1];

bool write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Replaces the location file's content with `path` through a temporary file
// in the same directory renamed over it, so that a failed write leaves the
// previous content in place.  A location file that is a symbolic link stays
// one: the file it names is replaced.  `st` is the status of the present
// file, whose permissions and (where permitted) owner the new one takes.
bool replace_location_file(const char *file, std::string_view path, const struct stat &st) {
    char *resolved = ::realpath(file, nullptr);
    if (resolved == nullptr)
        return false;
    const std::string target = resolved;
    std::free(resolved);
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
    if (!ok) {
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
    }
    return ok;
}

// Reads the location file's first bytes into config_file.  The path ends
// at the first newline: editors end the file with one, and it is no part
// of the path.
char *read_location(int fd) {
    std::memset(config_file, 0, sizeof config_file);
    ssize_t n = -1;
    if (fd >= 0) {
        do {
            n = ::pread(fd, config_file, CFG_LOCATION_MAX, 0);
        } while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
        cfg_set_error("cfg_location: read from well known failed");
        return nullptr;
    }
    if (char *newline = std::strchr(config_file, '\n'); newline != nullptr)
        std::memset(newline, 0, static_cast<size_t>(config_file + sizeof config_file - newline));
    return config_file;
}

uint32_t load_be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void store_be32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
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

// Writes a whole block through the provider.  A short write counts as a
// failure (EIO), so the commit stops before the header.
bool write_block(cfg_handle *h, const char *src, size_t count) {
    ssize_t n = _io_providers->write(h, src, count);
    if (n < 0)
        return false;
    if (static_cast<size_t>(n) != count) {
        errno = EIO;
        return false;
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

// Numbers the copy a commit writes: 1 when its own number is negative,
// otherwise one above the other copy's.  No number lies above the largest
// one, and a wrapped (negative) number would leave the other copy selected
// at this and every later commit: the other copy then takes 0 and the
// written one 1, so that the medium selects what was just written.
void number_written_copy(int32_t &own, int32_t &other) {
    if (own < 0) {
        own = 1;
    } else if (other == INT32_MAX) {
        own = 1;
        other = 0;
    } else {
        own = other + 1;
    }
}

void select_newer_copy(cfg_header *hdr) {
    const bool b_newer = !cfg_copy_a_selected(*hdr);
    hdr->cf_current = b_newer ? hdr->cf_copy_b : hdr->cf_copy_a;
    hdr->pf_current = b_newer ? hdr->pf_copy_b : hdr->pf_copy_a;
}

bool counts_fit(const cfg_header &hdr, size_t cf_capacity, size_t pf_capacity) {
    return hdr.parser_len >= 0 && static_cast<size_t>(hdr.parser_len) <= CFG_PARSER_SIZE &&
           hdr.cf_used >= 0 && static_cast<size_t>(hdr.cf_used) <= cf_capacity &&
           hdr.pf_used >= 0 && static_cast<size_t>(hdr.pf_used) <= pf_capacity;
}

// A handle record and, beside it, the library's own state of the handle.
// The public record comes first, so the handle's address is the block's.
struct handle_block {
    cfg_handle pub;
    cfg_handle_state *state;
};
static_assert(std::is_standard_layout_v<handle_block>);

handle_block *block_of(const cfg_handle *h) {
    return reinterpret_cast<handle_block *>(const_cast<cfg_handle *>(h));
}

} // namespace

cfg_handle_state &cfg_state_of(cfg_handle *h) { return *block_of(h)->state; }
const cfg_handle_state &cfg_state_of(const cfg_handle *h) { return *block_of(h)->state; }

cfg_handle *cfg_handle_new() {
    auto *block = new (std::nothrow) handle_block{};
    if (block == nullptr)
        return nullptr;
    block->state = new (std::nothrow) cfg_handle_state{};
    if (block->state == nullptr) {
        delete block;
        return nullptr;
    }
    return &block->pub;
}

void cfg_handle_delete(cfg_handle *h) {
    if (h == nullptr)
        return;
    handle_block *block = block_of(h);
    delete block->state;
    delete block;
}

void cfg_set_error(const char *msg) {
    cfg_perror_str = dgettext("cfg", msg);
    cfg_severity = 1;
}

int cfg_lib_init() {
    if (_cfg_lib_inited != 0)
        return 0;
    (void)cfg_cluster_init();
    cfg_local_init();
    ++_cfg_lib_inited;
    return 0;
}

// ---------------------------------------------------------------------------
// Header and image
// ---------------------------------------------------------------------------

void cfg_encode_header(const cfg_header &hdr, std::span<unsigned char, CFG_HEADER_SIZE> out) {
    const uint32_t words[CFG_HEADER_WORDS] = {
        hdr.magic,
        hdr.state,
        static_cast<uint32_t>(hdr.commit_time),
        hdr.reserved1,
        static_cast<uint32_t>(hdr.total),
        static_cast<uint32_t>(hdr.parser_len),
        static_cast<uint32_t>(hdr.parser_size),
        0, // cf_current: no meaning on the medium
        static_cast<uint32_t>(hdr.cf_used),
        hdr.reserved2,
        0, // pf_current
        static_cast<uint32_t>(hdr.pf_used),
        hdr.reserved3,
        0, 0, 0, 0, // the four copy pointers
        static_cast<uint32_t>(hdr.seq_a),
        static_cast<uint32_t>(hdr.seq_b),
    };
    for (size_t i = 0; i < CFG_HEADER_WORDS; ++i)
        store_be32(out.data() + 4 * i, words[i]);
}

void cfg_decode_header(std::span<const unsigned char, CFG_HEADER_SIZE> in, cfg_header &hdr) {
    auto word = [&](size_t i) { return load_be32(in.data() + 4 * i); };
    hdr.magic = word(0);
    hdr.state = word(1);
    hdr.commit_time = static_cast<int32_t>(word(2));
    hdr.reserved1 = word(3);
    hdr.total = static_cast<int32_t>(word(4));
    hdr.parser_len = static_cast<int32_t>(word(5));
    hdr.parser_size = static_cast<int32_t>(word(6));
    hdr.cf_used = static_cast<int32_t>(word(8));
    hdr.reserved2 = word(9);
    hdr.pf_used = static_cast<int32_t>(word(11));
    hdr.reserved3 = word(12);
    hdr.seq_a = static_cast<int32_t>(word(17));
    hdr.seq_b = static_cast<int32_t>(word(18));
    // Words 7, 10 and 13..16 are pointers: never taken from the medium.
}

void cfg_set_memorymap(cfg_handle **hp) {
    cfg_handle *h = *hp;
    cfg_header *hdr = h->header;
    hdr->cf_copy_a = h->image + CFG_IMG_CF_A;
    hdr->cf_copy_b = hdr->cf_copy_a + CFG_CF_SIZE;
    hdr->pf_copy_a = hdr->cf_copy_b + CFG_CF_SIZE;
    hdr->pf_copy_b = hdr->pf_copy_a + CFG_PF_SIZE;
}

int cfg_read(cfg_handle **hp) {
    cfg_handle *h = *hp;
    cfg_index_forget(h);
    if (h->header == nullptr) {
        h->header = static_cast<cfg_header *>(std::calloc(1, sizeof(cfg_header)));
        if (h->header == nullptr)
            return 0;
    }
    cfg_header *hdr = h->header;
    // A seek that fails counts as a failed header read: the record is then
    // set up below all the same, and the medium's errno is reported.
    const bool at_start = seek_to(h, 0, SEEK_SET);

    const uint32_t lock_bits = hdr->state & (HDR_READ_LOCKED | HDR_WRITE_LOCKED);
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
    if (got < 0) {
        errno = medium_errno;
        return -1;
    }
    if (got != static_cast<ssize_t>(CFG_HEADER_SIZE))
        return 0;
    if (hdr->magic != CFG_MAGIC && hdr->magic != CFG_OLD_MAGIC)
        return 0;

    const bool old_format = hdr->magic == CFG_OLD_MAGIC;
    const size_t cf_count = old_format ? CFG_OLD_CF_SIZE : CFG_CF_SIZE;
    // A count past its area would make later walks leave the image.
    if (!counts_fit(*hdr, cf_count, CFG_PF_SIZE))
        return 0;
    const size_t pf_count = old_format ? static_cast<size_t>(hdr->pf_used) : CFG_PF_SIZE;
    if (old_format)
        hdr->magic = CFG_MAGIC;

    if (const int r = read_area(h, h->image + CFG_IMG_PARSER, CFG_PARSER_SIZE, CFG_HEADER_SIZE,
                                 static_cast<size_t>(hdr->parser_len));
        r != 1)
        return r;
    // Only parser_len bytes are in use; the rest of the area is NUL bytes.
    // Clearing it keeps a declaration that an interrupted commit wrote
    // partly beyond the committed length from ever being read.
    std::memset(h->image + CFG_IMG_PARSER + hdr->parser_len, 0,
                CFG_PARSER_SIZE - static_cast<size_t>(hdr->parser_len));
    // Short reads are accepted (a regular store holds only what a commit
    // wrote); a read that fails ends the load as a medium error.
    for (char *copy : {hdr->cf_copy_a, hdr->cf_copy_b})
        if (read_area(h, copy, cf_count, 0, static_cast<size_t>(hdr->cf_used)) != 1)
            return -1;
    for (char *copy : {hdr->pf_copy_a, hdr->pf_copy_b})
        if (read_area(h, copy, pf_count, 0, static_cast<size_t>(hdr->pf_used)) != 1)
            return -1;

    select_newer_copy(hdr);
    h->cf_cursor = hdr->cf_current;
    h->pf_cursor = hdr->pf_current;
    return 1;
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
    // The line index describes the current copy by offsets: it holds for a
    // working copy made from it, not for one made from another copy.
    if (hdr->cf_current != cf_newer)
        cfg_index_forget(h);
    std::memcpy(cf_work, cf_newer, static_cast<size_t>(hdr->cf_used));
    std::memcpy(pf_work, pf_newer, static_cast<size_t>(hdr->pf_used));

    // Cursors and last-line pointers keep their offsets in the working copy.
    auto follow = [](char *&p, const char *old_base, char *new_base, size_t size) {
        if (p != nullptr && old_base != nullptr && p >= old_base && p <= old_base + size)
            p = new_base + (p - old_base);
    };
    follow(h->cf_cursor, hdr->cf_current, cf_work, CFG_CF_SIZE);
    follow(h->cf_last, hdr->cf_current, cf_work, CFG_CF_SIZE);
    follow(h->pf_cursor, hdr->pf_current, pf_work, CFG_PF_SIZE);
    follow(h->pf_last, hdr->pf_current, pf_work, CFG_PF_SIZE);
    hdr->cf_current = cf_work;
    hdr->pf_current = pf_work;
}

void cfg_start_fresh_image(cfg_handle *h) {
    cfg_index_forget(h);
    cfg_init_header(h);
    select_newer_copy(h->header);
    // No declaration either: text left in the parser area by an earlier
    // load (or a partial read) would otherwise be read after the first new
    // declaration.
    std::memset(h->image + CFG_IMG_PARSER, 0, CFG_PARSER_SIZE);
}

int cfg_reload_stale(cfg_handle *h) {
    const bool write_locked = (h->header->state & HDR_WRITE_LOCKED) != 0;
    const int loaded = cfg_read(&h);
    if (loaded < 0) {
        // The medium failed: what was read is not the store, and a commit
        // from it would write over the store.  End the lock instead.
        const int saved = errno;
        cfg_start_fresh_image(h);
        cfg_unlock(h);
        errno = saved;
        return -1;
    }
    if (loaded == 0) {
        // Nothing valid on the medium: go on from an empty image, as a lock
        // does, never from counts that a failed load left behind.
        cfg_start_fresh_image(h);
    }
    if (write_locked)
        cfg_prepare_working_copy(h);
    h->cf_cursor = h->header->cf_current;
    h->pf_cursor = h->header->pf_current;
    return loaded;
}

} // namespace mervane

using namespace mervane;

// ---------------------------------------------------------------------------
// Exported: handles and errors
// ---------------------------------------------------------------------------

extern "C" cfg_handle *cfg_open(const char *location) {
    cfg_handle local{};
    cfg_lib_init();
    if (location != nullptr) {
        cfg_set_error("cfg_open: non-standard location not supported");
        return nullptr;
    }
    const char *path = cfg_location(nullptr, 1);
    if (path == nullptr) {
        cfg_set_error("cfg_open: unable to open configuration location");
        return nullptr;
    }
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
        cfg_close(h);
        errno = ENOMEM;
        return nullptr;
    }
    cfg_lockd = cfg_lockd_init();
    return h;
}

extern "C" void cfg_close(cfg_handle *h) {
    if (h == nullptr)
        return;
    _io_providers->close(h);
    std::free(h->image);
    std::free(h->header);
    std::free(h->resource);
    cfg_handle_delete(h);
}

extern "C" void cfg_resource(cfg_handle *h, const char *node) {
    if (h->resource != nullptr) {
        std::free(h->resource);
        h->resource = nullptr;
    }
    if (node != nullptr)
        h->resource = ::strdup(node);
}

extern "C" int cfg_hint(cfg_handle *h, int hint) {
    if (hint != 0)
        h->handle_flags |= static_cast<uint32_t>(hint);
    return static_cast<int>(h->handle_flags);
}

extern "C" const char *cfg_error(int *severity) {
    if (severity != nullptr)
        *severity = cfg_severity;
    return cfg_perror_str != nullptr ? cfg_perror_str : "";
}

// ---------------------------------------------------------------------------
// Exported: the well-known location file
// ---------------------------------------------------------------------------

extern "C" char *cfg_location(const char *path, int mode) {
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
// Exported: image
// ---------------------------------------------------------------------------

extern "C" int cfg_commit(cfg_handle *h) {
    if (!cfg_wrlock_for_commit(h))
        return 0;
    cfg_header *hdr = h->header;
    if (hdr->magic != CFG_MAGIC) {
        cfg_set_error("cfg_commit: bad header - commit failed");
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

    const auto cf_used = static_cast<size_t>(hdr->cf_used);
    const auto pf_used = static_cast<size_t>(hdr->pf_used);
    bool ok = seek_to(h, 0, SEEK_SET) &&
              seek_to(h, static_cast<off_t>(CFG_HEADER_SIZE), SEEK_CUR) &&
              write_block(h, h->image + CFG_IMG_PARSER, CFG_PARSER_SIZE);
    if (ok && copy_a)
        ok = write_block(h, hdr->cf_copy_a, cf_used);
    else if (ok)
        ok = seek_to(h, static_cast<off_t>(CFG_CF_SIZE), SEEK_CUR) &&
             write_block(h, hdr->cf_copy_b, cf_used);
    ok = ok && seek_to(h, static_cast<off_t>(CFG_HEADER_SIZE + CFG_IMG_PF_A), SEEK_SET);
    if (ok && pf_used != 0) {
        if (copy_a)
            ok = write_block(h, hdr->pf_copy_a, pf_used);
        else
            ok = seek_to(h, static_cast<off_t>(CFG_PF_SIZE), SEEK_CUR) &&
                 write_block(h, hdr->pf_copy_b, CFG_PF_SIZE);
    }
    ok = ok && seek_to(h, 0, SEEK_SET);
    if (!ok)
        return 0; // errno from the failed seek or write; no header written

    std::array<unsigned char, CFG_HEADER_SIZE> raw{};
    cfg_encode_header(next, raw);
    if (!write_header(h, raw)) {
        cfg_set_error("cfg_commit: header write failed");
        return 0;
    }
    hdr->total = next.total;
    hdr->commit_time = next.commit_time;
    hdr->seq_a = next.seq_a;
    hdr->seq_b = next.seq_b;
    // Normally the committed copy is now the newer one: further edits under
    // this lock go to the other copy, so no later commit rewrites the copy
    // that the medium selects.  When the numbering left the other copy
    // selected (a negative number restarted at 1), the medium still selects
    // the other copy: the working copy stays, with the committed entries.
    const bool committed_newer = copy_a == cfg_copy_a_selected(next);
    if (committed_newer)
        cfg_prepare_working_copy(h);
    return 1;
}

extern "C" void cfg_rewind(cfg_handle *h, int which) {
    if (h == nullptr || h->header == nullptr)
        return;
    if (which == CFG_SECTION_C || which == CFG_SECTION_BOTH)
        h->cf_cursor = h->header->cf_current;
    if (which == CFG_SECTION_P || which == CFG_SECTION_BOTH)
        h->pf_cursor = h->header->pf_current;
}
