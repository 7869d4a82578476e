// dump_format.cc - writing and reading the text form of a store.
#include "mervane.h"
#include "dump_format.h"

#include "codec/cfg_escape.h"
#include "codec/cfg_format.h"
#include "rules.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace mervane::cmd::dump {
namespace {

// Turns the contents of a store into dump text and back. The writer puts the format line first,
// then the parser text cut at its newlines, then the C and P lines. The reader takes the text line
// by line: it finds the record word, checks its order, undoes the escapes and passes the bytes to
// the checks for that section. Bad input is thrown as malformed with its 1-based line, so a caller
// gets no half-filled contents. The line-number functions work without the text and rely on one
// dump line per record.
constexpr std::string_view NO_NEWLINE = "\\c";

// Takes both cases; -1 marks a character that is no digit, so callers must test for it before
// computing.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Undoes escape(); `no_newline` reports a closing "\c", which only a schema
// record may carry.
std::string unescape(std::string_view text, size_t line_no, bool allow_no_newline,
                     bool &no_newline) {
    std::string bytes;
    bytes.reserve(text.size());
    no_newline = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != '\\') {
            if (cfg_needs_hex_escape(c))
                throw malformed{line_no, "raw control character (write it as \\xHH)"};
            bytes += static_cast<char>(c);
            continue;
        }
        if (i + 1 >= text.size())
            throw malformed{line_no, "backslash at the end of the line"};
        const char e = text[++i];
        if (e == '\\') {
            bytes += '\\';
        } else if (e == 'n') {
            bytes += '\n';
        } else if (e == 'x') {
            // A missing digit counts as -1, so "\x4" at the end of a record is refused without
            // reading past it. For "\x1b", hi is 1 and lo is 11, giving byte 27.
            const int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                throw malformed{line_no, "\\x needs two hexadecimal digits"};
            bytes += static_cast<char>(hi * 16 + lo);
            // Stops on the second digit; the loop's own ++i then moves past it.
            i += 2;
        } else if (e == 'c' && allow_no_newline && i + 1 == text.size()) {
            // Reached only when "\c" is the last two characters of a schema record; anywhere else
            // it falls through to the unknown escape error.
            no_newline = true;
        } else {
            throw malformed{line_no, std::string("unknown escape \\") + e};
        }
    }
    return bytes;
}

// The enumerators stand in the order the sections take in a dump: decode compares them with <, so
// reordering them would change which dumps it accepts.
enum class kind { schema, c, p };

struct record_kind {
    std::string_view word;
    kind k;
};
constexpr std::array<record_kind, 3> RECORD_KINDS{{
    {"schema", kind::schema},
    {"C", kind::c},
    {"P", kind::p},
}};

void append_record(std::string &out, std::string_view word, std::string_view bytes) {
    out += word;
    out += ' ';
    out += escape(bytes);
    out += '\n';
}

// Adds an entry line to its section, within the limits the library keeps.
void add_entry(std::vector<std::string> &lines, size_t &used, size_t capacity, char section,
               std::string line, size_t line_no) {
    // Entries are stored back to back, each ended by a NUL, so one arriving through "\x00" would
    // split the entry in two.
    if (line.find('\0') != std::string::npos)
        throw malformed{line_no, "NUL byte in an entry"};
    if (!line_tag(line))
        throw malformed{line_no, "entry without a tag (no text before its \":\")"};
    if (line.size() > CFG_MAX_LINE)
        throw malformed{line_no,
                        "entry longer than " + std::to_string(CFG_MAX_LINE) + " characters"};
    // The extra byte is the terminator: lines of 9 and 4 characters use 15 bytes. The caller keeps
    // the total from one record to the next.
    used += line.size() + 1;
    if (used > capacity)
        throw malformed{line_no, std::string("the ") + section + " entries exceed " +
                                     std::to_string(capacity) + " bytes"};
    lines.push_back(std::move(line));
}

// The schema reader stops at the first line that names no section or no
// tag, such as an empty line or "C:": every declaration after it would be
// ignored.  A record is one line of the parser text (a NUL inside it ends a
// line of the reader's too).
void check_declarations(std::string_view bytes, size_t line_no) {
    // The bytes are already unescaped, so this catches a break written as "\n", which would make
    // one record two lines of parser text and upset the line numbers computed below.
    if (bytes.find('\n') != std::string_view::npos)
        throw malformed{line_no, "line break inside a declaration (one record per line)"};
    if (bytes.empty() || bytes.back() == '\0')
        throw malformed{line_no, "declaration without a tag (it would end the declarations)"};
    for (const auto &line : rules::parser_lines(bytes))
        if (rules::ends_reading(line.text))
            throw malformed{line_no, "declaration without a tag (it would end the declarations)"};
}

} // namespace

