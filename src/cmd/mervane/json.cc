// json.cc - JSON string quoting and objects for --json output.
#include "json.h"

#include <cstdio>

namespace mervane::cmd::json {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    unsigned min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size())
        return 0;
    unsigned code = c & (0xFFu >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (cc & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return len;
}

void append_u00(std::string &out, unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    out += buf;
}

// A byte that is not part of valid UTF-8 becomes the lone low surrogate
// U+DC00 + byte (as Python's "surrogateescape" reads bytes): valid UTF-8
// never holds a surrogate, so a reader maps it back to that byte alone.
void append_byte_escape(std::string &out, unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\udc%02x", c);
    out += buf;
}

} // namespace

std::string quote(std::string_view bytes) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7f) {
            append_u00(out, c);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (const size_t len = utf8_sequence(bytes, i); len != 0) {
            out.append(bytes.substr(i, len));
            i += len - 1;
        } else {
            append_byte_escape(out, c);
        }
    }
    out += '"';
    return out;
}

object &object::raw(std::string_view name, std::string_view json_text) {
    if (body_.size() > 1)
        body_ += ',';
    body_ += quote(name);
    body_ += ':';
    body_ += json_text;
    return *this;
}

object &object::str(std::string_view name, std::string_view value) {
    return raw(name, quote(value));
}

object &object::num(std::string_view name, long long value) {
    return raw(name, std::to_string(value));
}

object &object::boolean(std::string_view name, bool value) {
    return raw(name, value ? "true" : "false");
}

array &array::raw(std::string_view json_text) {
    if (body_.size() > 1)
        body_ += ',';
    body_ += json_text;
    return *this;
}

} // namespace mervane::cmd::json
