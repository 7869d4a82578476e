// walk.cc - the lines of a section's current copy, read from the locked
// handle's image, and the schema questions the subcommands ask.
#include "command.h"
#include "walk.h"
#include "codec/cfg_format.h"
#include "codec/cfg_schema_text.h"

#include <algorithm>
#include <cstring>

namespace mervane::cmd {

std::vector<store_line> section_lines(cfg_handle *h, int section) {
    std::vector<store_line> lines;
    if (h->header == nullptr)
        return lines;
    const bool p = section == CFG_SECTION_P;
    const cfg_header &hdr = *h->header;
    const char *base = p ? hdr.pf_current : hdr.cf_current;
    const size_t capacity = p ? CFG_PF_SIZE : CFG_CF_SIZE;
    const size_t used = std::min(
        static_cast<size_t>(std::max<int32_t>(p ? hdr.pf_used : hdr.cf_used, 0)), capacity);
    const size_t area_offset = static_cast<size_t>(base - h->image) + CFG_HEADER_SIZE;
    // As the library's line walk reads them: a NUL ends a line, and bytes
    // up to the used count without one are a last line that is not
    // terminated.
    for (size_t at = 0; at < used;) {
        const char *start = base + at;
        const auto *nul = static_cast<const char *>(std::memchr(start, '\0', used - at));
        const size_t len = nul != nullptr ? static_cast<size_t>(nul - start) : used - at;
        lines.push_back({std::string_view(start, len), area_offset + at, nul != nullptr});
        at += len + (nul != nullptr ? 1 : 0);
    }
    cfg_rewind(h, section);
    return lines;
}

bool line_visible(cfg_handle *h, const cfg_tag_entry *table, std::string_view tag,
                  std::string_view values) {
    return cfg_entry_on_node(table, tag, values, h->resource);
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    for (auto w = cfg_next_piece(text, ' '); !w.empty(); w = cfg_next_piece(text, ' '))
        out.push_back(w);
    return out;
}

std::vector<std::string_view> key_components(std::string_view key) {
    std::vector<std::string_view> parts;
    for (auto p = cfg_next_piece(key, '.'); !p.empty(); p = cfg_next_piece(key, '.'))
        parts.push_back(p);
    return parts;
}

} // namespace mervane::cmd
