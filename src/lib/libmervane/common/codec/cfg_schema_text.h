// codec/cfg_schema_text.h - declaration tables read from a schema text, the
// lookups in them, and the text helpers that count and slice field lists.
// No process state: the library keeps its tables in schema/cfg_schema.h, a tool
// that reads a store's bytes itself keeps its own.
#ifndef MERVANE_CODEC_SCHEMA_TEXT_H
#define MERVANE_CODEC_SCHEMA_TEXT_H

#include "codec/cfg_format.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mervane {

struct cfg_field_node {
    char name[256];
    int32_t number;
    cfg_field_node *next;
};
struct cfg_tag_entry {
    char name[256];
    int32_t number;
    cfg_field_node *fields;
};
// Declarations a section's table holds.
constexpr int CFG_MAX_TAGS = 80;

// Fills the two tables (CFG_MAX_TAGS entries each) from a schema text, as
// every load reads it: a line that names no section or no tag ends the
// reading, a section's lines past its 80th and names too long for a name
// field are left out, entries past the last declaration are cleared.  Where
// memory for a field runs short the tables hold what was built so far.
void cfg_build_schema_tables(std::string_view text, cfg_tag_entry *c_table, cfg_tag_entry *p_table);
// Frees a table's field lists and clears its entries.
void cfg_clear_schema_table(cfg_tag_entry *table);
// Whether a declaration appended after the first `used` bytes of a schema
// text would be read into its section's table: no line before it ends the
// reading, and the table has room left.
bool cfg_declaration_would_be_read(const char *text_start, size_t used, bool c_section);

// The entry whose fields a tag's lookups use: the first whose whole name
// begins the tag (an empty entry matches every tag); null when none does.
const cfg_tag_entry *cfg_tag_entry_for(const cfg_tag_entry *table, std::string_view tag);
// The first entry named exactly `tag` (the one that counts its fields), or
// null.
const cfg_tag_entry *cfg_tag_declared(const cfg_tag_entry *table, std::string_view tag);
int cfg_get_item(const cfg_tag_entry *table, std::string_view tag, std::string_view field);
// The 1-based position of a field in a table entry's declaration; -1 when
// the entry is null or does not declare it.  cfg_get_item is this for the
// entry that cfg_tag_entry_for finds.
int cfg_field_number(const cfg_tag_entry *entry, std::string_view field);
int cfg_get_num_flds(const cfg_tag_entry *table, std::string_view tag);
// Whether an entry's values belong to the node `resource`: a null resource,
// or a tag without a node field ("cnode"), sees them all.
bool cfg_entry_on_node(const cfg_tag_entry *table, std::string_view tag, std::string_view values,
                       const char *resource);

// The next piece of `rest` up to `sep`, leading separators skipped; `rest`
// moves past the separator that ended it.  Empty when no piece is left.
std::string_view cfg_next_piece(std::string_view &rest, char sep);
// Word k (1-based) of a space-separated text; empty when it has fewer.
std::string_view cfg_nth_word(std::string_view text, int k);

// A line or values text being built: at most CFG_MAX_LINE characters in a
// fixed buffer, always NUL-terminated.  An append that would not fit appends
// nothing and marks the text overflowed, so that the caller refuses it
// instead of storing a cut text.
struct cfg_line {
    char text[CFG_MAX_LINE + 1] = {};
    size_t len = 0;
    bool overflow = false;

    void append(std::string_view s) {
        if (overflow || s.size() > CFG_MAX_LINE - len) {
            overflow = true;
            return;
        }
        s.copy(text + len, s.size());
        len += s.size();
        text[len] = '\0';
    }
    // Drops everything from `at` on (the overflow mark stays).
    void truncate(size_t at) {
        if (at < len) {
            len = at;
            text[len] = '\0';
        }
    }
    std::string_view view() const { return {text, len}; }
    const char *c_str() const { return text; }
};

// Field-list helpers: the number of space-separated words, and the words
// from..to of `src` appended to `dst` (each followed by a space; the count
// of words in src, 0 when from > to, -1 for a 0 bound).
int cfg_cnt_flds(const char *text);
int cfg_cnt_flds(std::string_view text);
int cfg_fld_mov(cfg_line &dst, std::string_view src, int from, int to);

} // namespace mervane

#endif
