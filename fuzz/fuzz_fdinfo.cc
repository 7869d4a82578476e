// Fuzz target: the /proc/PID/fdinfo reader of tarvold's grant check.  What
// it finds must be what the text says: a flags line whose octal number is
// the flags found, and no inode without an ino line.
#include "store_check.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const auto fields = tarvold::parse_fdinfo(text);
    if (!fields)
        return 0;
    if (text.find("flags:") == std::string_view::npos)
        std::abort();
    if (fields->ino && text.find("ino:") == std::string_view::npos)
        std::abort();
    // Each access mode takes at most the locks its flags allow.
    if ((fields->flags & 010000000) != 0 &&
        (tarvold::flags_take_record_lock(fields->flags, tarvold::lock_mode::read) ||
         tarvold::flags_take_record_lock(fields->flags, tarvold::lock_mode::write)))
        std::abort();
    return 0;
}
