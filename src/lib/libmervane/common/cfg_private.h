// cfg_private.h - records and functions shared between the library's
// source files.  Nothing here is exported from libmervane.so.1.
#ifndef MERVANE_CFG_PRIVATE_H
#define MERVANE_CFG_PRIVATE_H

#include "mervane.h"
#include "cfg_handle_state.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace mervane {

// ---------------------------------------------------------------------------
// Store image layout (offsets in the in-memory image; on the medium every
// area lies CFG_HEADER_SIZE bytes further).
// ---------------------------------------------------------------------------
constexpr uint32_t CFG_MAGIC = 0x51454C4D;     // "QELM"
constexpr uint32_t CFG_OLD_MAGIC = 0xFACE000F; // older packed format

constexpr size_t CFG_HEADER_SIZE = 76;       // nineteen 32-bit words
constexpr size_t CFG_HEADER_WORDS = 19;
constexpr size_t CFG_PARSER_SIZE = 0x4000;   // schema text
constexpr size_t CFG_CF_SIZE = 0x200000;     // one cf copy
constexpr size_t CFG_PF_SIZE = 0x10000;      // one pf copy
constexpr size_t CFG_IMAGE_SIZE = 0x424000;  // image without header
constexpr size_t CFG_STORE_SIZE = 0x42404C;  // complete store
constexpr size_t CFG_OLD_CF_SIZE = 0x18000;  // cf copy in the older format

constexpr size_t CFG_IMG_PARSER = 0x0;
constexpr size_t CFG_IMG_CF_A = 0x4000;
constexpr size_t CFG_IMG_CF_B = 0x204000;
constexpr size_t CFG_IMG_PF_A = 0x404000;
constexpr size_t CFG_IMG_PF_B = 0x414000;

// Text limits: keys, entry lines, declarations and names.
constexpr size_t CFG_MAX_KEY = 255;
constexpr size_t CFG_MAX_LINE = 1023;
constexpr size_t CFG_MAX_SPEC = 255;
constexpr size_t CFG_MAX_NAME = 255;

