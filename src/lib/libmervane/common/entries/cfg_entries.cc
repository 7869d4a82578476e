// entries/cfg_entries.cc - entry lookup and update in both sections, and option
// lists inside a field.
//
// Both sections share one walk and one line builder.  A section is
// described once (its area, schema table and line operations); the P
// section's different rules are the steps marked as such below.  The C
// section's walk goes through the line index (image/cfg_lineindex.h) where it
// has one, and the puts keep that index up to date.
#include "entries/cfg_entries.h"
#include "codec/cfg_format.h"
#include "provider/cfg_provider.h"
#include "image/cfg_lineindex.h"
#include "codec/cfg_schema_text.h"
#include "schema/cfg_schema.h"
#include "image/cfg_core.h"
#include "lock/cfg_lock.h"
#include "image/cfg_handle_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mervane {
namespace {

// ---------------------------------------------------------------------------
// Sections
// ---------------------------------------------------------------------------

struct section_desc {
    int which;                                              // CFG_SECTION_C or CFG_SECTION_P
    cfg_tag_entry (cfg_schema_state::*table)[CFG_MAX_TAGS]; // the section's schema table
    char *(*cfg_io_provider::*read)(cfg_handle *, char *);
    void (*cfg_io_provider::*add)(cfg_handle *, const char *);
    void (*cfg_io_provider::*replace)(cfg_handle *, const char *);
    char *cfg_handle::*last;
    char *cfg_handle::*cursor;
    char *cfg_header::*current;
    int32_t cfg_header::*used;
    size_t capacity;
    bool p_rules; // keys, stamping and missing entries the P section's way
    bool indexed; // the lines have an index (image/cfg_lineindex.h)
};

constexpr section_desc c_section{
    CFG_SECTION_C,
    &cfg_schema_state::chead,
    &cfg_io_provider::readcf,
    &cfg_io_provider::addcf,
    &cfg_io_provider::replacecf,
    &cfg_handle::cf_last,
    &cfg_handle::cf_cursor,
    &cfg_header::cf_current,
    &cfg_header::cf_used,
    CFG_CF_SIZE,
    false,
    true,
};

constexpr section_desc p_section{
    CFG_SECTION_P,
    &cfg_schema_state::phead,
    &cfg_io_provider::readpf,
    &cfg_io_provider::addpf,
    &cfg_io_provider::replacepf,
    &cfg_handle::pf_last,
    &cfg_handle::pf_cursor,
    &cfg_header::pf_current,
    &cfg_header::pf_used,
    CFG_PF_SIZE,
    true,
    false,
};

// The process's schema table of a section.
cfg_tag_entry *table_of(const section_desc &s) { return cfg_schema().*s.table; }

constexpr std::string_view CFG_NODE_FIELD = "cnode";
constexpr std::string_view CFG_SET_PREFIX = "set";
constexpr std::string_view CFG_EMPTY_FIELD = "-";
constexpr std::string_view CFG_PLACEHOLDER = " - ";

char *area_start(const cfg_handle *h, const section_desc &s) { return h->header->*s.current; }

char *area_end(const cfg_handle *h, const section_desc &s) {
    return h->header->*s.current + h->header->*s.used;
}

uint32_t offset_in_area(const cfg_handle *h, const section_desc &s, const char *p) {
    return static_cast<uint32_t>(p - area_start(h, s));
}

// The section's line index when it has one and may consult it.
cfg_line_index *index_of(cfg_handle *h, const section_desc &s) {
    if (!s.indexed)
        return nullptr;
    cfg_line_index &index = cfg_state_of(h).line_index;
    return index.consulted() ? &index : nullptr;
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

struct cfg_key {
    std::string_view tag, set, field;
};

// Splits a key at "." into tag, set name and field name, empty components
// skipped and components after the third ignored.  False for a null key or
// one longer than a key buffer holds.
bool split_key(const char *text, cfg_key &key) {
    if (text == nullptr)
        return false;
    std::string_view rest(text, ::strnlen(text, CFG_MAX_KEY + 1));
    if (rest.size() > CFG_MAX_KEY)
        return false;
    // The pieces as cfg_next_piece cuts them, in one pass over the few
    // bytes of a key (every lookup comes through here).
    std::string_view *const parts[] = {&key.tag, &key.set, &key.field};
    size_t part = 0;
    for (size_t i = 0; i < rest.size() && part < 3;) {
        if (rest[i] == '.') {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < rest.size() && rest[i] != '.')
            ++i;
        *parts[part++] = rest.substr(start, i - start);
    }
    return true;
}

// P section: a second component other than "set" names a field of set1.
void read_p_key(cfg_key &key) {
    if (!key.set.empty() && key.set != CFG_SET_PREFIX) {
        key.field = key.set;
        key.set = "set1";
    }
}

// The number N of a set name "setN" as the walk forms them (decimal, no
// leading zero), or -1 for a name the walk never forms.
long set_number(std::string_view name) {
    if (!name.starts_with(CFG_SET_PREFIX))
        return -1;
    name.remove_prefix(CFG_SET_PREFIX.size());
    if (name.empty() || name.size() > 9 || name.front() == '0')
        return -1;
    long n = 0;
    for (char c : name) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// ---------------------------------------------------------------------------
// The walk
// ---------------------------------------------------------------------------

// What a successful walk found; views into the image, valid until the area
// changes.
struct found_line {
    std::string_view tag;    // the line's own tag
    std::string_view values; // its text after the ':' that ends the tag
    std::string_view value;  // what the caller receives: the values or a field
};

// The line that the section's read operation just handed over, at `start`:
// up to its NUL (which the cursor has just passed) or the end of the area.
std::string_view line_at(const cfg_handle *h, const section_desc &s, const char *start) {
    const char *end = area_end(h, s);
    const char *cursor = h->*s.cursor;
    // The read leaves the cursor just past the line's NUL, or at the end of
    // the area for a last line without one.
    if (cursor > start && cursor <= end) {
        if (cursor[-1] == '\0')
            return {start, static_cast<size_t>(cursor - start) - 1};
        if (cursor == end)
            return {start, static_cast<size_t>(cursor - start)};
    }
    return {start, ::strnlen(start, static_cast<size_t>(end - start))};
}

// Word k (1-based) of a line after its first space-separated word, words
// being runs of characters other than the space (as cfg_nth_word counts
// them); empty when the line has fewer.  A plain loop: the words of a line
// are short, and every lookup of a field comes through here.
std::string_view word_after_first(std::string_view line, int k) {
    const size_t n = line.size();
    int word = -1; // the first word is number 0
    for (size_t i = 0; i < n;) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < n && line[i] != ' ')
            ++i;
        if (++word == k)
            return line.substr(start, i - start);
    }
    return {};
}

// Takes the field at `position` of a line: the word of that number after
// the line's first space-separated word (the tag with its ':').  Returns
// the position, 0 for "-", or -1 when there is none.
int field_at(int position, std::string_view line, found_line &found) {
    if (position < 1)
        return -1;
    const std::string_view word = word_after_first(line, position);
    if (word.empty())
        return -1;
    errno = 0;
    if (word == CFG_EMPTY_FIELD) {
        found.value = {};
        return 0;
    }
    found.value = word;
    return position;
}

// Looks up `field` in a line: its position in the line's tag, and the word
// of that number (field_at).
int field_of_line(const section_desc &s, std::string_view line, found_line &found,
                  std::string_view field) {
    return field_at(cfg_get_item(table_of(s), found.tag, field), line, found);
}

// True when `line` is an entry line whose tag (its text up to the first
// ':') starts with `key_tag`; fills in the line's tag and values.  Every
// line of the walk passes through here, so the comparisons are plain loops
// over the few bytes of a tag rather than calls.
bool entry_of_tag(std::string_view line, std::string_view key_tag, found_line &found) {
    const size_t n = key_tag.size();
    if (line.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        // A ':' inside the key's tag would end the line's tag before it.
        if (line[i] != key_tag[i] || line[i] == ':')
            return false;
    }
    size_t colon = n;
    while (colon < line.size() && line[colon] != ':')
        ++colon;
    if (colon == line.size())
        return false; // not an entry line: no tag
    found.tag = line.substr(0, colon);
    found.values = line.substr(colon + 1);
    return true;
}

// The end of a walk that found nothing after reading from `from` on: the
// cursor at the end of the text and the last-line pointer at the start of
// its last line, as the read leaves them; nothing moves when no line was
// left to read.
void walked_to_end(cfg_handle *h, const section_desc &s, char *from) {
    char *end = area_end(h, s);
    if (from >= end)
        return;
    char *last = from;
    if (end - from > 1) {
        // The last line starts after the last NUL before the area's last byte.
        const auto before_last_byte = static_cast<size_t>(end - 1 - from);
        if (auto *nul = static_cast<char *>(::memrchr(from, '\0', before_last_byte)))
            last = nul + 1;
    }
    h->*s.last = last;
    h->*s.cursor = end;
}

// A walk's outcome that the index decided, or that it leaves to the walk
// (after moving the cursor and the set count past the lines it covers).
struct indexed_outcome {
    bool decided;
    int result;
};

// Asks the index for the walk: the wanted-th visible line of the key's tags
// from the cursor on.  The cursor must stand at a line start the index
// covers; elsewhere the walk reads alone.
indexed_outcome walk_index(cfg_handle *h, const section_desc &s, const cfg_line_index &index,
                           const cfg_key &key, long wanted, long &n, found_line &found) {
    char *const base = area_start(h, s);
    char *const from = h->*s.cursor;
    if (from == nullptr || from < base || from > base + index.covered() ||
        (from != base && from[-1] != '\0'))
        return {false, 0};
    const cfg_line_index::answer a = index.find(key.tag, wanted, offset_in_area(h, s, from));
    switch (a.kind) {
    case cfg_line_index::answer::resume:
        h->*s.cursor = base + a.offset;
        n = a.counted + 1;
        return {false, 0};
    case cfg_line_index::answer::none:
        walked_to_end(h, s, from);
        errno = ESRCH;
        return {true, -1};
    case cfg_line_index::answer::found:
        break;
    }
    // What the read of the found line leaves: the last-line pointer on it,
    // the cursor past its NUL.
    char *start = base + a.offset;
    h->*s.last = start;
    h->*s.cursor = start + a.text_len + (a.terminated ? 1 : 0);
    const std::string_view line(start, a.text_len);
    found.tag = line.substr(0, a.tag_len);
    found.values = line.substr(a.tag_len + 1);
    if (key.field.empty()) {
        found.value = found.values;
        return {true, 0};
    }
    const int position = field_at(cfg_field_number(a.schema, key.field), line, found);
    if (position >= 0)
        return {true, position};
    // The set's line lacks the field: no later line has its number, so the
    // walk would read on to the end and find nothing.
    walked_to_end(h, s, start);
    errno = ESRCH;
    return {true, -1};
}

// The section's index, brought to describe the lines as they stand (a new,
// empty one when the old no longer does), or null when there is none.
cfg_line_index *ready_index(cfg_handle *h, const section_desc &s) {
    cfg_line_index *index = index_of(h, s);
    if (index == nullptr || index->describes(h) || index->start(h))
        return index;
    return nullptr;
}

// Walks the section's lines from the start (or, with CFG_HINT_CONTINUE,
// from the cursor), numbering the visible lines of the key's tag as sets.
// Returns the field's position (0 for a whole set or an empty field), or -1
// with errno ESRCH.  Afterwards the section's last-line pointer marks the
// line found and its cursor the line after it.  Where the section has an
// index, the walk goes straight to the lines it needs and fills the index
// with the lines it reads; the outcome is the same.
int walk(cfg_handle *h, const section_desc &s, const cfg_key &key, found_line &found) {
    if ((h->handle_flags & CFG_HINT_CONTINUE) == 0)
        cfg_rewind_cursors(h, s.which);
    const bool usable = !key.tag.empty() && !key.set.empty();
    std::string_view set = key.set;
    std::string_view field = key.field;
    long wanted = set_number(set);
    long n = 1;
    cfg_line_index *index = ready_index(h, s);
    if (index != nullptr) {
        const indexed_outcome o = walk_index(h, s, *index, key, usable ? wanted : -1, n, found);
        if (o.decided)
            return o.result;
    }
    while (const char *start = (_io_providers->*s.read)(h, nullptr)) {
        const std::string_view line = line_at(h, s, start);
        if (index != nullptr && index->records_at(offset_in_area(h, s, start)))
            index->record(h, offset_in_area(h, s, start), line, offset_in_area(h, s, h->*s.cursor));
        if (!usable)
            continue;
        // A line longer than a line buffer holds is never written by the
        // library (only a damaged store has one): it is no entry, so that
        // no lookup hands out a cut copy of it and no put rewrites it from
        // one, which would drop the rest of the line.
        if (line.size() > CFG_MAX_LINE || !entry_of_tag(line, key.tag, found))
            continue;
        const bool visible =
            h->resource == nullptr || cfg_filter_node(h, table_of(s), found.values, found.tag) == 1;

        if (wanted == n && visible) {
            if (field.empty()) {
                found.value = found.values;
                return 0;
            }
            const int position = field_of_line(s, line, found, field);
            if (position >= 0)
                return position;
            ++n;
            continue;
        }
        if (s.p_rules && set != CFG_SET_PREFIX) {
            // P section: a set name that does not match is taken as a field
            // of this line, read whichever node the line belongs to; the
            // walk goes on as set1 with that field.
            field = set;
            set = "set1";
            wanted = 1;
            const int position = field_of_line(s, line, found, field);
            if (position >= 0)
                return position;
        }
        if (visible)
            ++n;
    }
    errno = ESRCH;
    return -1;
}

// Copies `value` into a caller's buffer in the manner of strncpy.
void copy_out(void *buf, int len, std::string_view value) {
    if (buf == nullptr || len <= 0)
        return;
    const auto size = static_cast<size_t>(len);
    const size_t n = value.size() < size ? value.size() : size;
    auto *out = static_cast<char *>(buf);
    value.copy(out, n);
    std::memset(out + n, 0, size - n);
}

// `walk_start`, when given, receives the section's cursor as the walk
// found it (after any reload), so that a caller can walk again from there.
int get_string(cfg_handle *h, const section_desc &s, const char *key_text, void *buf, int len,
               char **walk_start = nullptr) {
    if (!cfg_rdlock(h))
        return -1;
    if ((h->header->state & HDR_STALE) != 0 && cfg_reload_stale(h) < 0)
        return -1;
    cfg_key key;
    if (!split_key(key_text, key)) {
        errno = EINVAL;
        return -1;
    }
    if (walk_start != nullptr)
        *walk_start = h->*s.cursor;
    found_line found;
    const int result = walk(h, s, key, found);
    if (result >= 0)
        copy_out(buf, len, found.value);
    return result;
}

// ---------------------------------------------------------------------------
// The line builder and the edits of the area
// ---------------------------------------------------------------------------

// A line "tag: " to which the values are appended; the values start at
// values_at().
struct line_builder {
    cfg_line line;
    size_t tag_len;

