// Fuzz target: the reader of the kernel's lock table (/proc/locks lines),
// which the library's lock file replacement, tarvold and mervane holder
// judge holders by.  Every lock read must have a range that is one (start
// not past end), and a table must hold no more locks than it has lines.
#include "codec/cfg_proc_locks.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const auto locks = mervane::parse_kernel_record_locks(text);
    if (locks.size() > static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1)
        std::abort();
    for (const auto &l : locks)
        if (l.start > l.end || !l.covers(l.start) || !l.covers(l.end))
            std::abort();
    return 0;
}
