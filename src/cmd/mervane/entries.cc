// entries.cc - the subcommands that read and change entries through the
// library's public functions: location, get, set, add, delete, list,
// options, holder.
#include "command.h"
#include "dump_format.h"
#include "json.h"
#include "rules.h"
#include "walk.h"
#include "codec/cfg_format.h"
#include "codec/cfg_schema_text.h"
#include "filelock/cfg_lock_layout.h"
#include "codec/cfg_paths.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <map>
#include <optional>
#include <set>
#include <unistd.h>

namespace mervane::cmd {
namespace {

// A value buffer: a lookup copies at most CFG_MAX_LINE + 1 bytes, and one
// more byte keeps the text terminated.
struct value_buffer {
    char bytes[CFG_MAX_LINE + 2] = {};
    static constexpr int len = CFG_MAX_LINE + 1;
    std::string_view text() const { return bytes; }
};

// Where a lookup or change starts reading the section.  A handle that
// looked up a P entry by its number carries CFG_HINT_CONTINUE from then on
// (no call clears a hint), and in a batch the handle lives on into the later
// lines: so every call here starts at the section's first line, as a fresh
// handle's would, unless it continues a positional walk on purpose.
enum class walk_from { first_line, cursor };

void position_cursor(const invocation &inv, cfg_handle *h, walk_from from) {
    if (from == walk_from::first_line)
        cfg_rewind(h, inv.section());
}

int get_value(const invocation &inv, cfg_handle *h, const std::string &key, value_buffer &buf,
              walk_from from = walk_from::first_line) {
    position_cursor(inv, h, from);
    clear_last_error();
    return inv.p_section ? cfg_get_pstring(h, key.c_str(), buf.bytes, buf.len)
                         : cfg_get_cstring(h, key.c_str(), buf.bytes, buf.len);
}

int put_value(const invocation &inv, cfg_handle *h, const std::string &key, const char *value,
              walk_from from = walk_from::first_line) {
    position_cursor(inv, h, from);
    clear_last_error();
    const int vlen = value != nullptr ? -1 : 0;
    return inv.p_section ? cfg_put_pstring(h, key.c_str(), value, vlen)
                         : cfg_put_cstring(h, key.c_str(), value, vlen);
}

int put_option(const invocation &inv, cfg_handle *h, const std::string &key,
               const std::string &name, const std::string &value) {
    position_cursor(inv, h, walk_from::first_line);
    clear_last_error();
    return cfg_put_options(h, inv.section(), key.c_str(), name.c_str(), value.c_str());
}

std::string_view strip_leading_spaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    return text;
}

// Whether a lookup of the key returns a whole set: tag.setN in the C
// section; in the P section only tag.set1 (tag.setN for N above 1 names a
// field there).
bool names_whole_set(const invocation &inv, const std::vector<std::string_view> &comps) {
    if (comps.size() != 2)
        return false;
    return inv.p_section ? comps[1] == "set1" : true;
}

// The field a key names, as the section's lookup and update read it; empty
// for the add and whole-set forms.
std::string_view key_field(const invocation &inv, const std::vector<std::string_view> &comps) {
    if (comps.size() < 2)
        return {};
    if (inv.p_section && comps[1] != "set")
        return comps[1];
    return comps.size() >= 3 ? comps[2] : std::string_view{};
}

// Why the library refused a change that it reported with neither a message
// nor errno: it does not fit the schema or the limits of a line.
std::string refused_change_reason(const invocation &inv, const std::string &key,
                                  const std::string *value) {
    if (key.size() > CFG_MAX_KEY)
        return "key longer than " + std::to_string(CFG_MAX_KEY) + " characters";
    if (value != nullptr && value->size() > CFG_MAX_LINE)
        return "value longer than " + std::to_string(CFG_MAX_LINE) + " characters";
    const auto comps = key_components(key);
    if (comps.empty())
        return "key names no tag";
    const std::string tag(comps[0]);
    const std::string_view field = key_field(inv, comps);
    if (!field.empty()) {
        if (cfg_get_item(inv.table(), tag, field) < 0)
            return "field " + std::string(field) + " is not declared for tag " + tag + " in the " +
                   inv.section_letter() + " section";
    } else if (value != nullptr) {
        const int n = cfg_get_num_flds(inv.table(), tag);
        const int k = cfg_cnt_flds(std::string_view(*value));
        if (k > n) {
            if (n == 0)
                return "tag " + tag + " is not declared in the " + inv.section_letter() +
                       " section";
            return "tag " + tag + " declares " + std::to_string(n) + " fields, the value has " +
                   std::to_string(k) + " words";
        }
    }
    return "the entry would be longer than " + std::to_string(CFG_MAX_LINE) +
           " characters, or the section is full";
}

// Whether the section's current copy has room for one more line of any
// length the store takes (CFG_MAX_LINE characters and its terminator): then
// a change refused for its size is refused for the length of its line.
bool section_has_room_for_a_line(const invocation &inv, const session &s) {
    const cfg_header &hdr = s.header();
    const int32_t used = inv.p_section ? hdr.pf_used : hdr.cf_used;
    const size_t size = inv.p_section ? CFG_PF_SIZE : CFG_CF_SIZE;
    return used >= 0 && static_cast<size_t>(used) + CFG_MAX_LINE + 1 <= size;
}

[[noreturn]] void fail_change(const invocation &inv, const session &s, const std::string &key,
                              const std::string *value) {
    // A P field change creates the entry it does not find, so there ESRCH
    // only tells what the failed lookup left.
    if (errno == ESRCH && !inv.p_section)
        fail(EXIT_NOT_FOUND, key + ": no such entry");
    // A change refused for its text (EINVAL, or no errno at all) is
    // explained from the schema and the limits.
    if (errno != EINVAL && errno != ESRCH) {
        const std::string reason = library_reason("");
        if (!reason.empty())
            fail(EXIT_FAILURE_OTHER, key + ": " + reason);
    }
    const std::string reason = refused_change_reason(inv, key, value);
    // Only a full section is the store's state; the rest is the input's.
    if (reason.ends_with("or the section is full")) {
        if (section_has_room_for_a_line(inv, s))
            input_error(key + ": the entry would be longer than " + std::to_string(CFG_MAX_LINE) +
                        " characters");
        fail(EXIT_FAILURE_OTHER, key + ": " + reason);
    }
    input_error(key + ": " + reason);
}

char *section_start(const invocation &inv, const cfg_header &hdr) {
    return inv.p_section ? hdr.pf_current : hdr.cf_current;
}

size_t section_used(const invocation &inv, const cfg_header &hdr) {
    return static_cast<size_t>(inv.p_section ? hdr.pf_used : hdr.cf_used);
}

// Offset in the section's current copy of its last line, where an add or a
// replace puts the entry it writes.
size_t last_line_offset(const invocation &inv, const cfg_header &hdr) {
    const std::string_view used(section_start(inv, hdr), section_used(inv, hdr));
    if (used.size() < 2)
        return 0;
    const size_t nul = used.rfind('\0', used.size() - 2);
    return nul == std::string_view::npos ? 0 : nul + 1;
}

// The key under which the handle finds the entry that a change appended at
// `offset` of the section's current copy; empty when the handle does not
// see it (its node field names another node).
std::string appended_key(const invocation &inv, session &s, const std::string &tag, size_t offset) {
    return s.appended().key_of(s.handle(), inv.section(), inv.table(), tag, offset);
}

void print_appended_key(const invocation &inv, const std::string &key) {
    if (!key.empty()) {
        out(key + "\n");
        return;
    }
    std::fprintf(stderr,
                 "mervane: %s: note: the new entry belongs to another node; "
                 "this handle does not see it\n",
                 inv.name.c_str());
}

// The value text of an add or a change from the VALUE operands from
// `first` on, one word each: the library splits a value at spaces, so a
// VALUE holding one would spread over several fields (and, in a field
// change, push the later fields back, the last one dropped), and an empty
// one would move the later values forward.  An empty VALUE of a whole entry
// is an empty field, "-"; a field change takes exactly one VALUE (an empty
// one stores "-" there too).
std::string value_operands(const std::vector<std::string> &args, size_t first, bool one_field) {
    if (one_field && args.size() > first + 1)
        usage_error("a field takes one VALUE (a value holds no spaces)");
    std::string value;
    for (size_t i = first; i < args.size(); ++i) {
        rules::require_printable("value", args[i]);
        if (args[i].find(' ') != std::string::npos)
            usage_error("'" + args[i] + "': a VALUE must not hold spaces (one VALUE per field)");
        if (i > first)
            value += ' ';
        value += args[i].empty() && !one_field ? std::string("-") : args[i];
    }
    return value;
}

std::string json_words(std::string_view values) {
    std::string arr = "[";
    for (const auto w : words(values)) {
        if (arr.size() > 1)
            arr += ',';
        arr += json::quote(w);
    }
    return arr + "]";
}

// The named fields of an entry for --json: the declared field names of its
// tag with their words ("-" read as empty).
std::string json_fields(const cfg_tag_entry *table, std::string_view tag, std::string_view values) {
    json::object fields;
    const cfg_tag_entry *entry = cfg_tag_entry_for(table, tag);
    const auto w = words(values);
    size_t i = 0;
    for (const cfg_field_node *f = entry != nullptr ? entry->fields : nullptr;
         f != nullptr && i < w.size(); f = f->next, ++i)
        fields.str(f->name, w[i] == "-" ? std::string_view{} : w[i]);
    return fields.text();
}

// The number N of a key component "setN" (N from 1), or 0.
int set_number(std::string_view comp) {
    if (!comp.starts_with("set") || comp.size() == 3 || comp.size() > 12)
        return 0;
    int n = 0;
    for (const char c : comp.substr(3)) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

// An entry as list names it: the N-th entry of TAG that the handle sees,
// and one of its fields or (field empty) all of them.
struct entry_key {
    std::string tag;
    int n = 0;
    std::string field;
};

// The P section reads TAG.setN as the field setN of the first entry; where
// TAG declares no such field, the key names the N-th entry, as in list.
// Needs the tables, so the lock.
std::optional<entry_key> p_entry_key(const invocation &inv, std::string_view key) {
    const auto comps = key_components(key);
    if (!inv.p_section || comps.size() < 2)
        return std::nullopt;
    const int n = set_number(comps[1]);
    if (n == 0 || cfg_get_item(store_table(CFG_SECTION_P), comps[0], comps[1]) >= 0)
        return std::nullopt;
    return entry_key{std::string(comps[0]), n, comps.size() >= 3 ? std::string(comps[2]) : ""};
}

// Moves the P cursor past the first n-1 entries of the tag that the handle
// sees, so that the next lookup (which continues from the cursor) finds the
// n-th.  False when there are fewer.
bool skip_p_entries(cfg_handle *h, const std::string &tag, int n) {
    cfg_hint(h, CFG_HINT_CONTINUE);
    cfg_rewind(h, CFG_SECTION_P);
    value_buffer buf;
    const std::string first = tag + ".set1";
    for (int i = 1; i < n; ++i)
        if (cfg_get_pstring(h, first.c_str(), buf.bytes, buf.len) < 0)
            return false;
    return true;
}

// Looks up the n-th P entry of the tag (field empty: the whole entry).
int get_p_entry(cfg_handle *h, const entry_key &k, value_buffer &buf) {
    if (!skip_p_entries(h, k.tag, k.n))
        return -1;
    clear_last_error();
    const std::string key = k.tag + "." + (k.field.empty() ? "set1" : k.field);
    return cfg_get_pstring(h, key.c_str(), buf.bytes, buf.len); // from the cursor
}

// The node an entry belongs to: the word of its cnode field, when its tag
// declares one and the word is not "-"; empty otherwise.
std::string entry_node(const cfg_tag_entry *table, std::string_view tag, std::string_view values) {
    const int pos = cfg_get_item(table, tag, "cnode");
    const auto w = words(values);
    if (pos < 1 || static_cast<size_t>(pos) > w.size() || w[static_cast<size_t>(pos) - 1] == "-")
        return {};
    return std::string(w[static_cast<size_t>(pos) - 1]);
}

// Whether an entry whose tag begins with `tag` can belong to a node: the
// declaration whose fields it takes (the first whose name begins its tag,
// so one whose name begins `tag` or is begun by it) declares cnode.
bool lines_may_carry_a_node(const cfg_tag_entry *table, std::string_view tag) {
    for (int i = 0; i < CFG_MAX_TAGS; ++i) {
        const std::string_view name = table[i].name;
        if ((tag.starts_with(name) || name.starts_with(tag)) &&
            cfg_field_number(&table[i], "cnode") >= 1)
            return true;
    }
    return false;
}

// A change without --node writes the handle's node (none) into the entry's
// cnode field, which would take the entry away from its node.  So the
// handle is bound to the node the n-th entry of the tag belongs to, and the
// number that entry has among those the bound handle sees is returned (n
// itself when the entry belongs to no node or does not exist).
int bind_to_entry_node(const invocation &inv, session &s, std::string_view tag, int n) {
    if (inv.node_given || !lines_may_carry_a_node(inv.table(), tag))
        return n;
    cfg_handle *h = s.handle();
    const auto lines = section_lines(h, inv.section());
    int seen = 0;
    const store_line *target = nullptr;
    for (const auto &line : lines) {
        const auto t = dump::line_tag(line.text);
        if (t && t->starts_with(tag) && ++seen == n) {
            target = &line;
            break;
        }
    }
    if (target == nullptr)
        return n;
    const auto target_tag = *dump::line_tag(target->text);
    const std::string node =
        entry_node(inv.table(), target_tag, target->text.substr(target_tag.size() + 1));
    if (node.empty())
        return n;
    cfg_resource(h, node.c_str());
    int m = 0;
    for (const auto &line : lines) {
        const auto t = dump::line_tag(line.text);
        if (t && t->starts_with(tag) &&
            line_visible(h, inv.table(), *t, line.text.substr(t->size() + 1)))
            ++m;
        if (&line == target)
            break;
    }
    return m;
}

// Removes the P line that the last lookup read (pf_last) from the working
// copy: the library has no P delete, so the lines after it move up in the
// write-locked image and the used count shrinks by the line; the bytes past
// the new count stay as they were.  The caller commits.
void remove_last_p_line(session &s) {
    cfg_handle *h = s.handle();
    cfg_header &hdr = s.header();
    const char *gone = h->pf_last;
    std::string keep;
    for (const auto &line : section_lines(h, CFG_SECTION_P)) {
        if (line.text.data() == gone)
            continue;
        keep.append(line.text);
        keep.push_back('\0');
    }
    if (keep.size() > CFG_PF_SIZE)
        fail(EXIT_FAILURE_OTHER, "the P section could not be written again; nothing was changed");
    std::memcpy(hdr.pf_current, keep.data(), keep.size());
    hdr.pf_used = static_cast<int32_t>(keep.size());
    cfg_rewind(h, CFG_SECTION_P);
}

// Whether a field's text is an option list ("NAME=VALUE;..."), or empty.
bool is_option_list(std::string_view text) {
    if (text.empty() || text == "-")
        return true;
    while (!text.empty()) {
        const size_t eq = text.find('=');
        const size_t semi = text.find(';');
        if (eq == 0 || eq == std::string_view::npos || semi == std::string_view::npos || semi < eq)
            return false;
        text.remove_prefix(semi + 1);
    }
    return true;
}

std::string single_spaced(std::string_view values) {
    std::string text;
    for (const auto w : words(values)) {
        text += ' ';
        text += w;
    }
    return text;
}

} // namespace

void check_tag_name(std::string_view tag) {
    if (tag.empty())
        usage_error("missing TAG");
    if (tag.size() > CFG_MAX_KEY)
        usage_error("TAG longer than " + std::to_string(CFG_MAX_KEY) + " characters");
    for (char c : tag)
        if (c == '.' || c == ':' || c == ' ' || static_cast<unsigned char>(c) < 0x20)
            usage_error("TAG must not hold '.', ':', spaces or control characters");
}

// A key that get can look up: TAG, TAG.setN or TAG.FIELD, TAG.setN.FIELD.
// The library reads no more than three components and would ignore the
// rest, answering for a key that was not asked.
void check_lookup_key(std::string_view key) {
    const auto comps = key_components(key);
    if (comps.empty())
        usage_error("'" + std::string(key) + "': KEY names no tag (TAG.setN or TAG.setN.FIELD)");
    if (comps.size() > 3)
        usage_error(std::string(key) + ": KEY has more than three components (TAG.setN.FIELD)");
}

int cmd_location(const invocation &inv) {
    if (inv.args.size() > 1)
        usage_error("too many operands");
    clear_last_error();
    const char *path = nullptr;
    if (inv.args.empty()) {
        path = cfg_location(nullptr, 1);
    } else {
        // The location file's path ends at its first newline, so a path
        // holding one would name another store; no control character is
        // taken, as in keys and values.
        rules::require_printable("path", inv.args[0]);
        // A relative path would name a different file for every caller's
        // working directory: store it as an absolute path.
        std::error_code ec;
        const std::filesystem::path absolute =
            std::filesystem::absolute(inv.args[0], ec).lexically_normal();
        if (ec)
            input_error(inv.args[0] + ": " + ec.message());
        if (std::filesystem::is_directory(absolute, ec))
            input_error(absolute.string() + ": names a directory, not a store");
        if (!std::filesystem::is_directory(absolute.parent_path(), ec))
            input_error(absolute.string() + ": the directory " + absolute.parent_path().string() +
                        " does not exist");
        if (absolute.string().size() > 80)
            input_error(absolute.string() + ": longer than 80 characters");
        // The location file's own directory is made where this user may.
        const std::filesystem::path dir =
            std::filesystem::path(paths::location_file()).parent_path();
        if (!std::filesystem::is_directory(dir, ec)) {
            std::filesystem::create_directories(dir, ec);
            if (ec)
                fail(EXIT_FAILURE_OTHER, "cannot create the directory " + dir.string() +
                                             " of the "
                                             "location file: " +
                                             ec.message());
        }
        clear_last_error();
        path = cfg_location(absolute.c_str(), 0);
    }
    if (path == nullptr && inv.args.empty())
        fail_missing_location();
    if (path == nullptr)
        fail_from_library(paths::location_file(), "location file not usable");
    if (inv.json)
        out(json::object().str("location", path).text() + "\n");
    else
        out(std::string(path) + "\n");
    return EXIT_OK;
}

int cmd_get(const invocation &inv) {
    if (inv.args.size() != 1)
        usage_error(inv.args.empty() ? "missing KEY" : "too many operands");
    const std::string &key = inv.args[0];
    rules::require_printable("key", key);
    if (key.size() > CFG_MAX_KEY)
        input_error(key.substr(0, 40) + "...: key longer than " + std::to_string(CFG_MAX_KEY) +
                    " characters");
    check_lookup_key(key);
    session s(inv, session::creation::refused);
    s.lock(CFG_LOCK_READ);
    const auto found = shown_value(inv, s, key);
    if (!found)
        fail(EXIT_NOT_FOUND, key + ": no such entry");
    const bool whole = found->whole_set;
    const std::string &value = found->text;
    if (inv.json) {
        json::object o;
        o.str("key", key).str("value", value);
        if (whole)
            o.raw("values", json_words(value));
        out(o.text() + "\n");
    } else if (!value.empty()) {
        out(dump::escape_shown(value) + "\n");
    }
    return EXIT_OK;
}

std::optional<shown> shown_value(const invocation &inv, session &s, const std::string &key) {
    value_buffer buf;
    const auto entry = p_entry_key(inv, key);
    const int got =
        entry ? get_p_entry(s.handle(), *entry, buf) : get_value(inv, s.handle(), key, buf);
    if (got < 0) {
        if (errno == ESRCH || entry)
            return std::nullopt;
        fail_from_library(key, "lookup failed");
    }
    const bool whole = entry ? entry->field.empty() : names_whole_set(inv, key_components(key));
    const std::string_view stored = strip_leading_spaces(buf.text());
    return shown{whole ? single_spaced(stored).substr(stored.empty() ? 0 : 1) : std::string(stored),
                 whole};
}

namespace {

// set -P on an entry as list names it: one field, or every field in turn.
void set_p_entry(const invocation &inv, session &s, const entry_key &k,
                 const std::vector<std::string> &values) {
    cfg_handle *h = s.handle();
    value_buffer buf;
    if (get_p_entry(h, k, buf) < 0)
        fail(EXIT_NOT_FOUND, inv.args[0] + ": no such entry");
    std::vector<std::string> fields;
    if (!k.field.empty()) {
        if (cfg_get_item(store_table(CFG_SECTION_P), k.tag, k.field) < 0)
            input_error(inv.args[0] + ": field " + k.field + " is not declared for tag " + k.tag +
                        " in the P section");
        fields.push_back(k.field);
    } else {
        const cfg_tag_entry *entry = cfg_tag_entry_for(store_table(CFG_SECTION_P), k.tag);
        for (const cfg_field_node *f = entry != nullptr ? entry->fields : nullptr; f != nullptr;
             f = f->next)
            fields.emplace_back(f->name);
        if (values.size() > fields.size())
            input_error(inv.args[0] + ": tag " + k.tag + " declares " +
                        std::to_string(fields.size()) + " fields, the value has " +
                        std::to_string(values.size()) + " words");
    }
    const int n = bind_to_entry_node(inv, s, k.tag, k.n);
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == "cnode" && k.field.empty() && i >= values.size())
            continue;
        const std::string value = i < values.size() ? values[i] : std::string("-");
        const std::string key = k.tag + "." + fields[i];
        if (!skip_p_entries(h, k.tag, n))
            fail(EXIT_NOT_FOUND, inv.args[0] + ": no such entry");
        if (put_value(inv, h, key, value.c_str(), walk_from::cursor) != 1)
            fail_change(inv, s, key, &value);
    }
}

} // namespace

