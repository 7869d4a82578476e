// codec/cfg_format.cc - the header record's encoding on the medium.
#include "codec/cfg_format.h"

#include <cstring>

namespace mervane {

namespace {

// Converts the header record between its in-memory struct and nineteen big-endian words, and
// checks the counts it carries. The encoder and the decoder agree only through word positions, so
// a field has to keep the same index in both. Decoding accepts whatever bytes it is given. The
// range check is a separate step for the caller to run on the decoded record before using its
// counts as lengths.
uint32_t load_be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void store_be32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

} // namespace

void cfg_encode_header(const cfg_header &hdr, std::span<unsigned char, CFG_HEADER_SIZE> out) {
    // The place in this array is the word number on the medium, so the zeros must stay to keep
    // seq_a at word 17 and seq_b at 18.
    const uint32_t words[CFG_HEADER_WORDS] = {
        hdr.magic,
        hdr.state,
        static_cast<uint32_t>(hdr.commit_time),
        hdr.reserved1,
        static_cast<uint32_t>(hdr.total),
        static_cast<uint32_t>(hdr.parser_len),
        static_cast<uint32_t>(hdr.parser_size),
        0, // cf_current: no meaning on the medium
        static_cast<uint32_t>(hdr.cf_used),
        hdr.reserved2,
        0, // pf_current
        static_cast<uint32_t>(hdr.pf_used),
        hdr.reserved3,
        0,
        0,
        0,
        0, // the four copy pointers
        static_cast<uint32_t>(hdr.seq_a),
        static_cast<uint32_t>(hdr.seq_b),
    };
    for (size_t i = 0; i < CFG_HEADER_WORDS; ++i)
        store_be32(out.data() + 4 * i, words[i]);
}

void cfg_decode_header(std::span<const unsigned char, CFG_HEADER_SIZE> in, cfg_header &hdr) {
    auto word = [&](size_t i) { return load_be32(in.data() + 4 * i); };
    hdr.magic = word(0);
    hdr.state = word(1);
    hdr.commit_time = static_cast<int32_t>(word(2));
    hdr.reserved1 = word(3);
    hdr.total = static_cast<int32_t>(word(4));
    hdr.parser_len = static_cast<int32_t>(word(5));
    hdr.parser_size = static_cast<int32_t>(word(6));
    hdr.cf_used = static_cast<int32_t>(word(8));
    hdr.reserved2 = word(9);
    hdr.pf_used = static_cast<int32_t>(word(11));
    hdr.reserved3 = word(12);
    hdr.seq_a = static_cast<int32_t>(word(17));
    hdr.seq_b = static_cast<int32_t>(word(18));
    // Words 7, 10 and 13..16 are pointers: never taken from the medium.
}

cfg_count_fault cfg_header_bad_count(const cfg_header &hdr) {
    // The magic picks the limit: a cf_used of 0x18001 is a fault under CFG_OLD_MAGIC but fits the
    // 0x200000 bytes otherwise.
    const size_t cf_capacity = hdr.magic == CFG_OLD_MAGIC ? CFG_OLD_CF_SIZE : CFG_CF_SIZE;
    const cfg_count_fault counts[] = {
        {"parser_len", hdr.parser_len, CFG_PARSER_SIZE,
         cfg_msg("cfg_read: bad header - parser_len out of range")},
        {"cf_used", hdr.cf_used, cf_capacity,
         cfg_msg("cfg_read: bad header - cf_used out of range")},
        {"pf_used", hdr.pf_used, CFG_PF_SIZE,
         cfg_msg("cfg_read: bad header - pf_used out of range")},
    };
    // A count equal to its capacity passes, as a full area is legal. With several bad counts the
    // first in array order is reported.
    for (const cfg_count_fault &c : counts)
        if (c.value < 0 || static_cast<size_t>(c.value) > c.capacity)
            return c;
    return {};
}

} // namespace mervane
