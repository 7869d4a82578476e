// libFuzzer target: the lease configuration file's parser.  Whatever the
// text, the parser either names a line within the text (or 0 for a missing
// setting) or gives a configuration that the lease records can hold.
#include "lease/cfg_lease.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const mervane::cfg_lease_parse_result r = mervane::cfg_lease_parse(text);
    if (!r.ok) {
        size_t lines = 1;
        for (char c : text)
            lines += c == '\n';
        if (r.reason == nullptr || r.line < 0 || static_cast<size_t>(r.line) > lines)
            std::abort();
        return 0;
    }
    if (r.config.host_id < 1 || r.config.host_id > r.config.max_hosts ||
        r.config.max_hosts > mervane::CFG_LEASE_MAX_HOSTS || r.config.lease.empty() ||
        r.config.lease.front() != '/' || r.config.lease.size() >= SANLK_PATH_LEN ||
        r.config.lockspace.empty() || r.config.lockspace.size() >= SANLK_NAME_LEN)
        std::abort();
    const sanlk_lockspace ls = mervane::cfg_lease_lockspace(r.config);
    if (std::string_view(ls.host_id_disk.path) != r.config.lease)
        std::abort();
    return 0;
}