int cmd_set(const invocation &inv) {
    if (inv.args.size() < 2)
        usage_error(inv.args.empty() ? "missing KEY and VALUE" : "missing VALUE");
    const std::string &key = inv.args[0];
    rules::require_printable("key", key);
    const auto comps = key_components(key);
    if (comps.size() < 2)
        usage_error(key + ": the key names no set or field (a new entry is made with add)");
    check_lookup_key(key);
    if (inv.p_section && comps[1] == "set" && comps.size() == 2)
        usage_error(key + ": a P entry is changed one field at a time (TAG.FIELD)");

    writing_session w(inv);
    session &s = w.get();
    if (const auto entry = p_entry_key(inv, key)) {
        const std::string value = value_operands(inv.args, 1, !entry->field.empty());
        std::vector<std::string> values;
        for (const auto w : words(value))
            values.emplace_back(w);
        set_p_entry(inv, s, *entry, values);
        w.commit();
        if (inv.json)
            out(json::object().str("key", key).text() + "\n");
        return EXIT_OK;
    }
    const bool whole_set = key_field(inv, comps).empty();
    const std::string value = value_operands(inv.args, 1, !whole_set);
    // The entry keeps its node: the key is the one the bound handle sees.
    std::string put_key = key;
    if (!inv.p_section) {
        const int n = set_number(comps[1]);
        const int m = n > 0 ? bind_to_entry_node(inv, s, comps[0], n) : n;
        if (m != n) {
            put_key = std::string(comps[0]) + ".set" + std::to_string(m);
            for (size_t i = 2; i < comps.size(); ++i)
                put_key += "." + std::string(comps[i]);
        }
    }
    if (put_value(inv, s.handle(), put_key, value.c_str()) != 1)
        fail_change(inv, s, key, &value);
    // A replaced set leaves its place and becomes the last line; its new
    // key is told as a handle without --node would see it.
    if (!inv.node_given)
        cfg_resource(s.handle(), nullptr);
    std::string new_key;
    if (whole_set)
        new_key = appended_key(inv, s, std::string(comps[0]), last_line_offset(inv, s.header()));
    w.commit();
    if (inv.json) {
        out(json::object().str("key", whole_set ? new_key : key).text() + "\n");
    } else if (whole_set) {
        print_appended_key(inv, new_key);
    }
    return EXIT_OK;
}

