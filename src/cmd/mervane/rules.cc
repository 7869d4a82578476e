// rules.cc - the one judgement of declarations, entry lines and command-line
// text that load, check and schema add share.
#include "rules.h"

#include "command.h"
#include "dump_format.h"
#include "codec/cfg_format.h"
#include "codec/cfg_schema_text.h"

namespace mervane::cmd::rules {
namespace {

constexpr size_t SHOWN_MAX = 40;

bool control_character(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool c_section(std::string_view section_token) { return section_token.front() == 'C'; }

std::string section_name(bool c) { return c ? "C" : "P"; }

// Every name of a declaration fits a 256-byte name field (else the reader
// takes nothing from the line).
bool names_fit(std::string_view tag, std::string_view fields) {
    if (tag.size() > CFG_MAX_NAME)
        return false;
    while (!fields.empty())
        if (cfg_next_piece(fields, '.').size() > CFG_MAX_NAME)
            return false;
    return true;
}

// A name that no entry line or key could carry: a space or ':' would split
// it, a control character (a line break included) cannot be written.
bool unwritable_byte(unsigned char c) { return c == ' ' || c == ':' || control_character(c); }

// Whether a name of the declaration holds such a byte; a line break is let
// through when `line_break_too` is false (it has a refusal of its own).
bool names_unwritable(std::string_view decl, bool line_break_too = true) {
    for (auto name = cfg_next_piece(decl, '.'); !name.empty(); name = cfg_next_piece(decl, '.'))
        for (const char ch : name)
            if (unwritable_byte(static_cast<unsigned char>(ch)) && (line_break_too || ch != '\n'))
                return true;
    return false;
}

finding found(verdict what, std::string reason) { return {what, std::move(reason)}; }

// The first field of `fields` that `table` already resolves for `tag`, by
// the library's look-up (the first entry whose name begins the tag); the
// message names the entry that holds it.
finding known_field(const cfg_tag_entry *table, std::string_view tag, std::string_view fields) {
    for (auto field = cfg_next_piece(fields, '.'); !field.empty();
         field = cfg_next_piece(fields, '.')) {
        if (cfg_get_item(table, tag, field) >= 1) {
            const cfg_tag_entry *owner = cfg_tag_entry_for(table, tag);
            return found(verdict::field_known, "field " + shown(field) +
                                                   " is already declared for tag " +
                                                   shown(owner->name));
        }
    }
    return {};
}

void fill_entry(cfg_tag_entry &entry, std::deque<cfg_field_node> &nodes, std::string_view tag,
                std::string_view fields) {
    tag.copy(entry.name, tag.size());
    cfg_field_node **tail = &entry.fields;
    int32_t number = 0;
    for (auto name = cfg_next_piece(fields, '.'); !name.empty();
         name = cfg_next_piece(fields, '.')) {
        cfg_field_node &node = nodes.emplace_back();
        name.copy(node.name, name.size());
        node.number = ++number;
        *tail = &node;
        tail = &node.next;
    }
}

} // namespace

std::vector<parser_line> parser_lines(std::string_view text) {
    std::vector<parser_line> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(std::string_view("\n\0", 2), pos);
        if (end == std::string_view::npos)
            end = text.size();
        lines.push_back({text.substr(pos, end - pos), pos});
        pos = end + 1;
    }
    return lines;
}

bool ends_reading(std::string_view line) {
    if (line.size() > CFG_MAX_LINE)
        return false; // passed over, not an end
    return cfg_next_piece(line, ':').empty() || cfg_next_piece(line, '.').empty();
}

// ---------------------------------------------------------------------------
// The declarations
// ---------------------------------------------------------------------------

schema::schema(std::string_view parser_text) {
    for (const parser_line &l : parser_lines(parser_text)) {
        lines_.push_back({l, read_line(l.text)});
        if (lines_.back().problem.what == verdict::ends_reading && !ended_at_)
            ended_at_ = lines_.size() - 1;
    }
}

// One line, as cfg_read_parser_config takes it: a line too long for its
// line buffer declares nothing; one naming no section or no tag ends the
// reading; a section's declarations past the 80th and those with a name
// too long for a name field declare nothing; every other line fills the
// next entry of its section's table ('C' selects the C table, any other
// letter the P table).  A line the reader takes is then judged as
// cfg_update_parser_config (and schema add) would have judged it when it
// was added after the lines before it.
finding schema::read_line(std::string_view text) {
    if (ended_at_)
        return found(verdict::after_end, "the declarations end at schema line " +
                                             std::to_string(*ended_at_ + 1) +
                                             " (it names no tag): this one is never read");
    if (text.size() > CFG_MAX_LINE)
        return found(verdict::line_too_long,
                     "schema line longer than " + std::to_string(CFG_MAX_LINE) + " characters");
    if (ends_reading(text))
        return found(verdict::ends_reading,
                     "the declaration names no tag (it ends the declarations)");
    std::string_view rest = text;
    const std::string_view section = cfg_next_piece(rest, ':');
    const std::string_view tag = cfg_next_piece(rest, '.');
    const bool c = c_section(section);
    int &count = counts_[c ? 0 : 1];
    if (count >= CFG_MAX_TAGS)
        return found(verdict::section_full, "the " + section_name(c) + " section holds " +
                                                std::to_string(CFG_MAX_TAGS) +
                                                " declarations already");
    if (!names_fit(tag, rest))
        return found(verdict::name_too_long,
                     "a name is longer than " + std::to_string(CFG_MAX_NAME) + " characters");

    cfg_tag_entry *table = c ? c_.data() : p_.data();
    finding problem;
    const std::string_view spec = text.substr(2);
    if (!text.starts_with("C:") && !text.starts_with("P:"))
        problem = found(verdict::not_c_or_p, "a declaration begins with \"C:\" or \"P:\"");
    else if (names_unwritable(spec))
        problem = found(verdict::bad_name,
                        "a tag or field name must not hold spaces, ':' or control characters");
    else if (spec.size() > CFG_MAX_SPEC)
        problem = found(verdict::too_long,
                        "declaration longer than " + std::to_string(CFG_MAX_SPEC) + " characters");
    else
        problem = known_field(table, tag, rest); // the entries before it only
    fill_entry(table[count++], nodes_, tag, rest);
    return problem;
}

const schema::line *schema::first_problem() const {
    for (const line &l : lines_)
        if (l.problem)
            return &l;
    return nullptr;
}

const cfg_tag_entry *schema::table(int section) const {
    return section == CFG_SECTION_P ? p_.data() : c_.data();
}

finding judge_spec(std::string_view spec) {
    // One trailing newline ends the declaration's line (the library adds
    // none then); any other is a line break inside it.
    const std::string_view decl = spec.ends_with('\n') ? spec.substr(0, spec.size() - 1) : spec;
    if (names_unwritable(decl, false))
        return found(verdict::bad_name,
                     "a tag or field name must not hold spaces, ':' or control characters");
    if (spec.size() > CFG_MAX_SPEC)
        return found(verdict::too_long,
                     "declaration longer than " + std::to_string(CFG_MAX_SPEC) + " characters");
    std::string_view rest = decl;
    if (cfg_next_piece(rest, '.').empty())
        return found(verdict::ends_reading, "the declaration names no tag");
    if (decl.find('\n') != std::string_view::npos)
        return found(verdict::line_break, "the declaration holds a line break");
    return {};
}

// The rest of cfg_update_parser_config's refusals, in its order: a field
// the tag already resolves, and a declaration that the reader would never
// take (a line before it ends the reading, or its section holds 80
// declarations).
finding schema::judge_addition(std::string_view spec, int section) const {
    const bool c = section != CFG_SECTION_P;
    const std::string_view decl = spec.ends_with('\n') ? spec.substr(0, spec.size() - 1) : spec;
    std::string_view fields = decl;
    const std::string_view tag = cfg_next_piece(fields, '.');
    if (finding f = known_field(table(section), tag, fields))
        return f;
    if (ended_at_)
        return found(verdict::after_end, "the declarations end at schema line " +
                                             std::to_string(*ended_at_ + 1) +
                                             " (it names no tag): no later one is read");
    if (counts_[c ? 0 : 1] >= CFG_MAX_TAGS)
        return found(verdict::section_full, "the " + section_name(c) + " section holds " +
                                                std::to_string(CFG_MAX_TAGS) +
                                                " declarations already");
    return {};
}

// ---------------------------------------------------------------------------
// Entry lines
// ---------------------------------------------------------------------------

// An entry is found by its tag's exact declaration (its field count) and
// its fields are the words after the line's first word, the tag with its
// ':': a line must hold one word per field, and a space after the ':'.
std::optional<std::string> entry_problem(std::string_view line, const cfg_tag_entry *table) {
    if (line.size() > CFG_MAX_LINE)
        return "longer than " + std::to_string(CFG_MAX_LINE) + " characters";
    const auto tag = dump::line_tag(line);
    if (!tag)
        return "no tag (no text before a \":\")";
    if (cfg_tag_declared(table, *tag) == nullptr)
        return "tag " + shown(*tag) + " is not declared";
    const std::string_view values = line.substr(tag->size() + 1);
    const int n = cfg_get_num_flds(table, *tag);
    const int k = cfg_cnt_flds(values);
    if (k != n)
        return "tag " + shown(*tag) + " declares " + std::to_string(n) + " fields, the line has " +
               std::to_string(k) + " words";
    if (!values.empty() && values.front() != ' ')
        return "no space after the tag's \":\" (its first word would be read as part of the tag)";
    return std::nullopt;
}

std::optional<dump::malformed> load_problem(const dump::contents &c) {
    const schema declared(c.parser);
    if (const schema::line *l = declared.first_problem())
        return dump::malformed{dump::schema_record_line(c, l->where.offset), l->problem.reason};
    for (const int section : {CFG_SECTION_C, CFG_SECTION_P}) {
        const auto &lines = section == CFG_SECTION_P ? c.p_lines : c.c_lines;
        for (size_t i = 0; i < lines.size(); ++i)
            if (auto why = entry_problem(lines[i], declared.table(section)))
                return dump::malformed{dump::entry_record_line(c, section, i), std::move(*why)};
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Command-line text
// ---------------------------------------------------------------------------

std::string shown(std::string_view text) {
    if (text.size() <= SHOWN_MAX)
        return dump::escape(text);
    return dump::escape(text.substr(0, SHOWN_MAX)) + "...";
}

std::string shown_declaration(std::string_view spec) {
    return spec.size() > CFG_MAX_SPEC ? shown(spec) : dump::escape(spec);
}

namespace {

// An operand refused for its control characters, shown with all of them
// escaped (a tab too).
std::string shown_escaped(std::string_view text) {
    if (text.size() <= SHOWN_MAX)
        return dump::escape_shown(text);
    return dump::escape_shown(text.substr(0, SHOWN_MAX)) + "...";
}

} // namespace

std::optional<std::string> control_character_problem(std::string_view what, std::string_view text) {
    for (const char ch : text)
        if (control_character(static_cast<unsigned char>(ch)))
            return std::string(what) + " \"" + shown_escaped(text) +
                   "\" holds a control character (" + dump::escape_shown(std::string_view(&ch, 1)) +
                   ")";
    return std::nullopt;
}

std::optional<std::string> node_name_problem(std::string_view node) {
    std::string why;
    if (node.empty())
        why = "it is empty";
    for (const char ch : node) {
        if (ch == ' ') {
            why = "it holds a space";
            break;
        }
        if (control_character(static_cast<unsigned char>(ch))) {
            why = "it holds a control character, " + dump::escape_shown(std::string_view(&ch, 1));
            break;
        }
    }
    if (why.empty())
        return std::nullopt;
    return "--node \"" + shown_escaped(node) +
           "\": a node name is one word of printable characters (" + why + ")";
}

void require_printable(std::string_view what, std::string_view text) {
    if (auto why = control_character_problem(what, text))
        throw failure{EXIT_USAGE, std::move(*why), true}; // a usage error
}

void require_node_name(std::string_view node) {
    if (auto why = node_name_problem(node))
        throw failure{EXIT_USAGE, std::move(*why), true}; // a usage error
}

} // namespace mervane::cmd::rules
