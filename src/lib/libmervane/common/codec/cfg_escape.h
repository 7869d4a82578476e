// codec/cfg_escape.h - bytes as the programs show them: a backslash as \\,
// a newline as \n and the other control bytes as \xHH, so that text of
// outside origin (a value, an argument, a path) cannot drive the terminal.
// Shared by mervane (its dump and what it shows) and tarvold.
#ifndef MERVANE_CODEC_ESCAPE_H
#define MERVANE_CODEC_ESCAPE_H

#include <cstdio>
#include <string>
#include <string_view>

namespace mervane {

// Whether a byte is written as \xHH (the tab is left as it is).
constexpr bool cfg_needs_hex_escape(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

// The bytes escaped; with `tab_too` the tab as \x09 as well.
inline std::string cfg_escape_bytes(std::string_view bytes, bool tab_too) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (cfg_needs_hex_escape(c) || (tab_too && c == '\t')) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += ch;
        }
    }
    return out;
}

} // namespace mervane

#endif