int cmd_add(const invocation &inv) {
    if (inv.args.empty())
        usage_error("missing TAG");
    const std::string &tag = inv.args[0];
    check_tag_name(tag);
    const std::string value = value_operands(inv.args, 1, false);

    writing_session w(inv);
    session &s = w.get();
    if (put_value(inv, s.handle(), tag, value.c_str()) != 1)
        fail_change(inv, s, tag, &value);
    const std::string new_key = appended_key(inv, s, tag, last_line_offset(inv, s.header()));
    w.commit();
    if (inv.json)
        out(json::object().str("key", new_key).text() + "\n");
    else
        print_appended_key(inv, new_key);
    return EXIT_OK;
}

int cmd_delete(const invocation &inv) {
    if (inv.args.size() != 1)
        usage_error(inv.args.empty() ? "missing KEY" : "too many operands");
    const std::string &key = inv.args[0];
    rules::require_printable("key", key);
    const auto comps = key_components(key);
    if (comps.size() != 2 || set_number(comps[1]) == 0)
        usage_error(key + ": KEY must name a set (TAG.setN)");
    writing_session w(inv);
    session &s = w.get();
    if (inv.p_section) {
        value_buffer buf;
        const entry_key k{std::string(comps[0]), set_number(comps[1]), ""};
        if (get_p_entry(s.handle(), k, buf) < 0)
            fail(EXIT_NOT_FOUND, key + ": no such entry");
        remove_last_p_line(s);
    } else if (put_value(inv, s.handle(), key, nullptr) != 1) {
        fail_change(inv, s, key, nullptr);
    }
    w.commit();
    if (inv.json)
        out(json::object().str("deleted", key).text() + "\n");
    return EXIT_OK;
}