std::optional<std::string_view> line_tag(std::string_view line) {
    // "dev: x" gives "dev"; ":x" and "dev" give none. The result points into the caller's text and
    // must not outlive it.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    return line.substr(0, colon);
}

std::string escape(std::string_view bytes) { return cfg_escape_bytes(bytes, false); }

std::string escape_shown(std::string_view bytes) { return cfg_escape_bytes(bytes, true); }

std::string encode(const contents &store) {
    std::string out(FORMAT_LINE);
    out += '\n';
    std::string_view parser = store.parser;
    // For "a\nb" this writes "schema a" and "schema b\c". A text ending in a newline runs out
    // without a "\c", and an empty one writes no schema record.
    while (!parser.empty()) {
        const size_t nl = parser.find('\n');
        if (nl == std::string_view::npos) {
            out += "schema ";
            out += escape(parser);
            // Added after escaping, which would otherwise double its backslash.
            out += NO_NEWLINE;
            out += '\n';
            break;
        }
        append_record(out, "schema", parser.substr(0, nl));
        parser.remove_prefix(nl + 1);
    }
    for (const auto &line : store.c_lines)
        append_record(out, "C", line);
    for (const auto &line : store.p_lines)
        append_record(out, "P", line);
    return out;
}

contents decode(std::string_view text) {
    contents store;
    size_t c_used = 0;
    size_t p_used = 0;
    size_t line_no = 0;
    kind stage = kind::schema;
    bool parser_closed = false; // a "\c" record ended the parser text

    while (!text.empty()) {
        ++line_no;
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        // A last line without a newline is accepted: the rest of the text is taken and the loop
        // ends.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

        if (line_no == 1) {
            if (line != FORMAT_LINE)
                throw malformed{1, "not a mervane dump (the first line must be \"" +
                                       std::string(FORMAT_LINE) + "\")"};
            continue;
        }
        const size_t space = line.find(' ');
        const std::string_view word = line.substr(0, space);
        const record_kind *rk = nullptr;
        for (const auto &candidate : RECORD_KINDS)
            if (candidate.word == word)
                rk = &candidate;
        // Without a space, word is the whole line, so a bare "C" matches a kind and has to be
        // refused by the second test.
        if (rk == nullptr || space == std::string_view::npos)
            throw malformed{line_no, "expected a record \"schema TEXT\", \"C LINE\" or \"P LINE\""};
        // An equal kind passes, so records of one kind may repeat and a section may be absent, but
        // none may return to an earlier one.
        if (rk->k < stage)
            throw malformed{line_no, std::string(word) +
                                         " record out of order (declarations, then C, then P)"};
        stage = rk->k;

        bool no_newline = false;
        std::string bytes =
            unescape(line.substr(space + 1), line_no, rk->k == kind::schema, no_newline);
        switch (rk->k) {
        case kind::schema:
            if (parser_closed)
                throw malformed{line_no, "declaration after the one that ends with \\c"};
            check_declarations(bytes, line_no);
            store.parser += bytes;
            if (no_newline)
                parser_closed = true;
            else
                store.parser += '\n';
            // Tested after the newline is added, so that byte counts towards the limit too.
            if (store.parser.size() > CFG_PARSER_SIZE)
                throw malformed{line_no, "the declarations exceed " +
                                             std::to_string(CFG_PARSER_SIZE) + " bytes"};
            break;
        case kind::c:
            add_entry(store.c_lines, c_used, CFG_CF_SIZE, 'C', std::move(bytes), line_no);
            break;
        case kind::p:
            add_entry(store.p_lines, p_used, CFG_PF_SIZE, 'P', std::move(bytes), line_no);
            break;
        }
    }
    if (line_no == 0)
        throw malformed{1, "empty file, not a mervane dump"};
    return store;
}

size_t schema_record_line(const contents &store, size_t offset) {
    const std::string_view before = std::string_view(store.parser).substr(0, offset);
    return 2 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
}

size_t entry_record_line(const contents &store, int section, size_t index) {
    const std::string_view parser = store.parser;
    size_t records = static_cast<size_t>(std::count(parser.begin(), parser.end(), '\n'));
    if (!parser.empty() && parser.back() != '\n')
        ++records; // the last one, ending with \c
    if (section == CFG_SECTION_P)
        records += store.c_lines.size();
    return 2 + records + index;
}

} // namespace mervane::cmd::dump
