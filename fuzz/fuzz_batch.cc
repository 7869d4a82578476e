// Feeds arbitrary bytes to the parser of `mervane batch` scripts.  Nothing
// may crash or trip a sanitizer; a script is either refused with a usage
// failure naming a line, or parsed into lines that each name a subcommand
// of a batch (an expectation among them), declarations first.
#include "batch_script.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace mervane::cmd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    invocation batch;
    batch.name = "batch";
    std::vector<batch_line> lines;
    try {
        lines = parse_batch(text, batch);
    } catch (const failure &f) {
        if (f.status != EXIT_USAGE || !f.reason.starts_with("line "))
            std::abort();
        return 0;
    }
    bool entries_seen = false;
    size_t last = 0;
    for (const batch_line &l : lines) {
        const std::string &n = l.inv.name;
        if (l.number <= last || (n != "schema add" && n != "add" && n != "set" && n != "delete" &&
                                 n != "options add" && n != "expect" && n != "expect-absent"))
            std::abort();
        if ((n == "expect" && l.inv.args.size() < 2) ||
            (n == "expect-absent" && l.inv.args.size() != 1))
            std::abort();
        if (l.declaration != (n == "schema add") || (l.declaration && entries_seen) ||
            (l.declaration && l.inv.args.size() != 2))
            std::abort();
        for (const auto &a : l.inv.args)
            if (a.empty() || a.find_first_of(" \t\n") != std::string::npos)
                std::abort();
        entries_seen = entries_seen || !l.declaration;
        last = l.number;
    }
    return 0;
}