int cmd_list(const invocation &inv) {
    if (inv.args.size() > 1)
        usage_error("too many operands");
    const bool one_tag = !inv.args.empty();
    const std::string wanted = one_tag ? inv.args[0] : std::string{};
    if (one_tag)
        check_tag_name(wanted);

    session s(inv, session::creation::refused);
    s.lock(CFG_LOCK_READ);
    cfg_handle *h = s.handle();
    const auto lines = section_lines(h, inv.section());

    // A set number counts the visible lines whose tag begins with the key's
    // tag, as the lookups count them.  Every line is named by its own tag
    // (or by the asked tag): count, per such tag, the visible lines so far
    // whose tags it prefixes.
    std::set<std::string, std::less<>> names;
    if (one_tag)
        names.insert(wanted);
    else
        for (const auto &line : lines)
            if (auto tag = dump::line_tag(line.text))
                names.emplace(*tag);
    std::map<std::string, int, std::less<>> counts;

    std::string text;
    std::string array = "[";
    for (const auto &line : lines) {
        const auto tag = dump::line_tag(line.text);
        if (!tag || (one_tag && !tag->starts_with(wanted)))
            continue;
        const std::string_view values = line.text.substr(tag->size() + 1);
        if (!line_visible(h, inv.table(), *tag, values))
            continue;
        for (size_t len = 1; len <= tag->size(); ++len)
            if (auto it = names.find(tag->substr(0, len)); it != names.end())
                ++counts[*it];
        const std::string name = one_tag ? wanted : std::string(*tag);
        const std::string key = name + ".set" + std::to_string(counts[name]);
        if (inv.keys_only) {
            if (inv.json) {
                if (array.size() > 1)
                    array += ',';
                array += json::quote(key);
            } else {
                text += dump::escape_shown(key) + "\n";
            }
        } else if (inv.json) {
            if (array.size() > 1)
                array += ',';
            array += json::object()
                         .str("key", key)
                         .str("tag", *tag)
                         .str("text", values)
                         .raw("values", json_words(values))
                         .raw("fields", json_fields(inv.table(), *tag, values))
                         .text();
        } else {
            text += dump::escape_shown(key + ":" + single_spaced(values));
            text += '\n';
        }
    }
    out(inv.json ? array + "]\n" : text);
    return EXIT_OK;
}

