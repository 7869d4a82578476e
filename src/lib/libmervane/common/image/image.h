// image/image.h - the store core: the library's start-up and the image of a
// handle (load, fresh header, working copy, commit).  The image functions
// report what they did; taking and releasing locks is left to the lock
// front end (lock/front_end.h), which alone calls cfg_bring_image_up_to_date.
#ifndef MERVANE_IMAGE_IMAGE_H
#define MERVANE_IMAGE_IMAGE_H

#include "mervane.h"
#include "codec/format.h"

namespace mervane {

// Process-wide state of the core (defined in image/image.cc).
extern int _cfg_lib_inited;

int cfg_lib_init();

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
// The handle has just taken the write lock, which it did not hold before:
// since it last held it another writer may have written the copies a
// commit writes and died before its header, leaving bytes the header does
// not show (and that a device's identity never shows).  What the handle
// knew of those areas is forgotten, so that its next commit compares with
// what the medium holds there and leaves exactly the handle's image.  Call
// before the working copy is prepared.
void cfg_distrust_unselected_areas(cfg_handle *h);
// Marks the image stale after a declaration was added to its parser text
// under the write lock.  While the handle keeps that lock, the next
// cfg_bring_image_up_to_date keeps the image (the declaration and every
// change not yet committed), clears the mark and rewinds the cursors as a
// load would, so that a commit writes the declaration and the entries
// together.
void cfg_mark_declared(cfg_handle *h);

} // namespace mervane

#endif
