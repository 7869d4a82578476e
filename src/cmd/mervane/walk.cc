// walk.cc - the lines of a section's current copy, walked with the
// provider's line operations, and the schema questions the subcommands ask.
#include "command.h"
#include "walk.h"
#include "cfg_format.h"
#include "cfg_provider.h"
#include "cfg_schema_text.h"
#include "cfg_schema.h"

#include <cstring>

namespace mervane::cmd {

std::vector<store_line> section_lines(cfg_handle *h, int section) {
    const bool p = section == CFG_SECTION_P;
    char *(*read)(cfg_handle *, char *) = p ? _io_providers->readpf : _io_providers->readcf;
    char *const &cursor = p ? h->pf_cursor : h->cf_cursor;
    const char *base = p ? h->header->pf_current : h->header->cf_current;
    const size_t area_offset = static_cast<size_t>(base - h->image) + CFG_HEADER_SIZE;

    std::vector<store_line> lines;
    cfg_rewind(h, section);
    // A null buffer only walks: the result is the line's start in the
    // image, and the cursor then stands after its NUL (or at the end of the
    // used bytes for a line that is not terminated).
    while (const char *start = read(h, nullptr)) {
        const char *next = cursor;
        const bool terminated = next > start && next[-1] == '\0';
        const size_t len = static_cast<size_t>(next - start) - (terminated ? 1 : 0);
        lines.push_back({std::string_view(start, len),
                         area_offset + static_cast<size_t>(start - base), terminated});
    }
    cfg_rewind(h, section);
    return lines;
}

bool line_visible(cfg_handle *h, const cfg_tag_entry *table, std::string_view tag,
                  std::string_view values) {
    return cfg_filter_node(h, table, values, tag) == 1;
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