int cmd_options(const invocation &inv) {
    if (inv.args.size() != 1)
        usage_error(inv.args.empty() ? "missing KEY" : "too many operands");
    const std::string &key = inv.args[0];
    rules::require_printable("key", key);
    session s(inv, session::creation::refused);
    s.lock(CFG_LOCK_READ);
    char name[CFG_MAX_LINE + 2] = {};
    char value[CFG_MAX_LINE + 2] = {};
    constexpr int len = CFG_MAX_LINE + 1;
    position_cursor(inv, s.handle(), walk_from::first_line);
    clear_last_error();
    int r = cfg_get_options(s.handle(), inv.section(), key.c_str(), name, len, value, len);
    if (r < 0 && errno == ESRCH)
        fail(EXIT_NOT_FOUND, key + ": no such entry");
    if (r < 0 && errno == EPERM)
        fail_from_library(key, "lookup failed");
    std::string text;
    json::array pairs;
    while (r == 1) {
        text += dump::escape_shown(std::string(name) + "=" + value);
        text += '\n';
        pairs.raw(json::object().str("name", name).str("value", value).text());
        std::memset(name, 0, sizeof name);
        std::memset(value, 0, sizeof value);
        r = cfg_get_options(s.handle(), inv.section(), nullptr, name, len, value, len);
    }
    if (inv.json)
        out(json::object().str("key", key).raw("options", pairs.text()).text() + "\n");
    else
        out(text);
    return EXIT_OK;
}