// Closes a descriptor that a function opened when the scope ends, keeping
// errno as it was.
class scoped_fd {
  public:
    explicit scoped_fd(int fd) : fd_(fd) {}
    scoped_fd(const scoped_fd &) = delete;
    scoped_fd &operator=(const scoped_fd &) = delete;
    ~scoped_fd() {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

} // namespace mervane

// The header record in memory: the nineteen fields of the medium's header,
// with real pointers in the five pointer words.
struct cfg_header {
    uint32_t magic;
    uint32_t state;
    int32_t commit_time;
    uint32_t reserved1;
    int32_t total;
    int32_t parser_len;
    int32_t parser_size;
    char *cf_current;
    int32_t cf_used;
    uint32_t reserved2;
    char *pf_current;
    int32_t pf_used;
    uint32_t reserved3;
    char *cf_copy_a;
    char *cf_copy_b;
    char *pf_copy_a;
    char *pf_copy_b;
    int32_t seq_a;
    int32_t seq_b;
};

namespace mervane {

// The provider table: the only route from the core to the store medium and
// to the entry lines of the image.
struct cfg_io_provider {
    void *reserved;
    const char *name;
    cfg_handle *(*open)(cfg_handle *h, const char *path);
    int (*close)(cfg_handle *h);
    off_t (*seek)(cfg_handle *h, off_t offset, int whence);
    ssize_t (*read)(cfg_handle *h, void *buf, size_t count);
    ssize_t (*write)(cfg_handle *h, const void *buf, size_t count);
    // Line operations.  readcf/readpf copy the line into buf when buf is not
    // null (buf must then hold CFG_MAX_LINE + 1 bytes; a longer line is cut
    // and terminated there); with a null buf they only walk.  Either way the
    // result points at the line in the image, or is null at the end.
    char *(*readcf)(cfg_handle *h, char *buf);
    void (*addcf)(cfg_handle *h, const char *line);
    void (*replacecf)(cfg_handle *h, const char *line);
    char *(*readpf)(cfg_handle *h, char *buf);
    void (*addpf)(cfg_handle *h, const char *line);
    void (*replacepf)(cfg_handle *h, const char *line);
};

// ---------------------------------------------------------------------------
// Process-wide state of the store core (cfg_core.cc).
// ---------------------------------------------------------------------------
extern const char *cfg_perror_str;
extern int cfg_severity;
extern int _cfg_lib_inited;
extern int cfg_lockd;
extern cfg_io_provider *_io_providers;

// Stores a fixed message (looked up in the text domain "cfg") as the last
// error, with severity 1.
void cfg_set_error(const char *msg);

int cfg_lib_init();
void cfg_local_init();
extern cfg_io_provider _cfg_local_def;

// Image (cfg_core.cc)
// Whether the sequence numbers select copy A: its number is the higher,
// compared signed, or the two are equal.  Every load, write lock and commit
// goes by this one rule.
constexpr bool cfg_copy_a_selected(const cfg_header &hdr) { return hdr.seq_a >= hdr.seq_b; }
// Loads the image: 1 loaded, 0 nothing valid on the medium (a fresh header
// follows), -1 when a seek or read of the medium failed (errno set); the
// store may then be intact, so nothing may be committed from the record.
int cfg_read(cfg_handle **hp);
void cfg_set_memorymap(cfg_handle **hp);
void cfg_init_header(cfg_handle *h);
// A fresh header with copy A current and an empty parser area: the empty
// image of a store that holds nothing valid yet.
void cfg_start_fresh_image(cfg_handle *h);
// Header encoding: nineteen big-endian words, pointer words written as 0.
void cfg_encode_header(const cfg_header &hdr,
                       std::span<unsigned char, CFG_HEADER_SIZE> out);
void cfg_decode_header(std::span<const unsigned char, CFG_HEADER_SIZE> in,
                       cfg_header &hdr);
// Makes the older copy the working copy: the newer copy's used bytes are
// copied over it and the cursors and last-line pointers follow to the same
// offsets.  Used by a write lock, after a commit and after a reload under
// the write lock.
void cfg_prepare_working_copy(cfg_handle *h);
// Brings a stale image up to date before a lookup or update (reload, and a
// fresh header when nothing valid can be read).  Returns 1 when the image
// was loaded from the store, 0 when a fresh header was started, -1 (errno
// set) when the medium failed; the handle's lock is then released.
int cfg_reload_stale(cfg_handle *h);

// The line index (cfg_lineindex.cc).  Drops the index of the handle's C
// copy; called wherever the copy's bytes change other than by a put (a
// load, a fresh image, a working copy prepared from another copy).
void cfg_index_forget(cfg_handle *h);

// Schema (cfg_schema.cc)
struct cfg_field_node {
    char name[256];
    int32_t number;
    cfg_field_node *next;
};
struct cfg_tag_entry {
    char name[256];
    int32_t number;
    cfg_field_node *fields;
};
constexpr int CFG_MAX_TAGS = 80;
extern cfg_tag_entry chead[CFG_MAX_TAGS];
extern cfg_tag_entry phead[CFG_MAX_TAGS];

void cfg_read_parser_config(cfg_handle *h);
// The entry whose fields a tag's lookups use: the first whose whole name
// begins the tag (an empty entry matches every tag); null when none does.
const cfg_tag_entry *cfg_tag_entry_for(const cfg_tag_entry *table, std::string_view tag);
// The first entry named exactly `tag` (the one that counts its fields), or
// null.
const cfg_tag_entry *cfg_tag_declared(const cfg_tag_entry *table, std::string_view tag);
int cfg_get_item(const cfg_tag_entry *table, std::string_view tag, std::string_view field);
// The 1-based position of a field in a table entry's declaration; -1 when
// the entry is null or does not declare it.  cfg_get_item is this for the
// entry that cfg_tag_entry_for finds.
int cfg_field_number(const cfg_tag_entry *entry, std::string_view field);
// Counts the rebuilds of the schema tables; whatever depends on the tables
// (the line index) keeps the count it was made with.
extern uint64_t cfg_schema_generation;
int cfg_get_num_flds(const cfg_tag_entry *table, std::string_view tag);

// Text helpers shared by the schema, the keys and the values (cfg_schema.cc).
// The next piece of `rest` up to `sep`, leading separators skipped; `rest`
// moves past the separator that ended it.  Empty when no piece is left.
std::string_view cfg_next_piece(std::string_view &rest, char sep);
// Word k (1-based) of a space-separated text; empty when it has fewer.
std::string_view cfg_nth_word(std::string_view text, int k);

// A line or values text being built: at most CFG_MAX_LINE characters in a
// fixed buffer, always NUL-terminated.  An append that would not fit appends
// nothing and marks the text overflowed, so that the caller refuses it
// instead of storing a cut text.
struct cfg_line {
    char text[CFG_MAX_LINE + 1] = {};
    size_t len = 0;
    bool overflow = false;

