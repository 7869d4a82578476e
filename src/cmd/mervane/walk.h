// walk.h - the lines of a section, read from the locked handle's image, and
// schema questions, answered from the command's own tables by the codec's
// look-ups and node filter.
#ifndef MERVANE_CMD_WALK_H
#define MERVANE_CMD_WALK_H

#include "mervane.h"
#include "codec/cfg_schema_text.h"

#include <string_view>
#include <vector>

namespace mervane::cmd {

// One line of a section's current copy, as it stands in the image.
struct store_line {
    std::string_view text; // without its NUL
    size_t offset;         // of its first byte in the store
    bool terminated;       // false for bytes up to the used count without a NUL
};

// Every line of the current copy of CFG_SECTION_C or CFG_SECTION_P, as the
// library's line walk reads them.  Leaves the section's cursor rewound.
std::vector<store_line> section_lines(cfg_handle *h, int section);

// Whether the handle sees an entry of this tag and values (its node filter).
bool line_visible(cfg_handle *h, const cfg_tag_entry *table, std::string_view tag,
                  std::string_view values);

// The space-separated words of a values text, and the components of a key
// split at ".", both with empty pieces skipped, by the library's splitter.
std::vector<std::string_view> words(std::string_view text);
std::vector<std::string_view> key_components(std::string_view key);

} // namespace mervane::cmd

#endif