int cmd_options_add(const invocation &inv) {
    if (inv.args.size() != 3)
        usage_error(inv.args.size() < 3 ? "needs KEY NAME VALUE" : "too many operands");
    const std::string &key = inv.args[0];
    const std::string &name = inv.args[1];
    const std::string &value = inv.args[2];
    rules::require_printable("key", key);
    rules::require_printable("option name", name);
    rules::require_printable("option value", value);
    check_lookup_key(key);
    for (const std::string *text : {&name, &value})
        if (text->find_first_of(" ;=") != std::string::npos)
            input_error(key + ": an option name or value must not hold a space, ';' or '='");
    if (name.empty())
        input_error(key + ": an option needs a NAME");
    writing_session w(inv);
    session &s = w.get();
    value_buffer current;
    if (get_value(inv, s.handle(), key, current) < 0 && errno == ESRCH)
        fail(EXIT_NOT_FOUND, key + ": no such entry");
    const std::string_view field = strip_leading_spaces(current.text());
    if (!inv.force && !is_option_list(field))
        fail(EXIT_FAILURE_OTHER, key + ": the field holds the value '" + std::string(field) +
                                     "', not an option list (--force appends all the same)");
    if (put_option(inv, s.handle(), key, name, value) != 1) {
        if (errno == EINVAL) {
            if (key.size() > CFG_MAX_KEY)
                input_error(key + ": " + refused_change_reason(inv, key, nullptr));
            input_error(key + ": the option list would be longer than " +
                        std::to_string(CFG_MAX_LINE) + " characters");
        }
        fail_change(inv, s, key, nullptr);
    }
    w.commit();
    if (inv.json)
        out(json::object().str("key", key).str("name", name).str("value", value).text() + "\n");
    return EXIT_OK;
}

