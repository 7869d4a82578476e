// batch_script.h - the lines of a `mervane batch` script, parsed.
#ifndef MERVANE_CMD_BATCH_SCRIPT_H
#define MERVANE_CMD_BATCH_SCRIPT_H

#include "command.h"

#include <string_view>
#include <vector>

namespace mervane::cmd {

// One line of a script: [-P] [--node NAME] [--force] SUBCOMMAND OPERANDS...
// SUBCOMMAND is schema add, add, set, delete, options add, or one of the
// expectations expect KEY VALUE... and expect-absent KEY.
struct batch_line {
    size_t number; // 1-based line of the input
    invocation inv;
    bool declaration = false; // schema add
};

// The lines of a script, empty and comment lines (#) skipped; each takes
// --store and --wait from the batch's own command line.  Throws a usage
// failure naming the line for a line that is no batch line, and for a
// declaration after an entry line.
std::vector<batch_line> parse_batch(std::string_view text, const invocation &batch);

} // namespace mervane::cmd

#endif
