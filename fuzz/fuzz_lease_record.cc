// libFuzzer target: the host records of the lease area.  Whatever a sector
// holds, the decoder either refuses it or gives a record that encodes to a
// sector decoding to the same record.  The same bytes also make a record's
// fields, whose encoding decodes to them.
#include "codec/cfg_lease_records.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

uint64_t take(const uint8_t *&p, const uint8_t *end, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes && p < end; ++i)
        v = v << 8 | *p++;
    return v;
}

// A record made of the input's bytes, as the library would write it.
void check_fields(const uint8_t *p, const uint8_t *end) {
    mervane::cfg_lease_host_record r;
    r.host_id = take(p, end, 8);
    const size_t name = take(p, end, 1) % mervane::CFG_LEASE_NAME_LEN;
    for (size_t i = 0; i < name && p < end; ++i)
        r.lockspace.push_back(static_cast<char>(take(p, end, 1) % 255 + 1));
    r.counting_since_ns = take(p, end, 8);
    r.write_grants = take(p, end, 8);
    r.write_held_ns = take(p, end, 8);
    r.updated_ns = take(p, end, 8);
    r.ticket = take(p, end, 8);
    const uint64_t flags = take(p, end, 1);
    r.ticket_write = flags & 1;
    r.holding_write = flags & 2;
    while (p < end) {
        const auto pid = static_cast<uint32_t>(take(p, end, 4));
        const bool write = take(p, end, 1) & 1;
        const uint64_t since = take(p, end, 8);
        if (take(p, end, 1) & 1)
            r.remove_waiter(pid);
        else if (pid != 0)
            r.add_waiter({pid, write, since});
    }
    const auto back = mervane::cfg_lease_record_decode(mervane::cfg_lease_record_encode(r));
    if (!back || !(*back == r))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check_fields(data, data + size);
    mervane::cfg_lease_record_bytes sector{};
    std::memcpy(sector.data(), data, std::min(size, sector.size()));
    const auto r = mervane::cfg_lease_record_decode(sector);
    if (!r)
        return 0;
    if (r->lockspace.size() >= mervane::CFG_LEASE_NAME_LEN)
        std::abort();
    const mervane::cfg_lease_record_bytes again = mervane::cfg_lease_record_encode(*r);
    const auto back = mervane::cfg_lease_record_decode(again);
    if (!back || !(*back == *r))
        std::abort();
    return 0;
}