    void append(std::string_view s) {
        if (overflow || s.size() > CFG_MAX_LINE - len) {
            overflow = true;
            return;
        }
        s.copy(text + len, s.size());
        len += s.size();
        text[len] = '\0';
    }
    // Drops everything from `at` on (the overflow mark stays).
    void truncate(size_t at) {
        if (at < len) {
            len = at;
            text[len] = '\0';
        }
    }
    std::string_view view() const { return {text, len}; }
    const char *c_str() const { return text; }
};

// Field-list helpers and node stamping (cfg_schema.cc)
int cfg_cnt_flds(const char *text);
int cfg_cnt_flds(std::string_view text);
int cfg_fld_mov(cfg_line &dst, std::string_view src, int from, int to);
int cfg_filter_node(const cfg_handle *h, const cfg_tag_entry *table, std::string_view values,
                    std::string_view tag);
// Rewrites the values of `line`, the text from `values_at` on, so that the
// node field holds the handle's resource.
void cfg_insert_node(const cfg_handle *h, const cfg_tag_entry *table, cfg_line &line,
                     size_t values_at, std::string_view tag);

// Lock front end (cfg_lock.cc)
int cfg_rdlock(cfg_handle *h);
int cfg_wrlock(cfg_handle *h);
// The write lock test of a commit: as cfg_wrlock, and a lock granted by a
// daemon that has gone since is void (EPERM), since other processes take
// record locks (or a restarted daemon's locks) meanwhile that it does not
// exclude; a restarted daemon that answers that the process holds the
// write lock keeps it in force.
int cfg_wrlock_for_commit(cfg_handle *h);

// Opens the lock file safely: never through a symbolic link, close-on-exec,
// and only when it is a regular file with no other name (not a hard link).
// flags add to O_RDWR | O_CREAT.  Returns the descriptor, or -1 with errno
// set (ELOOP for a symbolic link, EINVAL for a file that is not regular,
// EMLINK for a file with more than one link).
int cfg_open_lock_file(int extra_flags);

// Per-file record-lock accounting (cfg_filelocks.cc).  Record locks belong
// to the process and vanish when any descriptor of the file is closed, so
// every whole-file lock of the library and every close of a descriptor that
// may carry one goes through here.  `owner` identifies the holder inside the
// process (a handle).
enum class cfg_lockmode { none, read, write };

// What each owner (a handle) of the process holds of one lock that belongs
// to the process as a whole (a file's record lock, the daemon's lock): the
// lock itself must be the strongest mode still held by any of them.
class cfg_lock_owners {
  public:
    struct entry {
        const void *owner;
        cfg_lockmode mode;
    };
    cfg_lockmode mode_of(const void *owner) const {
        for (const entry &e : entries_)
            if (e.owner == owner)
                return e.mode;
        return cfg_lockmode::none;
    }
    // The strongest mode held, leaving out `except`.
    cfg_lockmode strongest(const void *except = nullptr) const {
        cfg_lockmode m = cfg_lockmode::none;
        for (const entry &e : entries_)
            if (e.owner != except && e.mode > m)
                m = e.mode;
        return m;
    }
    // Sets owner's mode; none forgets the owner.  May throw std::bad_alloc.
    void set(const void *owner, cfg_lockmode mode) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->owner != owner)
                continue;
            if (mode == cfg_lockmode::none)
                entries_.erase(it);
            else
                it->mode = mode;
            return;
        }
        if (mode != cfg_lockmode::none)
            entries_.push_back(entry{owner, mode});
    }
    const std::vector<entry> &entries() const { return entries_; }
    void clear() { entries_.clear(); }

  private:
    std::vector<entry> entries_;
};
// Sets owner's whole-file lock on the file of fd to mode, waiting (F_SETLKW)
// when the process's lock must become stronger.  Returns 0, or -1 with errno
// from fcntl (the owner then keeps its previous mode).
int cfg_filelock_set(int fd, const void *owner, cfg_lockmode mode);
// Releases owner's lock on the file of fd (no-op when it holds none).
void cfg_filelock_release(int fd, const void *owner);
// Closes fd now, or later when the process still holds a lock on its file.
int cfg_filelock_close(int fd);
// Number of descriptors waiting to be closed (for tests).
size_t cfg_filelock_pending();