int cmd_holder(const invocation &inv) {
    if (!inv.args.empty())
        usage_error("too many operands");
    session s(inv, session::creation::refused);
    auto parties = lock_parties(s.handle());
    // A holder that the kernel's table does not show (a client of the lock
    // daemon that holds no record lock): the library's answer names one.
    if (std::none_of(parties.begin(), parties.end(),
                     [](const lock_party &p) { return !p.waiting; })) {
        int mode = 0;
        pid_t pid = 0;
        if (cfg_get_lock(s.handle(), &mode, &pid) == 1 && pid > 0)
            parties.insert(parties.begin(),
                           {pid, process_name(pid), mode == CFG_LOCK_WRITE, false});
    }
    const auto [slots_locked, slots] = slot_table_use();
    const bool table_full = slots_locked >= CFG_SLOT_WALK_MAX;
    if (inv.json) {
        std::string holders = "[", waiters = "[";
        for (const auto &p : parties) {
            std::string &list = p.waiting ? waiters : holders;
            if (list.size() > 1)
                list += ',';
            list += json::object()
                        .num("pid", p.pid)
                        .str("command", p.command)
                        .str("mode", p.write ? "write" : "read")
                        .text();
        }
        json::object o;
        o.boolean("locked", holders.size() > 1)
            .raw("holders", holders + "]")
            .raw("waiters", waiters + "]")
            .boolean("slot_table_full", table_full);
        out(o.text() + "\n");
        return EXIT_OK;
    }
    std::string text;
    for (const auto &p : parties)
        if (!p.waiting)
            text += std::string(p.write ? "write" : "read") + " lock held by process " +
                    std::to_string(p.pid) + " (" + p.command + ")\n";
    if (text.empty())
        text = "not locked\n";
    for (const auto &p : parties)
        if (p.waiting)
            text += "process " + std::to_string(p.pid) + " (" + p.command + ") waits for the " +
                    (p.write ? "write" : "read") + " lock\n";
    if (table_full)
        text += "the lock daemon's slot table is full (" + std::to_string(slots) +
                " slots): new clients run without a slot\n";
    out(text);
    return EXIT_OK;
}

} // namespace mervane::cmd
