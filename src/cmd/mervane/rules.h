// rules.h - what a store may hold and what the command takes from its
// caller.  `load` refuses, `check` reports and `schema add` refuses by these
// same rules:
//
//   - a declaration is read as the library's schema reader reads the parser
//     text (cfg_read_parser_config), and must be one that
//     cfg_update_parser_config would add: a line "C:" or "P:" and a
//     declaration of at most 255 characters whose names hold no space, ':'
//     or control character, and that names no field its tag already
//     resolves;
//   - an entry line has a declared tag and one word per declared field;
//   - keys, values, option names and node names given on the command line
//     hold no control character, and a node name is one word.
#ifndef MERVANE_CMD_RULES_H
#define MERVANE_CMD_RULES_H

#include "mervane.h"
#include "codec/cfg_schema_text.h"
#include "dump_format.h"

#include <array>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervane::cmd::rules {

// What is wrong with a declaration; `ok` when nothing is.
enum class verdict {
    ok,
    // Lines the schema reader stops at or passes over: what they declare is
    // not in the tables.
    ends_reading,  // no section or no tag: the reading stops at this line
    after_end,     // after a line that ended the reading
    line_too_long, // over CFG_MAX_LINE characters: declares nothing
    section_full,  // its section holds CFG_MAX_TAGS declarations already
    name_too_long, // a name over CFG_MAX_NAME characters: declares nothing
    // Declarations the reader takes but that cfg_update_parser_config (or
    // schema add, before it) would refuse.
    not_c_or_p,  // the line does not begin with "C:" or "P:"
    bad_name,    // a name holds a space, ':' or a control character
    too_long,    // the declaration is over CFG_MAX_SPEC characters
    line_break,  // (an added declaration only) a line break inside it
    field_known, // a field that its tag already resolves
};

struct finding {
    verdict what = verdict::ok;
    std::string reason; // empty when what is ok
    explicit operator bool() const { return what != verdict::ok; }
};

// A line of the parser text: a newline or a NUL ends it.
struct parser_line {
    std::string_view text;
    size_t offset; // of its first byte in the parser text
};
std::vector<parser_line> parser_lines(std::string_view text);

// Whether the schema reader stops at this line of the parser text: it
// names no section or no tag (an empty line, "C:", "P:...").
bool ends_reading(std::string_view line);

// The declarations of a parser text read line by line as the library's
// schema reader reads them, each judged against those before it, and the
// tables that the reader builds from the text (in the library's record
// form, so that the library's own look-ups answer from them).
class schema {
  public:
    struct line {
        parser_line where;
        finding problem;
    };

    explicit schema(std::string_view parser_text);
    schema(const schema &) = delete;
    schema &operator=(const schema &) = delete;

    const std::vector<line> &lines() const { return lines_; }
    // The first line with a problem, or null.
    const line *first_problem() const;
    // CFG_SECTION_C or CFG_SECTION_P: CFG_MAX_TAGS entries, as chead and
    // phead hold them after the library read the same text.
    const cfg_tag_entry *table(int section) const;

    // Whether `spec` (a declaration as schema add takes it, without its
    // section prefix) could be appended to the text for `section`, as
    // cfg_update_parser_config appends it.  Room in the parser text is the
    // library's to judge (it says so itself).
    finding judge_addition(std::string_view spec, int section) const;

  private:
    finding read_line(std::string_view text);

    std::array<cfg_tag_entry, CFG_MAX_TAGS> c_{};
    std::array<cfg_tag_entry, CFG_MAX_TAGS> p_{};
    std::deque<cfg_field_node> nodes_; // the fields of both tables
    int counts_[2] = {0, 0};           // entries taken, C and P
    std::optional<size_t> ended_at_;   // index of the line that ended the reading
    std::vector<line> lines_;
};

// The text of a declaration on its own, as schema add takes it: the tag and
// its fields, one trailing newline allowed.  Checks the names, the length,
// the tag and line breaks; judge_addition checks the rest.
finding judge_spec(std::string_view spec);

// What is wrong with an entry line (without its NUL) of a section whose
// tables are `table`; nothing when it fits its declaration.
std::optional<std::string> entry_problem(std::string_view line, const cfg_tag_entry *table);

// The first place where a decoded dump breaks the rules that check
// reports by: a declaration that the schema reader would not take or that
// schema add would refuse, or an entry that does not fit the declarations
// it is loaded with.  Nothing when load may take it.
std::optional<dump::malformed> load_problem(const dump::contents &c);

// A text as a message shows it: escaped as the dump escapes it, and cut
// after 40 characters with "...".
std::string shown(std::string_view text);
// A declaration as a message shows it: whole and escaped, or cut short when
// it is longer than a declaration may be.
std::string shown_declaration(std::string_view spec);

// The refusals of command-line text, as the reason of a usage error, or
// nothing.  `what` names the operand ("value", "key", "option name").
std::optional<std::string> control_character_problem(std::string_view what, std::string_view text);
std::optional<std::string> node_name_problem(std::string_view node);
// End the subcommand with a usage error (exit status 2) for these.
void require_printable(std::string_view what, std::string_view text);
void require_node_name(std::string_view node);

} // namespace mervane::cmd::rules

#endif
