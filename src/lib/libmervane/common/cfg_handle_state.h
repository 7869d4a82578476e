// cfg_handle_state.h - per-handle state of the library that the public
// handle record has no field for.  cfg_open allocates it together with the
// handle and cfg_close frees both, so callers never see it.  Each layer that
// keeps something per handle (the image kept across locks, the line index)
// owns one member here and nothing else touches that member.
#ifndef MERVANE_CFG_HANDLE_STATE_H
#define MERVANE_CFG_HANDLE_STATE_H

#include "mervane.h"
#include "cfg_lineindex.h"

namespace mervane {

struct cfg_handle_state {
    // The C section's lines by tag (cfg_entries.cc, cfg_lineindex.cc).
    cfg_line_index line_index;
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
