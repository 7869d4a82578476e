// codec/cfg_format.h - the store image as it lies on the medium: the layout of
// its areas, the text limits, the header record and its encoding.  Pure
// definitions and functions with no process state, shared by the library
// and by the tools that read a store's bytes themselves (mervane dump,
// check and info).
#ifndef MERVANE_CODEC_FORMAT_H
#define MERVANE_CODEC_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace mervane {

// Store image layout (offsets in the in-memory image; on the medium every
// area lies CFG_HEADER_SIZE bytes further).
constexpr uint32_t CFG_MAGIC = 0x51454C4D;     // "QELM"
constexpr uint32_t CFG_OLD_MAGIC = 0xFACE000F; // older packed format

constexpr size_t CFG_HEADER_SIZE = 76; // nineteen 32-bit words
constexpr size_t CFG_HEADER_WORDS = 19;
constexpr size_t CFG_PARSER_SIZE = 0x4000;  // schema text
constexpr size_t CFG_CF_SIZE = 0x200000;    // one cf copy
constexpr size_t CFG_PF_SIZE = 0x10000;     // one pf copy
constexpr size_t CFG_IMAGE_SIZE = 0x424000; // image without header
constexpr size_t CFG_STORE_SIZE = 0x42404C; // complete store
constexpr size_t CFG_OLD_CF_SIZE = 0x18000; // cf copy in the older format

constexpr size_t CFG_IMG_PARSER = 0x0;
constexpr size_t CFG_IMG_CF_A = 0x4000;
constexpr size_t CFG_IMG_CF_B = 0x204000;
constexpr size_t CFG_IMG_PF_A = 0x404000;
constexpr size_t CFG_IMG_PF_B = 0x414000;

// Text limits: keys, entry lines, declarations and names.
constexpr size_t CFG_MAX_KEY = 255;
constexpr size_t CFG_MAX_LINE = 1023;
constexpr size_t CFG_MAX_SPEC = 255;
constexpr size_t CFG_MAX_NAME = 255;

} // namespace mervane

// The header record in memory: the nineteen fields of the medium's header,
// with real pointers in the five pointer words.
struct cfg_header {
    uint32_t magic;
    uint32_t state;
    int32_t commit_time;
    uint32_t reserved1;
    int32_t total;
    int32_t parser_len;
    int32_t parser_size;
    char *cf_current;
    int32_t cf_used;
    uint32_t reserved2;
    char *pf_current;
    int32_t pf_used;
    uint32_t reserved3;
    char *cf_copy_a;
    char *cf_copy_b;
    char *pf_copy_a;
    char *pf_copy_b;
    int32_t seq_a;
    int32_t seq_b;
};

namespace mervane {

// Whether the sequence numbers select copy A: its number is the higher,
// compared signed, or the two are equal.  Every load, write lock and commit
// goes by this one rule.
constexpr bool cfg_copy_a_selected(const cfg_header &hdr) { return hdr.seq_a >= hdr.seq_b; }

// Header encoding: nineteen big-endian words.  The five pointer words are
// written as 0 and never read: decoding leaves the record's pointers as
// they were.
void cfg_encode_header(const cfg_header &hdr, std::span<unsigned char, CFG_HEADER_SIZE> out);
void cfg_decode_header(std::span<const unsigned char, CFG_HEADER_SIZE> in, cfg_header &hdr);

// The first count of a header that cannot be right (past its area, or
// negative; the C area of the older format is smaller): which it is, its
// value, the area's size, and the library's fixed message naming it.  A
// load refuses such a header; mervane check reports it.
// Marks a fixed message that reaches cfg_set_error later, so that the
// message template (xgettext --keyword=cfg_msg) holds it too.
constexpr const char *cfg_msg(const char *text) { return text; }

struct cfg_count_fault {
    const char *field;
    int32_t value;
    size_t capacity;
    const char *message; // "cfg_read: bad header - <field> out of range"
};
// The fault, or none (field null) when every count fits.
cfg_count_fault cfg_header_bad_count(const cfg_header &hdr);

} // namespace mervane

#endif
