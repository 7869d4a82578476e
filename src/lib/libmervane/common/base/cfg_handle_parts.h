// base/cfg_handle_parts.h - where each layer finds its own per-handle state.
// cfg_handle_new (image/cfg_core.cc) allocates the public handle record in a
// block with one pointer per layer that keeps something per handle, and
// points each at that layer's part of the handle's state.  A layer reaches
// its part through these pointers, never through the state of the layers
// above it.
#ifndef MERVANE_BASE_HANDLE_PARTS_H
#define MERVANE_BASE_HANDLE_PARTS_H

#include "mervane.h"

#include <cstddef>
#include <type_traits>

namespace mervane {

enum class cfg_part : size_t { provider, lease, image, count };

// A handle record and, beside it, the library's own state of the handle.
// The public record comes first, so the handle's address is the block's.
struct cfg_handle_block {
    cfg_handle pub;
    void *parts[static_cast<size_t>(cfg_part::count)];
};
static_assert(std::is_standard_layout_v<cfg_handle_block>);

inline void *cfg_handle_part(const cfg_handle *h, cfg_part part) {
    return reinterpret_cast<const cfg_handle_block *>(h)->parts[static_cast<size_t>(part)];
}

} // namespace mervane

#endif
