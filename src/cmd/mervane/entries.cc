// entries.cc - the subcommands that read and change entries through the
// library's public functions: location, get, set, add, delete, list,
// options, holder.
#include "command.h"
#include "dump_format.h"
#include "json.h"
#include "rules.h"
#include "walk.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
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

int get_value(const invocation &inv, cfg_handle *h, const std::string &key, value_buffer &buf) {
    clear_last_error();
    return inv.p_section ? cfg_get_pstring(h, key.c_str(), buf.bytes, buf.len)
                         : cfg_get_cstring(h, key.c_str(), buf.bytes, buf.len);
}

int put_value(const invocation &inv, cfg_handle *h, const std::string &key, const char *value) {
    clear_last_error();
    const int vlen = value != nullptr ? -1 : 0;
    return inv.p_section ? cfg_put_pstring(h, key.c_str(), value, vlen)
                         : cfg_put_cstring(h, key.c_str(), value, vlen);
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

[[noreturn]] void fail_change(const invocation &inv, const std::string &key,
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
    fail(EXIT_FAILURE_OTHER, key + ": " + refused_change_reason(inv, key, value));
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
// `offset` of the section's current copy.  The lookups of tag.set1 continue
// from the cursor (CFG_HINT_CONTINUE), so each finds the next set the
// handle sees and the walk stays linear.  Empty when the handle does not
// see the entry (its node field names another node).
std::string appended_key(const invocation &inv, session &s, const std::string &tag,
                         size_t offset) {
    cfg_handle *h = s.handle();
    const char *target = section_start(inv, s.header()) + offset;
    const std::string key = tag + ".set1";
    cfg_hint(h, CFG_HINT_CONTINUE);
    cfg_rewind(h, inv.section());
    value_buffer buf;
    for (int n = 1;; ++n) {
        if (get_value(inv, h, key, buf) < 0)
            return {};
        if ((inv.p_section ? h->pf_last : h->cf_last) == target)
            return tag + ".set" + std::to_string(n);
    }
}

void print_appended_key(const invocation &inv, const std::string &key) {
    if (!key.empty()) {
        out(key + "\n");
        return;
    }
    std::fprintf(stderr, "mervane: %s: note: the new entry belongs to another node; "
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

void check_tag_name(std::string_view tag) {
    if (tag.empty())
        usage_error("missing TAG");
    if (tag.size() > CFG_MAX_KEY)
        usage_error("TAG longer than " + std::to_string(CFG_MAX_KEY) + " characters");
    for (char c : tag)
        if (c == '.' || c == ':' || c == ' ' || static_cast<unsigned char>(c) < 0x20)
            usage_error("TAG must not hold '.', ':', spaces or control characters");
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

} // namespace

int cmd_location(const invocation &inv) {
    if (inv.args.size() > 1)
        usage_error("too many operands");
    clear_last_error();
    const char *path = nullptr;
    if (inv.args.empty()) {
        path = cfg_location(nullptr, 1);
    } else {
        // A relative path would name a different file for every caller's
        // working directory: store it as an absolute path.
        std::error_code ec;
        const std::string absolute = std::filesystem::absolute(inv.args[0], ec).string();
        if (ec)
            fail(EXIT_FAILURE_OTHER, inv.args[0] + ": " + ec.message());
        clear_last_error();
        path = cfg_location(absolute.c_str(), 0);
    }
    if (path == nullptr)
        fail_from_library(paths::location_file(), "location file not usable");
    out(std::string(path) + "\n");
    return EXIT_OK;
}

int cmd_get(const invocation &inv) {
    if (inv.args.size() != 1)
        usage_error(inv.args.empty() ? "missing KEY" : "too many operands");
    const std::string &key = inv.args[0];
    rules::require_printable("key", key);
    session s(inv, session::creation::refused);
    s.lock(CFG_LOCK_READ);
    value_buffer buf;
    if (get_value(inv, s.handle(), key, buf) < 0) {
        if (errno == ESRCH)
            fail(EXIT_NOT_FOUND, key + ": no such entry");
        if (errno == EINVAL && key.size() > CFG_MAX_KEY)
            fail(EXIT_FAILURE_OTHER, key.substr(0, 40) + "...: key longer than " +
                                         std::to_string(CFG_MAX_KEY) + " characters");
        fail_from_library(key, "lookup failed");
    }
    const std::string_view value = strip_leading_spaces(buf.text());
    if (inv.json) {
        json::object o;
        o.str("key", key).str("value", value);
        if (names_whole_set(inv, key_components(key)))
            o.raw("values", json_words(value));
        out(o.text() + "\n");
    } else if (!value.empty()) {
        out(dump::escape_shown(value) + "\n");
    }
    return EXIT_OK;
}

int cmd_set(const invocation &inv) {
    if (inv.args.size() < 2)
        usage_error(inv.args.empty() ? "missing KEY and VALUE" : "missing VALUE");
    const std::string &key = inv.args[0];
    rules::require_printable("key", key);
    const auto comps = key_components(key);
    if (comps.size() < 2)
        usage_error(key + ": the key names no set or field (a new entry is made with add)");
    if (inv.p_section && comps[1] == "set" && comps.size() == 2)
        usage_error(key + ": a P entry is changed one field at a time (TAG.FIELD)");
    const bool whole_set = key_field(inv, comps).empty();
    const std::string value = value_operands(inv.args, 1, !whole_set);

    session s(inv, session::creation::allowed);
    s.lock(CFG_LOCK_WRITE);
    if (put_value(inv, s.handle(), key, value.c_str()) != 1)
        fail_change(inv, key, &value);
    // A replaced set leaves its place and becomes the last line.
    std::string new_key;
    if (whole_set)
        new_key = appended_key(inv, s, std::string(comps[0]), last_line_offset(inv, s.header()));
    s.commit();
    if (whole_set)
        print_appended_key(inv, new_key);
    return EXIT_OK;
}

int cmd_add(const invocation &inv) {
    if (inv.args.empty())
        usage_error("missing TAG");
    const std::string &tag = inv.args[0];
    check_tag_name(tag);
    const std::string value = value_operands(inv.args, 1, false);

    session s(inv, session::creation::allowed);
    s.lock(CFG_LOCK_WRITE);
    if (put_value(inv, s.handle(), tag, value.c_str()) != 1)
        fail_change(inv, tag, &value);
    const std::string new_key = appended_key(inv, s, tag, last_line_offset(inv, s.header()));
    s.commit();
    print_appended_key(inv, new_key);
    return EXIT_OK;
}

int cmd_delete(const invocation &inv) {
    if (inv.args.size() != 1)
        usage_error(inv.args.empty() ? "missing KEY" : "too many operands");
    const std::string &key = inv.args[0];
    rules::require_printable("key", key);
    if (key_components(key).size() != 2)
        usage_error(key + ": KEY must name a set (TAG.setN)");
    session s(inv, session::creation::allowed);
    s.lock(CFG_LOCK_WRITE);
    if (put_value(inv, s.handle(), key, nullptr) != 1)
        fail_change(inv, key, nullptr);
    s.commit();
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
        if (inv.json) {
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
            text += dump::escape_shown(key + ":" + std::string(values));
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
    clear_last_error();
    int r = cfg_get_options(s.handle(), inv.section(), key.c_str(), name, len, value, len);
    if (r < 0 && errno == ESRCH)
        fail(EXIT_NOT_FOUND, key + ": no such entry");
    if (r < 0 && errno == EPERM)
        fail_from_library(key, "lookup failed");
    std::string text;
    while (r == 1) {
        text += dump::escape_shown(std::string(name) + "=" + value);
        text += '\n';
        std::memset(name, 0, sizeof name);
        std::memset(value, 0, sizeof value);
        r = cfg_get_options(s.handle(), inv.section(), nullptr, name, len, value, len);
    }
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
    session s(inv, session::creation::allowed);
    s.lock(CFG_LOCK_WRITE);
    clear_last_error();
    if (cfg_put_options(s.handle(), inv.section(), key.c_str(), name.c_str(), value.c_str()) != 1) {
        if (errno == EINVAL) {
            if (name.find(' ') != std::string::npos || value.find(' ') != std::string::npos)
                fail(EXIT_FAILURE_OTHER, key + ": an option name or value must not hold a space");
            if (key.size() > CFG_MAX_KEY)
                fail(EXIT_FAILURE_OTHER, key + ": " + refused_change_reason(inv, key, nullptr));
            fail(EXIT_FAILURE_OTHER, key + ": the option list would be longer than " +
                                         std::to_string(CFG_MAX_LINE) + " characters");
        }
        fail_change(inv, key, nullptr);
    }
    s.commit();
    return EXIT_OK;
}

int cmd_holder(const invocation &inv) {
    if (!inv.args.empty())
        usage_error("too many operands");
    session s(inv, session::creation::refused);
    int mode = 0;
    pid_t pid = 0;
    clear_last_error();
    const bool held = cfg_get_lock(s.handle(), &mode, &pid) == 1;
    const char *mode_name = mode == CFG_LOCK_WRITE ? "write" : "read";
    if (inv.json) {
        json::object o;
        o.boolean("locked", held);
        if (held)
            o.str("mode", mode_name).num("pid", pid);
        out(o.text() + "\n");
    } else if (held) {
        out(std::string(mode_name) + " lock held by process " + std::to_string(pid) + "\n");
    } else {
        out("not locked\n");
    }
    return held ? EXIT_OK : EXIT_NOT_FOUND;
}

} // namespace mervane::cmd
