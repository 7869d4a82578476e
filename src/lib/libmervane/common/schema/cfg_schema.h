// schema/cfg_schema.h - the process's schema tables, built from a handle's parser
// text at every load, and what the entries layer asks of them about a
// handle's node.
#ifndef MERVANE_SCHEMA_SCHEMA_H
#define MERVANE_SCHEMA_SCHEMA_H

#include "mervane.h"
#include "codec/cfg_schema_text.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mervane {

// The process's schema tables, one record shared by all handles (defined
// in schema/cfg_schema.cc).
struct cfg_schema_state {
    cfg_tag_entry chead[CFG_MAX_TAGS]; // the C section's table
    cfg_tag_entry phead[CFG_MAX_TAGS]; // the P section's table
    // Counts the builds of the tables: whatever depends on them (the line
    // index, a load that would build them from the same text) keeps the
    // count it was made with.
    uint64_t generation = 0;
};
cfg_schema_state &cfg_schema();

// Rebuilds the tables from the handle's parser text.
void cfg_read_parser_config(cfg_handle *h);

// The declaration of cfg_update_parser_config: appends `spec` as a C: or P:
// line to the handle's parser text and rebuilds the tables from it.  1, or
// -1 when the declaration is refused (a bad section, a line break inside,
// no tag, a field the tag has already, a full section; "header overrun"
// when the parser area is full).  The caller holds the write lock and
// marks the image stale afterwards.
int cfg_add_declaration(cfg_handle *h, const char *spec, int section);

// Whether an entry's values belong to the handle's node (1) or not (0): a
// handle without a resource, or a tag without a node field, sees them all.
int cfg_filter_node(const cfg_handle *h, const cfg_tag_entry *table, std::string_view values,
                    std::string_view tag);
// Rewrites the values of `line`, the text from `values_at` on, so that the
// node field holds the handle's resource.
void cfg_insert_node(const cfg_handle *h, const cfg_tag_entry *table, cfg_line &line,
                     size_t values_at, std::string_view tag);

} // namespace mervane

#endif
