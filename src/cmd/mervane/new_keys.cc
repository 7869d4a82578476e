// new_keys.cc - naming appended entries without walking the section again.
#include "new_keys.h"
#include "codec/cfg_format.h"
#include "walk.h"

#include <algorithm>
#include <cstring>

namespace mervane::cmd {

long new_keys::counted::visible_with_prefix(std::string_view tag) const {
    long n = 0;
    for (auto it = visible_by_tag.lower_bound(tag);
         it != visible_by_tag.end() && std::string_view(it->first).starts_with(tag); ++it)
        n += it->second;
    return n;
}

std::string new_keys::key_of(cfg_handle *h, int section, const cfg_tag_entry *table,
                             std::string_view tag, size_t offset) {
    if (h->header == nullptr)
        return {};
    const bool p = section == CFG_SECTION_P;
    const cfg_header &hdr = *h->header;
    const char *base = p ? hdr.pf_current : hdr.cf_current;
    const size_t capacity = p ? CFG_PF_SIZE : CFG_CF_SIZE;
    const size_t used = std::min(
        static_cast<size_t>(std::max<int32_t>(p ? hdr.pf_used : hdr.cf_used, 0)), capacity);
    counted &c = counts_[{section, h->resource != nullptr ? h->resource : ""}];
    if (c.copy != base || c.end > offset || c.end > used)
        c = counted{base, 0, {}};
    // Lines as the library's walk reads them: a NUL ends one, and bytes up
    // to the used count without one are a last line.  An entry has a tag
    // before its first ':' and fits a line buffer.
    while (c.end < used) {
        const size_t at = c.end;
        const char *start = base + at;
        const auto *nul = static_cast<const char *>(std::memchr(start, '\0', used - at));
        const size_t len = nul != nullptr ? static_cast<size_t>(nul - start) : used - at;
        c.end = at + len + (nul != nullptr ? 1 : 0);
        const std::string_view line(start, len);
        const size_t colon = line.find(':');
        const bool entry = colon != std::string_view::npos && colon != 0 && len <= CFG_MAX_LINE;
        const std::string_view line_tag = entry ? line.substr(0, colon) : std::string_view{};
        const bool visible = entry && line_visible(h, table, line_tag, line.substr(colon + 1));
        if (at == offset) {
            std::string key;
            if (visible && line_tag.starts_with(tag))
                key = std::string(tag) + ".set" + std::to_string(c.visible_with_prefix(tag) + 1);
            if (visible)
                ++c.visible_by_tag[std::string(line_tag)];
            return key;
        }
        if (visible)
            ++c.visible_by_tag[std::string(line_tag)];
        if (at > offset)
            break;
    }
    return {};
}

} // namespace mervane::cmd
