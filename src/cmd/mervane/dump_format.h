// dump_format.h - the text form of a whole store that `mervane dump`
// writes and `mervane load` reads.
//
//   mervane-dump 1
//   schema C:dev.path.mode.cnode        one line of the parser text
//   C dev: /dev/sda rw node1            one line of the C section, exactly
//   P lim: 5 - node1                    one line of the P section, exactly
//
// The first line names the format.  Every other line is a record: its kind
// ("schema", "C" or "P"), one space, and the bytes of the line, all of them,
// so that leading and trailing spaces survive.  Declarations come first,
// then the C lines, then the P lines, each in store order.  A backslash, a
// newline and the other control bytes except the tab are escaped as "\\",
// "\n" and "\xHH".  A schema record's line ends with a newline in the
// parser text, unless the record ends with "\c" (only the last record, for
// a parser text that does not end with a newline); it holds no newline.
#ifndef MERVANE_CMD_DUMP_FORMAT_H
#define MERVANE_CMD_DUMP_FORMAT_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervane::cmd::dump {

constexpr std::string_view FORMAT_LINE = "mervane-dump 1";

// The whole contents of a store: the parser text in use and the lines of the
// current copy of each section, without their terminators.
struct contents {
    std::string parser;
    std::vector<std::string> c_lines;
    std::vector<std::string> p_lines;
    bool operator==(const contents &) const = default;
};

// A dump that cannot be loaded: the 1-based line and what is wrong there.
struct malformed {
    size_t line;
    std::string reason;
};

std::string escape(std::string_view bytes);
// escape(), and a tab as "\x09" too: text shown on a terminal holds no raw
// control character.
std::string escape_shown(std::string_view bytes);
// The dump text of a store's contents.
std::string encode(const contents &store);
// Reads a dump, checking it against the limits of a store (parser text,
// line length, section capacity).  Throws malformed.
contents decode(std::string_view text);

// The tag of an entry line: its text before the first ":", when there is
// such text.
std::optional<std::string_view> line_tag(std::string_view line);

// The line of the dump of `store` (as encode writes it, and as decode read
// it) that holds byte `offset` of the parser text, and the one of entry
// `index` of CFG_SECTION_C or CFG_SECTION_P.
size_t schema_record_line(const contents &store, size_t offset);
size_t entry_record_line(const contents &store, int section, size_t index);

} // namespace mervane::cmd::dump

#endif
