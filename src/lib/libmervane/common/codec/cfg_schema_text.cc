// codec/cfg_schema_text.cc - reading the schema text into declaration tables,
// the lookups in those tables, and the text helpers that count and slice
// field lists.  No process state: the tables are the caller's.
#include "codec/cfg_schema_text.h"

#include <cstdlib>
#include <cstring>

namespace mervane {

namespace {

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
template <typename Visit>
void for_each_parser_line(const char *text_start, size_t size, Visit visit) {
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

} // namespace

bool cfg_declaration_would_be_read(const char *text_start, size_t used, bool c_section) {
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

// ---------------------------------------------------------------------------
// Schema tables
// ---------------------------------------------------------------------------

void cfg_build_schema_tables(std::string_view text, cfg_tag_entry *c_table,
                             cfg_tag_entry *p_table) {
    bool whole = true;
    int counts[2] = {0, 0}; // C lines, other lines
    for_each_parser_line(text.data(), text.size(), [&](std::string_view line) {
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
        cfg_tag_entry &entry = (d.c_line ? c_table : p_table)[count++];
        // Out of memory: the tables hold what was built so far.
        whole = fill_entry(entry, d.tag, d.fields);
        return whole;
    });
    // Entries past the last declaration describe nothing any more.
    for (int i = counts[0]; i < CFG_MAX_TAGS; ++i)
        clear_entry(c_table[i]);
    for (int i = counts[1]; i < CFG_MAX_TAGS; ++i)
        clear_entry(p_table[i]);
}

void cfg_clear_schema_table(cfg_tag_entry *table) {
    for (int i = 0; i < CFG_MAX_TAGS; ++i)
        clear_entry(table[i]);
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

int cfg_cnt_flds(const char *text) {
    return text != nullptr ? cfg_cnt_flds(std::string_view(text)) : 0;
}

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

bool cfg_entry_on_node(const cfg_tag_entry *table, std::string_view tag, std::string_view values,
                       const char *resource) {
    if (resource == nullptr)
        return true;
    const int node_field = cfg_get_item(table, tag, "cnode");
    if (node_field < 0)
        return true;
    const std::string_view node = cfg_nth_word(values, node_field);
    return !node.empty() && node == resource;
}

} // namespace mervane