    explicit line_builder(std::string_view tag) : tag_len(tag.size()) {
        line.append(tag);
        line.append(": ");
    }
    size_t values_at() const { return tag_len + 2; }
    void placeholders(int count) {
        for (int i = 0; i < count; ++i)
            line.append(CFG_PLACEHOLDER);
    }
    // Writes the handle's node name into the node field.  False, with the
    // line unchanged, when the tag has a node field and the name is no
    // single word: an empty name would drop the field and a name with a
    // space would split it, either way moving every later field.
    bool stamp(const cfg_handle *h, const section_desc &s, std::string_view schema_tag) {
        if (h->resource != nullptr && !single_word(h->resource) &&
            cfg_get_item(table_of(s), schema_tag, CFG_NODE_FIELD) >= 0)
            return false;
        cfg_insert_node(h, table_of(s), line, values_at(), schema_tag);
        return true;
    }
    static bool single_word(const char *name) {
        return name[0] != '\0' && std::strchr(name, ' ') == nullptr;
    }
};

// A put refused because the handle's node name cannot be stamped.
int unstampable() {
    errno = EINVAL;
    return -1;
}

bool within_capacity(const cfg_handle *h, const section_desc &s, long long delta) {
    return h->header->*s.used + delta <= static_cast<long long>(s.capacity);
}

// Adds a line after every line of the area, which has room for it.
void add_line(cfg_handle *h, const section_desc &s, const cfg_line &line) {
    if (cfg_line_index *index = index_of(h, s))
        index->will_append(h, line.view());
    (_io_providers->*s.add)(h, line.c_str());
}

// Appends a new line after every line of the area.
int append_line(cfg_handle *h, const section_desc &s, const cfg_line &line) {
    if (line.overflow || !within_capacity(h, s, static_cast<long long>(line.len) + 1))
        return -1;
    add_line(h, s, line);
    return 1;
}

// Moves the bytes from `from` to the end of the used bytes by `delta` and
// adjusts the count.  A cursor at or after `from` moves with its line, so a
// walk that continues from it starts at the line after the one changed.
void shift_tail(cfg_handle *h, const section_desc &s, char *from, long delta) {
    char *end = area_end(h, s);
    char *moved = delta < 0 ? from + delta : from;
    cfg_image_will_write(h, moved, static_cast<size_t>(end - from + std::abs(delta)));
    std::memmove(from + delta, from, static_cast<size_t>(end - from));
    h->header->*s.used += static_cast<int32_t>(delta);
    char *&cursor = h->*s.cursor;
    if (cursor >= from && cursor <= end)
        cursor += delta;
}

// Removes the line [last, next) of the area.
void remove_line(cfg_handle *h, const section_desc &s, char *last, char *next) {
    if (cfg_line_index *index = index_of(h, s))
        index->will_remove(h, offset_in_area(h, s, last), static_cast<uint32_t>(next - last));
    shift_tail(h, s, next, -(next - last));
}

// The line the last walk found, as [last, cursor): false when the section's
// pointers do not mark a line inside the area.
bool found_extent(const cfg_handle *h, const section_desc &s, char *&last, char *&next) {
    last = h->*s.last;
    next = h->*s.cursor;
    return last != nullptr && next != nullptr && last >= area_start(h, s) && next > last &&
           next <= area_end(h, s);
}

// Replaces the line the last walk found by `line`, in place.
int rewrite_found_line(cfg_handle *h, const section_desc &s, const cfg_line &line) {
    char *last, *next;
    if (line.overflow || !found_extent(h, s, last, next))
        return -1;
    const long delta = static_cast<long>(line.len) + 1 - (next - last);
    if (!within_capacity(h, s, delta))
        return -1;
    if (cfg_line_index *index = index_of(h, s))
        index->will_replace(h, offset_in_area(h, s, last), static_cast<uint32_t>(next - last),
                            line.view());
    if (delta != 0)
        shift_tail(h, s, next, delta);
    (_io_providers->*s.replace)(h, line.c_str());
    return 1;
}

// The value text of a put as far as vlen allows (a negative vlen takes it
// whole).
std::string_view value_part(std::string_view value, int vlen) {
    return vlen >= 0 && static_cast<size_t>(vlen) < value.size() ? value.substr(0, vlen) : value;
}

// A field value with no words stands as an empty field, so the fields after
// it keep their positions.
std::string_view field_value(std::string_view value) {
    return cfg_cnt_flds(value) == 0 ? CFG_EMPTY_FIELD : value;
}

// A tag that can begin a new line: a ':' in it would end the line's tag
// early, so the line would be read as an entry of another tag (a further
// set of it), and a space would shift every field of the line by one.
bool writable_tag(std::string_view tag) {
    return tag.find_first_of(": ") == std::string_view::npos;
}

// Add form: a new entry of `tag` from the values in field order.
int add_entry(cfg_handle *h, const section_desc &s, std::string_view tag, std::string_view value,
              int vlen) {
    if (!writable_tag(tag))
        return -1;
    const int n = cfg_get_num_flds(table_of(s), tag);
    const int k = cfg_cnt_flds(value);
    if (k > n)
        return -1;
    line_builder b(tag); // the key's tag, without the dots a key may carry
    b.line.append(value_part(value, vlen));
    b.placeholders(n - k);
    // Only the node field left empty by the values is stamped; the C
    // section also leaves a complete entry as given.
    const int node_field = cfg_get_item(table_of(s), tag, CFG_NODE_FIELD);
    if (node_field >= 0 && k < node_field && (s.p_rules || k < n) && !b.stamp(h, s, tag))
        return unstampable();
    return append_line(h, s, b.line);
}

// C section, whole-set form: replaces the found set by a new last line, or
// deletes it when value is null.
int replace_set(cfg_handle *h, const section_desc &s, const cfg_key &key, const char *value,
                int vlen) {
    found_line found;
    if (walk(h, s, key, found) < 0)
        return -1;
    char *last, *next;
    if (!found_extent(h, s, last, next))
        return -1;
    const long old_len = next - last;
    if (value == nullptr) {
        remove_line(h, s, last, next);
        return 1;
    }
    const std::string_view text(value);
    const int n = cfg_get_num_flds(table_of(s), key.tag);
    const int k = cfg_cnt_flds(text);
    if (k > n)
        return -1;
    line_builder b(found.tag); // the line keeps its own tag
    b.line.append(value_part(text, vlen));
    if (k < n) {
        b.placeholders(n - k);
        if (!b.stamp(h, s, key.tag))
            return unstampable();
    }
    if (b.line.overflow || !within_capacity(h, s, static_cast<long long>(b.line.len) + 1 - old_len))
        return -1;
    remove_line(h, s, last, next);
    add_line(h, s, b.line);
    return 1;
}

// P section, field form without an entry: a new entry with the value in
// the field, placeholders elsewhere and the node stamped.
int create_entry_for_field(cfg_handle *h, const section_desc &s, std::string_view tag,
                           std::string_view field, std::string_view value) {
    const int f = cfg_get_item(table_of(s), tag, field);
    if (f < 0 || !writable_tag(tag))
        return -1;
    const int n = cfg_get_num_flds(table_of(s), tag);
    value = field_value(value);
    // The value's words fill the first fields; placeholders fill the rest
    // up to the field's position, and after the value up to n.
    const int words = cfg_cnt_flds(value);
    line_builder b(tag);
    b.placeholders(f - words);
    b.line.append(value);
    b.line.append(" ");
    b.placeholders(n - std::max(words, f));
    if (!b.stamp(h, s, tag))
        return unstampable();
    return append_line(h, s, b.line);
}

// Field form: changes one field of the set the key names, in place.
int change_field(cfg_handle *h, const section_desc &s, const cfg_key &key, const char *value) {
    found_line found;
    if (walk(h, s, cfg_key{key.tag, key.set, {}}, found) < 0) {
        if (!s.p_rules)
            return -1;
        return create_entry_for_field(h, s, key.tag, key.field, value);
    }
    const int f = cfg_get_item(table_of(s), key.tag, key.field);
    const int n = cfg_get_num_flds(table_of(s), key.tag);
    line_builder b(found.tag); // the line keeps its own tag
    cfg_fld_mov(b.line, found.values, 1, f - 1);
    b.line.append(field_value(value));
    b.line.append(" ");
    if (cfg_fld_mov(b.line, found.values, f + 1, n) == -1)
        return -1; // the field is not declared
    // The C section writes a node name given for the node field as it is.
    if ((s.p_rules || key.field != CFG_NODE_FIELD) && !b.stamp(h, s, key.tag))
        return unstampable();
    return rewrite_found_line(h, s, b.line);
}

int put_string(cfg_handle *h, const section_desc &s, const char *key_text, const char *value,
               int vlen) {
    if (!cfg_wrlock(h))
        return -1;
    if ((h->header->state & HDR_STALE) != 0 && cfg_reload_stale(h) < 0)
        return -1;
    if (key_text == nullptr)
        return -1;
    if (value != nullptr && vlen == 0)
        return -1;
    cfg_key key;
    if (!split_key(key_text, key) || key.tag.empty())
        return -1;
    if (s.p_rules)
        read_p_key(key);
    const bool whole_set = !key.set.empty() && key.field.empty();
    if (value == nullptr && !whole_set)
        return -1;
    // A value longer than a line is never stored cut.
    if (value != nullptr && ::strnlen(value, CFG_MAX_LINE + 1) > CFG_MAX_LINE)
        return -1;

    if (key.set.empty())
        return add_entry(h, s, key.tag, value, vlen);
    if (whole_set) {
        if (!s.p_rules)
            return replace_set(h, s, key, value, vlen);
        // P section: a set named "set" is never found, so nothing is
        // replaced or deleted there.
        found_line found;
        (void)walk(h, s, key, found);
        return -1;
    }
    return change_field(h, s, key, value);
}

const section_desc *section_of(int which) {
    if (which == CFG_SECTION_C)
        return &c_section;
    if (which == CFG_SECTION_P)
        return &p_section;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Option lists
// ---------------------------------------------------------------------------

// The listing of cfg_get_options: one per process, whatever the handle.
struct options_listing {
    char text[CFG_MAX_LINE + 1];
    std::string_view rest; // the options not yet returned
};
options_listing listing;

// A space would split the field into several fields, and the list's own
// separators would split the pair into others.
bool holds_separator(const char *text) { return std::strpbrk(text, " ;=") != nullptr; }

} // namespace

// ---------------------------------------------------------------------------
// Lookup and update
// ---------------------------------------------------------------------------

int cfg_entry_get(cfg_handle *h, bool c_entry, const char *key, void *buf, int len) {
    return get_string(h, c_entry ? c_section : p_section, key, buf, len);
}

int cfg_entry_put(cfg_handle *h, bool c_entry, const char *key, const char *value, int vlen) {
    return put_string(h, c_entry ? c_section : p_section, key, value, vlen);
}

// ---------------------------------------------------------------------------
// Option lists
// ---------------------------------------------------------------------------

int cfg_options_get(cfg_handle *h, int section, const char *key, char *name, int name_len,
                    char *value, int value_len) {
    errno = ENOSYS;
    if (key != nullptr) {
        std::memset(listing.text, 0, sizeof listing.text);
        listing.rest = {};
        const section_desc *s = section_of(section);
        if (s == nullptr)
            return -1;
        const int found = get_string(h, *s, key, listing.text, CFG_MAX_LINE);
        if (found < 0)
            return found;
        listing.rest = std::string_view(listing.text, ::strnlen(listing.text, CFG_MAX_LINE));
    }
    const std::string_view option_name = cfg_next_piece(listing.rest, '=');
    const std::string_view option_value = cfg_next_piece(listing.rest, ';');
    if (option_name.empty() || option_value.empty())
        return -1;
    copy_out(value, value_len, option_value);
    copy_out(name, name_len, option_name);
    errno = 0;
    return 1;
}

int cfg_options_put(cfg_handle *h, int section, const char *key, const char *name,
                    const char *value) {
    errno = ENOSYS;
    const section_desc *s = section_of(section);
    if (s == nullptr)
        return -1;
    // An empty name or value would make a pair that ends every listing of
    // the field there, hiding the pairs after it.
    if (name == nullptr || value == nullptr || *name == '\0' || *value == '\0' ||
        holds_separator(name) || holds_separator(value)) {
        errno = EINVAL;
        return -1;
    }
    char found[CFG_MAX_LINE + 1] = {};
    char *walk_start = nullptr;
    const int looked_up = get_string(h, *s, key, found, CFG_MAX_LINE, &walk_start);
    if (looked_up < 0)
        return looked_up;
    // With CFG_HINT_CONTINUE the lookup left the cursor after the line it
    // read; the update must find that same line again, not the next set
    // (which would receive this line's list in place of its own).
    h->*s->cursor = walk_start;
    cfg_line list;
    list.append(std::string_view(found, ::strnlen(found, CFG_MAX_LINE)));
    list.append(name);
    list.append("=");
    list.append(value);
    list.append(";");
    if (list.overflow) {
        errno = EINVAL;
        return -1;
    }
    const int stored = put_string(h, *s, key, list.c_str(), CFG_MAX_LINE + 1);
    if (stored < 0)
        return stored;
    errno = 0;
    return 1;
}

} // namespace mervane
