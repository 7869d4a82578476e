// Unit tests of the dump text form: escaping, and decode(encode(x)) == x on
// contents holding every byte value.
#include "dump_format.h"

#include <gtest/gtest.h>
#include <random>

namespace {

using namespace mervane::cmd::dump;

TEST(DumpFormat, EscapesBackslashNewlineAndControlBytesOnly) {
    const struct {
        std::string bytes, text;
    } cases[] = {
        {"plain text ", "plain text "},
        {"a\\b", "a\\\\b"},
        {"a\nb", "a\\nb"},
        {"tab\tstays", "tab\tstays"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x01\x1f\x7f", "\\x01\\x1F\\x7F"},
        {"\xc3\xa9\xff", "\xc3\xa9\xff"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escape(c.bytes), c.text);
}

TEST(DumpFormat, EncodesRecordsInOrderWithTheParserTextByLine) {
    contents c{"C:a.b\nP:c.d\n", {"a: 1 ", " a:2"}, {"c: x"}};
    EXPECT_EQ(encode(c), "mervane-dump 1\nschema C:a.b\nschema P:c.d\nC a: 1 \nC  a:2\nP c: x\n");
    c.parser = "C:a.b\nC:e";
    EXPECT_EQ(encode(c), "mervane-dump 1\nschema C:a.b\nschema C:e\\c\nC a: 1 \nC  a:2\nP c: x\n");
    EXPECT_EQ(decode(encode(c)), c);
    // An empty line is written as it stands, but ends the schema's reading:
    // such a dump is refused at that record.
    c.parser = "C:a.b\n\nC:e";
    EXPECT_EQ(encode(c),
              "mervane-dump 1\nschema C:a.b\nschema \nschema C:e\\c\nC a: 1 \nC  a:2\nP c: x\n");
    try {
        decode(encode(c));
        ADD_FAILURE() << "a declaration without a tag was accepted";
    } catch (const malformed &m) {
        EXPECT_EQ(m.line, 3u);
    }
}

TEST(DumpFormat, DecodeOfEncodeGivesBackEveryByte) {
    std::mt19937 rng(7);
    auto bytes = [&](size_t n, bool allow_nul) {
        std::string s;
        while (s.size() < n) {
            const char ch = static_cast<char>(rng() % 256);
            if (allow_nul || ch != '\0')
                s += ch;
        }
        return s;
    };
    for (int round = 0; round < 200; ++round) {
        contents c;
        // Declarations as the schema reads them (each names a section and
        // a tag), with any bytes after that, apart by a newline or a NUL.
        for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) {
            std::string rest = bytes(rng() % 60, false);
            std::erase(rest, '\n');
            c.parser += "C:t" + rest;
            if (i + 1 < n)
                c.parser += rng() % 4 ? '\n' : '\0';
            else if (rng() % 2)
                c.parser += '\n';
        }
        for (int i = 0, n = static_cast<int>(rng() % 8); i < n; ++i)
            c.c_lines.push_back("t" + bytes(rng() % 4, false) + ":" + bytes(rng() % 60, false));
        for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i)
            c.p_lines.push_back("p:" + bytes(rng() % 60, false));
        // A tag ends at the first ":", so the tag part must not be empty.
        EXPECT_EQ(decode(encode(c)), c) << "round " << round;
    }
}

TEST(DumpFormat, LineTagIsTheTextBeforeTheFirstColon) {
    EXPECT_EQ(line_tag("dev: a:b"), "dev");
    EXPECT_EQ(line_tag(":x"), std::nullopt);
    EXPECT_EQ(line_tag("nocolon"), std::nullopt);
}

} // namespace
