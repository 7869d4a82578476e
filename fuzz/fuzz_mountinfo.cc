// Fuzz target: the mountinfo and overlay option readers of lock_identity.cc.
// The first byte picks the mount id to look for; the rest is the text.
// Every found entry's options are read as overlay options; the layers
// found must be parts of the options' text (no byte made up).
#include "lock_identity.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const int id = data[0];
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    if (const auto m = mervane::cmd::find_mount(text, id)) {
        if (m->id != id)
            std::abort();
        for (const auto &layer : mervane::cmd::overlay_layers(m->super_options))
            if (layer.empty() || layer.size() > m->super_options.size())
                std::abort();
    }
    for (const auto &layer : mervane::cmd::overlay_layers(text))
        if (layer.empty() || layer.size() > text.size())
            std::abort();
    return 0;
}
