// schema/cfg_schema.cc - the process's schema tables, built from a handle's
// parser text; node filtering and stamping of entry values; adding a
// declaration.
#include "schema/cfg_schema.h"
#include "base/cfg_error.h"
#include "codec/cfg_format.h"

#include <cstdlib>
#include <cstring>

namespace mervane {

// The schema tables of the process, one per section, shared by all handles.
namespace {
cfg_schema_state tables;
} // namespace

cfg_schema_state &cfg_schema() { return tables; }

namespace {

constexpr std::string_view CFG_NODE_FIELD = "cnode";

} // namespace

void cfg_read_parser_config(cfg_handle *h) {
    cfg_build_schema_tables(std::string_view(h->image + CFG_IMG_PARSER, CFG_PARSER_SIZE),
                            tables.chead, tables.phead);
    ++tables.generation;
}

int cfg_filter_node(const cfg_handle *h, const cfg_tag_entry *table, std::string_view values,
                    std::string_view tag) {
    return cfg_entry_on_node(table, tag, values, h->resource) ? 1 : 0;
}

void cfg_insert_node(const cfg_handle *h, const cfg_tag_entry *table, cfg_line &line,
                     size_t values_at, std::string_view tag) {
    const int node_field = cfg_get_item(table, tag, CFG_NODE_FIELD);
    if (node_field < 0)
        return;
    const int fields = cfg_get_num_flds(table, tag);
    cfg_line values;
    if (values_at < line.len)
        values.append(line.view().substr(values_at));
    line.truncate(values_at);
    cfg_fld_mov(line, values.view(), 1, node_field - 1);
    line.append(h->resource != nullptr ? std::string_view(h->resource) : std::string_view(" -"));
    line.append(" ");
    cfg_fld_mov(line, values.view(), node_field + 1, fields);
}

// ---------------------------------------------------------------------------
// Adding a declaration
// ---------------------------------------------------------------------------

int cfg_add_declaration(cfg_handle *h, const char *spec, int section) {
    if (spec == nullptr)
        return -1;
    const std::string_view text(spec, ::strnlen(spec, CFG_MAX_SPEC + 1));
    if (text.size() > CFG_MAX_SPEC)
        return -1;
    std::string_view prefix;
    const cfg_tag_entry *table = nullptr;
    if (section == CFG_SECTION_C) {
        prefix = "C:";
        table = tables.chead;
    } else if (section == CFG_SECTION_P) {
        prefix = "P:";
        table = tables.phead;
    } else {
        return -1;
    }

    // The declaration as the rebuild will read it: one line, its newline
    // (if any) not part of the last name.  A line break inside it, or no tag
    // at all, would end every later rebuild there.
    const bool has_newline = text.ends_with('\n');
    const std::string_view decl = has_newline ? text.substr(0, text.size() - 1) : text;
    if (decl.find('\n') != std::string_view::npos)
        return -1;
    std::string_view fields = decl;
    const std::string_view tag = cfg_next_piece(fields, '.');
    if (tag.empty())
        return -1;
    for (std::string_view field = cfg_next_piece(fields, '.'); !field.empty();
         field = cfg_next_piece(fields, '.')) {
        if (cfg_get_item(table, tag, field) >= 1)
            return -1;
    }

    cfg_header *hdr = h->header;
    // A text whose last line lacks its newline (only a damaged store has
    // one) gets it first, so that the new line does not run into it.
    const char *parser = h->image + CFG_IMG_PARSER;
    const bool ends_open =
        hdr->parser_len > 0 && static_cast<size_t>(hdr->parser_len) <= CFG_PARSER_SIZE &&
        parser[hdr->parser_len - 1] != '\n' && parser[hdr->parser_len - 1] != '\0';
    const size_t added = (ends_open ? 1 : 0) + prefix.size() + text.size() + (has_newline ? 0 : 1);
    if (hdr->parser_len < 0 || static_cast<size_t>(hdr->parser_len) + added > CFG_PARSER_SIZE) {
        cfg_set_error("cfg_update_parser_config: header overrun");
        return -1;
    }
    // A declaration that the tables would never take (its section already
    // holds 80, or a line before it ends the reading) is refused rather
    // than reported as added.
    if (!cfg_declaration_would_be_read(parser, static_cast<size_t>(hdr->parser_len),
                                       section == CFG_SECTION_C))
        return -1;
    char *at = h->image + CFG_IMG_PARSER + hdr->parser_len;
    if (ends_open)
        *at++ = '\n';
    prefix.copy(at, prefix.size());
    text.copy(at + prefix.size(), text.size());
    if (!has_newline)
        at[prefix.size() + text.size()] = '\n';
    hdr->parser_len += static_cast<int32_t>(added);
    hdr->parser_size = hdr->parser_len;
    cfg_read_parser_config(h);
    return 1;
}

} // namespace mervane
