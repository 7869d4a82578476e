// image/cfg_core.h - the image of a handle: the library's start-up, the handle
// record, the location file, load, fresh header, working copy, commit.  The
// image functions report what they did; taking and releasing locks is the
// lock front end's (lock/cfg_lock.h), and the order of the two for an
// exported call is the C interface's (api/cfg_c_interface.cc).
#ifndef MERVANE_IMAGE_IMAGE_H
#define MERVANE_IMAGE_IMAGE_H

#include "mervane.h"
#include "codec/cfg_format.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace mervane {

// Process-wide state of the core, one record (defined in image/cfg_core.cc).
constexpr size_t CFG_LOCATION_MAX = 80;
struct cfg_core_process_state {
    int lib_inited = 0; // cfg_lib_init has run
    // The location buffer: the path last read, NUL-terminated.
    char location[CFG_LOCATION_MAX + 1] = {};
    // The parser text that a load last built the schema tables from, while
    // no other build has happened since (cfg_schema().generation unchanged).
    uint64_t tables_builds = ~uint64_t{0};
    std::string tables_text;
};
cfg_core_process_state &cfg_core_process();

int cfg_lib_init();

// A handle record for the store at `path`, opened through the provider,
// with its image and state; null with errno (or the provider's message)
// when the store cannot be opened or memory is short.
cfg_handle *cfg_make_handle(const char *path);
// Closes the store through the provider and frees the record, its image,
// header, resource and state; the handle holds no lock any more.
void cfg_free_handle(cfg_handle *h);
// The location file (cfg_location): mode 0 writes `path` there, any other
// mode reads it; the path read, in a buffer of the process, or null.
char *cfg_location_file(const char *path, int mode);
// cfg_rewind: the cursors of CFG_SECTION_C, CFG_SECTION_P or
// CFG_SECTION_BOTH back to the first line.
void cfg_rewind_cursors(cfg_handle *h, int which);

// The commit of cfg_commit.  cfg_commit_refused is true, with errno EPERM,
// for a handle that takes a damaged header as empty; cfg_commit_image then
// writes the working copies and a new header, the write lock checked by
// the caller (cfg_wrlock_for_commit): 1 when durable, 0 with errno and the
// message of the step that failed.
bool cfg_commit_refused(cfg_handle *h);
int cfg_commit_image(cfg_handle *h);

// Loads the image: 1 loaded, 0 nothing valid on the medium (no magic, or
// too short; a fresh header follows), -1 when a seek or read of the medium
// failed or the header has a valid magic with a count past its area (errno
// set; for the count also a message naming it); the store may then be
// intact, so nothing may be committed from the record.
int cfg_read(cfg_handle **hp);
void cfg_set_memorymap(cfg_handle **hp);
// Lets the loads of a handle that only inspects the store (mervane check)
// take a header with a valid magic but a count past its area as no valid
// image, as for a missing magic, instead of failing.  Such a handle never
// commits: cfg_commit refuses it with EPERM.
void cfg_allow_damaged_header(cfg_handle *h);
void cfg_init_header(cfg_handle *h);
// A fresh header with copy A current and an empty parser area: the empty
// image of a store that holds nothing valid yet.
void cfg_start_fresh_image(cfg_handle *h);
// Makes the older copy the working copy: the newer copy's used bytes are
// copied over it and the cursors and last-line pointers follow to the same
// offsets.  Used by a write lock, after a commit and after a reload under
// the write lock.
void cfg_prepare_working_copy(cfg_handle *h);
// Loads the image when the handle has none yet or it is stale (the one
// reload of the library, for a lock and for a lookup or update).  A load of
// a store unchanged since the handle's last load or commit keeps the image
// and undoes only what the handle changed since.  Under the write lock the
// working copy is prepared again; the cursors are rewound.  With
// rebuild_tables the schema tables are rebuilt from the parser text.
enum class cfg_image_result {
    current,      // not stale: nothing done
    loaded,       // the store's image
    fresh,        // nothing valid on the medium: an empty image
    no_header,    // no header record could be allocated
    medium_error, // the medium failed or the header is damaged (errno set):
                  // an empty image, still stale; the caller gives up the lock
};
cfg_image_result cfg_bring_image_up_to_date(cfg_handle *h, bool rebuild_tables);
// Brings a stale image up to date before a lookup or update.  Returns 1 when
// the image was loaded from the store, 0 when a fresh header was started, -1
// (errno set) when the medium failed; the handle's lock is then released.
int cfg_reload_stale(cfg_handle *h);
// The handle has just taken the write lock, which it did not hold before:
// since it last held it another writer may have written the copies a
// commit writes and died before its header, leaving bytes the header does
// not show (and that a device's identity never shows).  What the handle
// knew of those areas is forgotten, so that its next commit compares with
// what the medium holds there and leaves exactly the handle's image.  A
// regular file that nothing wrote to since the handle's last load or commit
// (its identity unchanged, and taken when a later write was bound to show)
// keeps what the handle knew.  Call before the working copy is prepared.
void cfg_distrust_unselected_areas(cfg_handle *h);
// The caller is about to write `len` bytes at `p` in the handle's image (a
// put moving the rest of a copy): the pages of a C copy that the write
// watch protects lose their protection now, so that the move does not stop
// at every page.  Only a cost: any write to the image shows all the same.
void cfg_image_will_write(cfg_handle *h, char *p, size_t len);
// Marks the image stale after a declaration was added to its parser text
// under the write lock.  While the handle keeps that lock, the next
// cfg_bring_image_up_to_date keeps the image (the declaration and every
// change not yet committed), clears the mark and rewinds the cursors as a
// load would, so that a commit writes the declaration and the entries
// together.
void cfg_mark_declared(cfg_handle *h);

} // namespace mervane

#endif
