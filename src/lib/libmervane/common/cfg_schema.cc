// cfg_schema.cc - schema tables built from the parser text, and the
// field-list helpers that count, slice, filter and stamp entry values.
#include "cfg_private.h"

#include <cstdlib>
#include <cstring>

namespace mervane {

// The schema tables of the process, one per section, shared by all handles.
cfg_tag_entry chead[CFG_MAX_TAGS];
cfg_tag_entry phead[CFG_MAX_TAGS];
uint64_t cfg_schema_generation = 0;

namespace {

constexpr std::string_view CFG_NODE_FIELD = "cnode";
// Ends a line of the parser text: a newline, or a NUL byte.
constexpr std::string_view CFG_PARSER_LINE_END{"\n\0", 2};

void release_fields(cfg_tag_entry &entry) {
    cfg_field_node *node = entry.fields;
    while (node != nullptr) {
        cfg_field_node *next = node->next;
        std::free(node);
        node = next;
    }
    entry.fields = nullptr;
}

void clear_entry(cfg_tag_entry &entry) {
    release_fields(entry);
    std::memset(entry.name, 0, sizeof entry.name);
    entry.number = 0;
}

// Every name of a declaration fits a 256-byte name field.
bool names_fit(std::string_view tag, std::string_view fields) {
    if (tag.size() > CFG_MAX_NAME)
        return false;
    while (!fields.empty()) {
        if (cfg_next_piece(fields, '.').size() > CFG_MAX_NAME)
            return false;
    }
    return true;
}

// Makes `entry` the declaration of `tag` with the '.'-separated `fields`.
// Returns false when a field node could not be allocated; the entry then
// holds the fields made so far.
bool fill_entry(cfg_tag_entry &entry, std::string_view tag, std::string_view fields) {
    clear_entry(entry);
    tag.copy(entry.name, tag.size());
    cfg_field_node **tail = &entry.fields;
    int32_t number = 0;
    for (std::string_view name = cfg_next_piece(fields, '.'); !name.empty();
         name = cfg_next_piece(fields, '.')) {
        auto *node = static_cast<cfg_field_node *>(std::calloc(1, sizeof(cfg_field_node)));
        if (node == nullptr)
            return false;
        name.copy(node->name, name.size());
        node->number = ++number;
        *tail = node;
        tail = &node->next;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------

std::string_view cfg_next_piece(std::string_view &rest, char sep) {
    const size_t start = rest.find_first_not_of(sep);
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const size_t end = rest.find(sep);
    const std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return piece;
}

std::string_view cfg_nth_word(std::string_view text, int k) {
    if (k < 1)
        return {};
    std::string_view word;
    for (int i = 0; i < k; ++i) {
        word = cfg_next_piece(text, ' ');
        if (word.empty())
            return {};
    }
    return word;
}

namespace {

// One line of the parser text as the rebuild reads it.
enum class parser_line { declares, ignored, ends };

struct declaration {
    bool c_line = false;
    std::string_view tag, fields;
};

// A line no line buffer holds (only in a damaged store) declares nothing;
// a line that names no section or no tag ends the reading.
parser_line read_declaration(std::string_view line, declaration &d) {
    if (line.size() > CFG_MAX_LINE)
        return parser_line::ignored;
    std::string_view rest = line;
    const std::string_view section = cfg_next_piece(rest, ':');
    if (section.empty())
        return parser_line::ends;
    d.tag = cfg_next_piece(rest, '.');
    if (d.tag.empty())
        return parser_line::ends;
    d.c_line = section.front() == 'C';
    d.fields = rest;
    return parser_line::declares;
}

// Calls visit(line) for each line of the first `size` bytes of the parser
// text, until visit returns false.
template <typename Visit> void for_each_parser_line(const char *text_start, size_t size, Visit visit) {
    const std::string_view text(text_start, size);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(CFG_PARSER_LINE_END, pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!visit(line))
            return;
    }
}

// Whether a declaration appended after the first `used` bytes of the
// parser text would be read into its section's table: no line before it
// ends the reading, and the table has room left.
bool declaration_would_be_read(const char *text_start, size_t used, bool c_section) {
    bool read = true;
    int counts[2] = {0, 0};
    for_each_parser_line(text_start, used, [&](std::string_view line) {
        declaration d;
        const parser_line kind = read_declaration(line, d);
        if (kind == parser_line::ends) {
            read = false;
            return false;
        }
        if (kind == parser_line::declares && names_fit(d.tag, d.fields))
            ++counts[d.c_line ? 0 : 1];
        return true;
    });
    return read && counts[c_section ? 0 : 1] < CFG_MAX_TAGS;
}

} // namespace

// ---------------------------------------------------------------------------
// Schema tables
// ---------------------------------------------------------------------------

namespace {

// The parser text the tables were last built from, and whether that build
// was complete.  A build from the same text makes the same tables, so it is
// skipped: every load of an unchanged store would otherwise count as a new
// schema and drop whatever depends on the tables (each handle's line index).
char built_from[CFG_PARSER_SIZE];
bool built_whole = false;

} // namespace

void cfg_read_parser_config(cfg_handle *h) {
    const char *text = h->image + CFG_IMG_PARSER;
    if (built_whole && std::memcmp(built_from, text, CFG_PARSER_SIZE) == 0)
        return;
    ++cfg_schema_generation;
    bool whole = true;
    int counts[2] = {0, 0}; // C lines, other lines
    for_each_parser_line(text, CFG_PARSER_SIZE, [&](std::string_view line) {
        declaration d;
        const parser_line kind = read_declaration(line, d);
        if (kind == parser_line::ends)
            return false;
        if (kind == parser_line::ignored)
            return true;
        int &count = counts[d.c_line ? 0 : 1];
        // A table holds 80 declarations; the section's later lines are
        // ignored, as are names too long for a name field.
        if (count >= CFG_MAX_TAGS || !names_fit(d.tag, d.fields))
            return true;
        cfg_tag_entry &entry = (d.c_line ? chead : phead)[count++];
        // Out of memory: the tables hold what was built so far.
        whole = fill_entry(entry, d.tag, d.fields);
        return whole;
    });
    // Entries past the last declaration describe nothing any more.
    for (int i = counts[0]; i < CFG_MAX_TAGS; ++i)
        clear_entry(chead[i]);
    for (int i = counts[1]; i < CFG_MAX_TAGS; ++i)
        clear_entry(phead[i]);
    std::memcpy(built_from, text, CFG_PARSER_SIZE);
    built_whole = whole;
}

const cfg_tag_entry *cfg_tag_entry_for(const cfg_tag_entry *table, std::string_view tag) {
    for (int i = 0; i < CFG_MAX_TAGS; ++i) {
        if (tag.starts_with(std::string_view(table[i].name)))
            return &table[i];
    }
    return nullptr;
}

const cfg_tag_entry *cfg_tag_declared(const cfg_tag_entry *table, std::string_view tag) {
    for (int i = 0; i < CFG_MAX_TAGS; ++i) {
        if (tag == table[i].name)
            return &table[i];
    }
    return nullptr;
}

int cfg_get_item(const cfg_tag_entry *table, std::string_view tag, std::string_view field) {
    return cfg_field_number(cfg_tag_entry_for(table, tag), field);
}

int cfg_field_number(const cfg_tag_entry *entry, std::string_view field) {
    if (entry == nullptr)
        return -1;
    for (const cfg_field_node *node = entry->fields; node != nullptr; node = node->next) {
        if (field == node->name)
            return node->number;
    }
    return -1;
}

int cfg_get_num_flds(const cfg_tag_entry *table, std::string_view tag) {
    const cfg_tag_entry *entry = cfg_tag_declared(table, tag);
    int n = 0;
    for (const cfg_field_node *node = entry != nullptr ? entry->fields : nullptr; node != nullptr;
         node = node->next)
        ++n;
    return n;
}

// ---------------------------------------------------------------------------
// Field-list helpers and node stamping
// ---------------------------------------------------------------------------

int cfg_cnt_flds(std::string_view text) {
    int n = 0;
    while (!cfg_next_piece(text, ' ').empty())
        ++n;
    return n;
}

int cfg_cnt_flds(const char *text) { return text != nullptr ? cfg_cnt_flds(std::string_view(text)) : 0; }

int cfg_fld_mov(cfg_line &dst, std::string_view src, int from, int to) {
    if (from > to)
        return 0;
    if (from == 0 || to == 0)
        return -1;
    int i = 0;
    for (std::string_view word = cfg_next_piece(src, ' '); !word.empty();
         word = cfg_next_piece(src, ' ')) {
        ++i;
        if (i >= from && i <= to) {
            dst.append(word);
            dst.append(" ");
        }
    }
    return i;
}

int cfg_filter_node(const cfg_handle *h, const cfg_tag_entry *table, std::string_view values,
                    std::string_view tag) {
    if (h->resource == nullptr)
        return 1;
    const int node_field = cfg_get_item(table, tag, CFG_NODE_FIELD);
    if (node_field < 0)
        return 1;
    const std::string_view node = cfg_nth_word(values, node_field);
    return !node.empty() && node == h->resource ? 1 : 0;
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

} // namespace mervane

using namespace mervane;

// ---------------------------------------------------------------------------
// Exported: adding a declaration
// ---------------------------------------------------------------------------

extern "C" int cfg_update_parser_config(cfg_handle *h, const char *spec, int section) {
    if (!cfg_wrlock(h))
        return -1;
    if (spec == nullptr)
        return -1;
    const std::string_view text(spec, ::strnlen(spec, CFG_MAX_SPEC + 1));
    if (text.size() > CFG_MAX_SPEC)
        return -1;
    std::string_view prefix;
    const cfg_tag_entry *table = nullptr;
    if (section == CFG_SECTION_C) {
        prefix = "C:";
        table = chead;
    } else if (section == CFG_SECTION_P) {
        prefix = "P:";
        table = phead;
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
    const bool ends_open = hdr->parser_len > 0 &&
                           static_cast<size_t>(hdr->parser_len) <= CFG_PARSER_SIZE &&
                           parser[hdr->parser_len - 1] != '\n' && parser[hdr->parser_len - 1] != '\0';
    const size_t added =
        (ends_open ? 1 : 0) + prefix.size() + text.size() + (has_newline ? 0 : 1);
    if (hdr->parser_len < 0 || static_cast<size_t>(hdr->parser_len) + added > CFG_PARSER_SIZE) {
        cfg_set_error("cfg_update_parser_config: header overrun");
        return -1;
    }
    // A declaration that the tables would never take (its section already
    // holds 80, or a line before it ends the reading) is refused rather
    // than reported as added.
    if (!declaration_would_be_read(parser, static_cast<size_t>(hdr->parser_len),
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
    hdr->state |= HDR_STALE;
    hdr->parser_size = hdr->parser_len;
    cfg_read_parser_config(h);
    return 1;
}
