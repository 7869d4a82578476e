// image/cfg_handle_state.h - per-handle state of the library that the public
// handle record has no field for.  cfg_open allocates it together with the
// handle and cfg_close frees both, so callers never see it.  The image layer
// owns the record: the line index and the image kept across locks are its
// own, the lease's and the provider's parts are declared by those layers
// (lease/cfg_lease.h, provider/cfg_provider.h), which reach them through
// base/cfg_handle_parts.h, not through this header.
#ifndef MERVANE_IMAGE_HANDLE_STATE_H
#define MERVANE_IMAGE_HANDLE_STATE_H

#include "mervane.h"
#include "codec/cfg_format.h"
#include "image/cfg_lineindex.h"
#include "image/cfg_write_watch.h"
#include "lease/cfg_lease.h"
#include "provider/cfg_provider.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sys/types.h>

namespace mervane {

// The store core's state of a handle (image/cfg_core.cc).
struct cfg_core_state {
    // Loads take a header whose counts cannot be right as no valid image
    // instead of failing, and commits are refused: set for tools that only
    // inspect a damaged store.
    bool damaged_header_as_empty = false;

    // The image kept across locks.  While `synced`, the parser text and the
    // copies the header selects hold what the medium held when its header
    // was `header` and its identity `medium` (at the last load or commit).
    bool synced = false;
    std::array<unsigned char, 76> header{};
    cfg_medium_id medium{};
    // Whether any later write of the medium shows in its identity: a regular
    // file whose change time, when `medium` was taken, was not the current
    // clock tick, or on a file system seen stamping changes finely.  A
    // device's identity has no times.
    bool medium_quiet = false;
    // The last load found the identity still `medium` (the image kept):
    // the write lock taken just before it need not ask again.
    bool medium_confirmed = false;
    // The file system of device `fine_times_dev` was seen stamping a change
    // finely (a change time past the start of the current tick).
    bool fine_times = false;
    dev_t fine_times_dev = 0;
    // Whether the image's P copy B holds, past the used bytes a preparation
    // copies over it, what the medium holds: a commit to copy B writes it
    // whole.
    bool pf_b_tail_synced = false;

    // What the medium holds of each area a commit writes, laid out as the
    // image, so that a commit writes only the bytes that differ: `known[i]`
    // leading bytes of area i are known.  Allocated at the first commit;
    // without it a commit writes the areas whole.
    struct shadow {
        char *bytes = nullptr;
        std::array<size_t, 5> known{};
        shadow() = default;
        shadow(const shadow &) = delete;
        shadow &operator=(const shadow &) = delete;
        ~shadow() { std::free(bytes); }
    } medium_bytes;

    // Which blocks of the C copies (4 KiB, as the medium's pages fall on
    // them) may differ: between a copy in the image and what the shadow
    // holds of it, and between the two copies in the image.  They bound what
    // a commit compares and a preparation copies (image/cfg_core.cc,
    // "Partial commits"); `watch` records every write to the C copies.
    struct c_copy_blocks {
        static constexpr size_t count = (CFG_HEADER_SIZE + CFG_CF_SIZE) / 4096 + 2;
        using set = std::bitset<count>;
        cfg_write_watch watch;
        std::array<set, 2> unlike_medium; // copy A, copy B
        set unlike_other;
        // Blocks a commit wrote while the watch bounded it, which the shadow
        // was not given: it still holds what the medium held before there.
        std::array<set, 2> shadow_stale;
    } c_blocks;

    // The stale mark was set by a declaration added under the lock the
    // handle still holds (cfg_mark_declared): the image is newer than the
    // store, so the next entry call keeps it instead of reloading.
    bool declared_under_lock = false;

    struct preparation {
        bool valid = false; // the working copy as prepared, the selected copy not read since
        const char *cf_work = nullptr;
        int32_t cf_used = 0, pf_used = 0;
        uint64_t line_edits = 0;
    } prepared;
};

struct cfg_handle_state {
    // The C section's lines by tag (entries/cfg_entries.cc, image/cfg_lineindex.cc).
    cfg_line_index line_index;
    cfg_core_state core;
    cfg_lease_handle_state lease;
    cfg_provider_handle_state provider;
};

// The state of a handle that cfg_handle_new made (every handle cfg_open
// returns).  Not valid for a record made any other way.
cfg_handle_state &cfg_state_of(cfg_handle *h);
const cfg_handle_state &cfg_state_of(const cfg_handle *h);

// A zeroed handle record with its state, or null when memory is short.
cfg_handle *cfg_handle_new();
// Frees a record made by cfg_handle_new and its state (not the image,
// header or resource, which cfg_close frees).
void cfg_handle_delete(cfg_handle *h);

} // namespace mervane

#endif