// Lock-daemon client (cfg_lockdmsg.cc)
int cfg_lockd_init();
// Lock requests: 1 once granted; 0 with errno ENOLCK when the daemon has
// gone (the process then uses record locks, cfg_lockd is 0).
int cfg_lockd_rdlock();
int cfg_lockd_wrlock();
// Whether the write lock that the process holds through the daemon is still
// in force: the daemon that granted it still runs, or a daemon restarted
// since answers that the process holds it.  A daemon gone without a
// successor leaves record locks in use (cfg_lockd 0); a successor is taken
// on for the later requests.
bool cfg_lockd_write_lock_holds();
void cfg_lockd_unlock();
// The lock holder's mode word (1 read, 2 write) and pid; 0 when the question
// failed, had no answer within a few seconds, or found the daemon gone.
int cfg_lockedby(pid_t *pid);
int cfg_lockd_socket();
void cfg_lockd_reinit();
void cfg_atexit();

// The lock-daemon datagram: three 32-bit words in host byte order.
struct cfg_lockd_msg {
    int32_t type;
    int32_t pid;   // the sender's pid; in a LOCKD_LOCKED_BY reply the holder
    int32_t spare; // 0 in every request
};
static_assert(sizeof(cfg_lockd_msg) == 12, "the datagram is 12 bytes");
constexpr int32_t LOCKD_UNLOCK = 0;
constexpr int32_t LOCKD_READ_LOCK = 1;
constexpr int32_t LOCKD_WRITE_LOCK = 2;
constexpr int32_t LOCKD_GRANTED = 3;
constexpr int32_t LOCKD_LOCKED_BY = 4;
constexpr int32_t LOCKD_STATUS = 5;

// Client state, process-wide (defined in cfg_lockdmsg.cc).
extern int lock_soc;
extern pid_t socket_pid;
extern int locked;
extern int initdone;
extern int initresult;
extern pid_t lockd_pid; // the daemon that detection found

// Slot table (cfg_lockdlck.cc)
constexpr int CFG_SLOT_SIZE = 4;
// A claim tries at most this many slots past the table's size when it
// starts, and never more than CFG_SLOT_WALK_MAX slots in all.
constexpr int CFG_SLOT_WALK_GROWTH = 64;
constexpr int CFG_SLOT_WALK_MAX = 65536;
extern int local_lockfd;
extern int local_lockfda;
void cfg_enterpid();
// Frees the slot this process claimed (its word set to 0, its lock
// released), once the daemon it was a client of has gone: the slot locks lie
// in the file on which record-lock mode takes a device store's whole-file
// lock, so a slot kept for life would make every such lock of the other
// processes wait for this one to end.
void cfg_leave_slot();

// Cluster (cfg_cluster.cc)
int cfg_cluster_init();

// ---------------------------------------------------------------------------
// Fixed paths (cfg_paths.cc).  The shipped library uses them as they stand,
// below an optional root compiled in with MERVANE_PATH_ROOT.  A test build
// (MERVANE_TEST_HOOKS) also puts them below $MERVANE_TEST_ROOT and takes the
// daemon port from $MERVANE_TEST_LOCKD_PORT, so each test process has its
// own files.
// ---------------------------------------------------------------------------
namespace paths {
const char *location_file();  // "/etc/opt/Pandrel/mervane.cf"
const char *lock_file();      // "/var/tmp/.mervane.lck"
const char *lockd_pid_file(); // "/var/tmp/.tarvold.pid"
const char *nodewho();        // "/usr/sbin/nodewho"
const char *nodewho_id_cmd(); // "/usr/sbin/nodewho -n 2>/dev/null || echo 0"
const char *libqxconf();      // "/usr/cluster/lib/libqxconf.so.1"
const char *libqxstat();      // "/usr/cluster/lib/libqxstat.so.1"
uint16_t lockd_port();        // 50121, host byte order
} // namespace paths

} // namespace mervane

#endif
